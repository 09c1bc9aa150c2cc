add_executable(registry_bench registry_bench.cpp)
biller_link(registry_bench module playerdata)
