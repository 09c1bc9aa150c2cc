# New-player logins through the biller against the same statements from a plain client;
# a plain executable, run by hand.
add_executable(db_login ${CMAKE_CURRENT_SOURCE_DIR}/db_login.cpp)
target_link_libraries(db_login PRIVATE test_support zoneclient)
target_compile_definitions(db_login PRIVATE BILLER_BINARY="$<TARGET_FILE:biller>")
add_dependencies(db_login biller)
# The same against a three-node cluster, and the gap a kill of the node in use causes.
add_executable(cluster_bench ${CMAKE_CURRENT_SOURCE_DIR}/cluster_bench.cpp)
target_link_libraries(cluster_bench PRIVATE test_support zoneclient)
target_compile_definitions(cluster_bench PRIVATE BILLER_BINARY="$<TARGET_FILE:biller>")
add_dependencies(cluster_bench biller)
