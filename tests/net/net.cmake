biller_test(net_test SOURCES net_test.cpp MODULES module logman net LIBS GTest::gmock)
biller_test(core_test SOURCES core_test.cpp MODULES module logman net proto_core
            LIBS GTest::gmock)
