# Sequences of datagrams from several zones through the whole message path, with a
# stand-in for the database that completes every load at once.
set(fuzz_billing_modules net proto_core enc_zun playerdata zonedata text capman cmdman billing privs
    squads chats usercmd)
add_executable(fuzz_billing fuzz_billing.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_loader.cpp)
biller_link(fuzz_billing module mainloop config ${fuzz_billing_modules})
target_compile_options(fuzz_billing PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_billing PRIVATE -fsanitize=fuzzer)
foreach(m ${fuzz_billing_modules})
  target_compile_options(m_${m} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()
