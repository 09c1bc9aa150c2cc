biller_test(billing_test
  SOURCES billing_test.cpp billing_login_test.cpp billing_links_test.cpp billing_env.cpp
  MODULES module logman mainloop config net proto_core playerdata zonedata text capman cmdman billing
  LIBS zoneclient)
