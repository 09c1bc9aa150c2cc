add_executable(billing_login ${CMAKE_CURRENT_SOURCE_DIR}/billing_login.cpp)
biller_link(billing_login module logman mainloop config net proto_core playerdata zonedata text
  capman cmdman billing)
target_link_libraries(billing_login PRIVATE test_support)
# Stored logins over a real socket beside a plain UDP echo.
add_executable(login_echo ${CMAKE_CURRENT_SOURCE_DIR}/login_echo.cpp)
biller_link(login_echo module logman log_console mainloop config net proto_core playerdata
  zonedata text capman cmdman billing)
target_link_libraries(login_echo PRIVATE test_support)
