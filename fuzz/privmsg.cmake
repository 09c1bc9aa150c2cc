# Private-message texts into privs with squads, checked against what each zone receives.
add_executable(fuzz_privmsg fuzz_privmsg.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_loader.cpp)
biller_link(fuzz_privmsg module mainloop config net playerdata text capman cmdman privs squads)
target_compile_options(fuzz_privmsg PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_privmsg PRIVATE -fsanitize=fuzzer)
foreach(m privs squads text)
  target_compile_options(m_${m} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()
