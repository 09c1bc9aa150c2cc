biller_test(hashing_test SOURCES hashing_test.cpp E2E LIBS zoneclient)
