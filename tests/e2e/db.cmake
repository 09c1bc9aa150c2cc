biller_test(db_e2e_test SOURCES db_e2e_test.cpp E2E POOL LIBS zoneclient)
