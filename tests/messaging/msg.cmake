biller_test(msg_test SOURCES msg_test.cpp
  MODULES module logman mainloop config net playerdata text capman cmdman privs squads chats
  LIBS zoneclient)
