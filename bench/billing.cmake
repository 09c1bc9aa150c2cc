add_executable(billing_login ${CMAKE_CURRENT_SOURCE_DIR}/billing_login.cpp)
biller_link(billing_login module logman mainloop config net proto_core playerdata zonedata text
  capman cmdman billing)
target_link_libraries(billing_login PRIVATE test_support)
