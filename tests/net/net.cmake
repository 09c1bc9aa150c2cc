biller_test(net_test SOURCES net_test.cpp MODULES module logman net LIBS GTest::gmock)
