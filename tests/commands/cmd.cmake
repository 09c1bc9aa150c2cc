biller_test(capman_test SOURCES capman_test.cpp
  MODULES module logman mainloop config playerdata capman)
biller_test(cmdman_test SOURCES cmdman_test.cpp
  MODULES module logman mainloop config net playerdata text capman cmdman LIBS zoneclient)
