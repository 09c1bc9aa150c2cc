biller_test(usercmd_test SOURCES usercmd_test.cpp
  MODULES module logman mainloop config net playerdata zonedata text capman cmdman usercmd
  LIBS zoneclient)
