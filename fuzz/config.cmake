# The configuration line reader over files written from the input, and the
# configuration manager parsing, changing, writing back and reloading them.
add_executable(fuzz_config_reader fuzz_config_reader.cpp)
biller_link(fuzz_config_reader app pathutil)
target_compile_options(fuzz_config_reader PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_config_reader PRIVATE -fsanitize=fuzzer)
foreach(m app pathutil)
  target_compile_options(m_${m} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()

add_executable(fuzz_config fuzz_config.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_loader.cpp)
biller_link(fuzz_config module logman mainloop config app pathutil)
target_compile_options(fuzz_config PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_config PRIVATE -fsanitize=fuzzer)
target_compile_options(m_config PRIVATE -fsanitize=fuzzer-no-link)
