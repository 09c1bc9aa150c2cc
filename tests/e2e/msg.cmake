biller_test(msg_e2e_test SOURCES msg_e2e_test.cpp E2E LIBS zoneclient)
