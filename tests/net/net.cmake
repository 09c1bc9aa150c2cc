biller_test(net_test SOURCES net_test.cpp MODULES module logman net LIBS GTest::gmock)
biller_test(proto_core_test SOURCES proto_core_test.cpp MODULES module logman net proto_core enc_zun
            LIBS GTest::gmock)
biller_test(enc_test SOURCES enc_test.cpp MODULES module logman net enc_null enc_zun
            LIBS GTest::gmock)
biller_test(net_batch_test SOURCES net_batch_test.cpp MODULES module logman net LIBS GTest::gmock)
