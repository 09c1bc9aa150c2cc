biller_test(pool_test SOURCES pool_test.cpp E2E LIBS zoneclient)
