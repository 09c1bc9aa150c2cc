biller_test(soak_test SOURCES soak_test.cpp E2E LIBS zoneclient)
