biller_test(soak_test SOURCES soak_test.cpp E2E POOL LIBS zoneclient)
