biller_test(accounts_test SOURCES accounts_test.cpp E2E LIBS zoneclient ${SODIUM_LIBRARY})
