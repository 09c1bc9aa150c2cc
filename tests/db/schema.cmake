biller_test(db_schema_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_test.cpp)
