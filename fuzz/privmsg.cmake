# Private-message texts into privs with squads, checked against what each zone receives.
biller_fuzz_target(privmsg SOURCES fuzz_privmsg.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_loader.cpp
  MODULES module mainloop config net playerdata text capman cmdman privs squads
  COVER privs squads text)
