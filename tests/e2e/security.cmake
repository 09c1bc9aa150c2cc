biller_test(security_test SOURCES security_test.cpp E2E LIBS zoneclient)
