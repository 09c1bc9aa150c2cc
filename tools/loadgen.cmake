add_executable(loadgen ${CMAKE_CURRENT_LIST_DIR}/loadgen.cpp)
target_link_libraries(loadgen PRIVATE zoneclient Threads::Threads)
