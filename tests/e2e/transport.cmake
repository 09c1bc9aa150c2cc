biller_test(transport_test SOURCES transport_test.cpp E2E LIBS zoneclient)
