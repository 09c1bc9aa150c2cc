# Costs that grow with one zone's links; run by bench/run against the real server.
add_executable(links_bench ${CMAKE_CURRENT_SOURCE_DIR}/links_bench.cpp)
target_link_libraries(links_bench PRIVATE zoneclient)
