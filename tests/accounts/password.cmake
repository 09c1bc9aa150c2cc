biller_test(password_test
  SOURCES password_test.cpp
  MODULES module logman mainloop config playerdata zonedata password)
