biller_test(registry_test SOURCES registry_test.cpp MODULES module playerdata zonedata)
