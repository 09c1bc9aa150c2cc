biller_test(cluster_test SOURCES cluster_test.cpp E2E LIBS zoneclient)
