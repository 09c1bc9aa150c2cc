# Arbitrary private-message texts into the privs module, with stored players to find.
biller_fuzz_target(privs SOURCES fuzz_privs.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_loader.cpp
  MODULES module logman net playerdata text privs COVER privs)
