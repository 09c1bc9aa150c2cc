# Arbitrary command lines through the command manager, with capabilities and replies.
add_executable(fuzz_command fuzz_command.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_loader.cpp)
biller_link(fuzz_command module mainloop config net playerdata text capman cmdman)
target_compile_options(fuzz_command PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_command PRIVATE -fsanitize=fuzzer)
foreach(m cmdman capman text)
  target_compile_options(m_${m} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()
