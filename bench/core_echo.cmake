# Core login requests against a plain UDP echo; a plain executable, run by hand.
add_executable(core_echo core_echo.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_loader.cpp)
biller_link(core_echo module logman net proto_core)
