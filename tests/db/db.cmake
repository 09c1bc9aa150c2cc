biller_test(sql_test POOL SOURCES ${CMAKE_CURRENT_LIST_DIR}/sql_test.cpp
  MODULES module logman mainloop config sql)
biller_test(data_sql_test POOL SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_sql_test.cpp
  MODULES module logman mainloop config playerdata zonedata sql data_sql)
