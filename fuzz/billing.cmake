# Sequences of datagrams from several zones through the whole message path, with a
# stand-in for the database that completes every load at once.
set(fuzz_billing_modules net proto_core enc_zun playerdata zonedata text capman cmdman billing privs
    squads chats usercmd)
biller_fuzz_target(billing SOURCES fuzz_billing.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_loader.cpp
  MODULES module mainloop config ${fuzz_billing_modules} COVER ${fuzz_billing_modules})
