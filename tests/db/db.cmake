biller_test(sql_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sql_test.cpp
  MODULES module logman mainloop config sql)
