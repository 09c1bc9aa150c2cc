# A chat line and a squad message with few and with many stored players, in process.
add_executable(reach_bench reach_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_loader.cpp)
biller_link(reach_bench module mainloop config net playerdata text capman cmdman squads chats)
