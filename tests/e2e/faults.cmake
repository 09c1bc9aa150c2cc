biller_test(faults_test SOURCES faults_test.cpp E2E POOL LIBS zoneclient)
