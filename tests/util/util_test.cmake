biller_test(util_test SOURCES util_test.cpp)
