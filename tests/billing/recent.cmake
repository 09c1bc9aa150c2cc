biller_test(recent_test SOURCES recent_test.cpp)
