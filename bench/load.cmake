# Costs under load that grows; run by bench/run against the real server.
add_executable(links_bench ${CMAKE_CURRENT_SOURCE_DIR}/links_bench.cpp)
target_link_libraries(links_bench PRIVATE zoneclient)
# A database stopped under a stream of new players.
add_executable(stall_bench ${CMAKE_CURRENT_SOURCE_DIR}/stall_bench.cpp)
target_link_libraries(stall_bench PRIVATE zoneclient Threads::Threads)
# Many zones, and a stranger's zone logins for unknown ServerIDs.
add_executable(zones_bench ${CMAKE_CURRENT_SOURCE_DIR}/zones_bench.cpp)
target_link_libraries(zones_bench PRIVATE zoneclient Threads::Threads)
# One chat line to thousands of listings while another zone waits for an answer.
add_executable(fanout_bench ${CMAKE_CURRENT_SOURCE_DIR}/fanout_bench.cpp)
target_link_libraries(fanout_bench PRIVATE zoneclient)
# One player's command flood while another zone logs players in.
add_executable(flood_bench ${CMAKE_CURRENT_SOURCE_DIR}/flood_bench.cpp)
target_link_libraries(flood_bench PRIVATE zoneclient Threads::Threads)
# ?find among many players while another zone waits for its command's answer.
add_executable(find_bench ${CMAKE_CURRENT_SOURCE_DIR}/find_bench.cpp)
target_link_libraries(find_bench PRIVATE zoneclient Threads::Threads)
# A stranger's datagrams while the server's standard output is not read.
add_executable(console_bench ${CMAKE_CURRENT_SOURCE_DIR}/console_bench.cpp)
target_link_libraries(console_bench PRIVATE zoneclient)
# The zone table among many links while another zone logs players in.
add_executable(zonecount_bench ${CMAKE_CURRENT_SOURCE_DIR}/zonecount_bench.cpp
                               ${CMAKE_SOURCE_DIR}/tests/support/http_get.cpp)
target_link_libraries(zonecount_bench PRIVATE zoneclient Threads::Threads)
# A million stored players brought in through the login path, and the costs beside 1,000.
add_executable(million_bench ${CMAKE_CURRENT_SOURCE_DIR}/million_bench.cpp)
target_link_libraries(million_bench PRIVATE zoneclient Threads::Threads)
