# Sequences of datagrams from four senders into location 3 with the core protocol and
# enc_zun active.
biller_fuzz_target(net SOURCES fuzz_net.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_loader.cpp
  MODULES module net proto_core enc_zun COVER net proto_core enc_zun)
