biller_test(metrics_test SOURCES metrics_test.cpp E2E LIBS zoneclient)
