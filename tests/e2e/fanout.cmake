biller_test(fanout_e2e_test SOURCES fanout_e2e_test.cpp E2E LIBS zoneclient)
