# Arbitrary datagrams into location 3 with the core protocol and enc_zun active.
add_executable(fuzz_net fuzz_net.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_loader.cpp)
biller_link(fuzz_net module logman net proto_core enc_zun)
target_compile_options(fuzz_net PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_net PRIVATE -fsanitize=fuzzer)
# Coverage feedback from the code under test, not only from the target itself.
foreach(m net proto_core enc_zun)
  target_compile_options(m_${m} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()
