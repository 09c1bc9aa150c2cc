biller_test(db_fixture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixture_test.cpp)
