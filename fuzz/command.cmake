# Arbitrary command lines through the command manager, with capabilities and replies.
biller_fuzz_target(command SOURCES fuzz_command.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_loader.cpp
  MODULES module mainloop config net playerdata text capman cmdman COVER cmdman capman text)
