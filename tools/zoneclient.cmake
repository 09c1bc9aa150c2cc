add_library(zoneclient STATIC ${CMAKE_CURRENT_SOURCE_DIR}/zoneclient.cpp)
add_executable(zonesim ${CMAKE_CURRENT_SOURCE_DIR}/zonesim.cpp)
target_link_libraries(zonesim PRIVATE zoneclient)
