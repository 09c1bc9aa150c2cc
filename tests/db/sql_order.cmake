biller_test(sql_order_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sql_order_test.cpp MODULES sql_order)
