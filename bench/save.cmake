# The periodic save with a share of the stored players changed, and the final save with
# all of them changed, with the modules in the bench's own process; run by hand.
add_executable(save_bench ${CMAKE_CURRENT_LIST_DIR}/save_bench.cpp)
biller_link(save_bench module logman mainloop config playerdata zonedata sql data_sql)
target_link_libraries(save_bench PRIVATE test_support GTest::gtest)
target_compile_definitions(save_bench PRIVATE TEST_MODULE_DIR="${CMAKE_BINARY_DIR}/tests/modules"
  SOURCE_DIR="${CMAKE_SOURCE_DIR}")
