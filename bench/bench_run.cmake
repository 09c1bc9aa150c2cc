# The anchors and helpers that bench/run drives next to the server and tools/loadgen.
add_executable(relay_anchor relay_anchor.cpp)
add_executable(sql_pair sql_pair.cpp)
target_include_directories(sql_pair PRIVATE ${MARIADB_INCLUDE_DIR})
target_link_libraries(sql_pair PRIVATE ${MARIADB_LIBRARY})
add_executable(record_size record_size.cpp)
