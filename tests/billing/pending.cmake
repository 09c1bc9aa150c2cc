biller_test(pending_test SOURCES pending_test.cpp)
