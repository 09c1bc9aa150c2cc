# Arbitrary private-message texts into the privs module, with stored players to find.
add_executable(fuzz_privs fuzz_privs.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_loader.cpp)
biller_link(fuzz_privs module logman net playerdata text privs)
target_compile_options(fuzz_privs PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_privs PRIVATE -fsanitize=fuzzer)
foreach(m privs)
  target_compile_options(m_${m} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()
