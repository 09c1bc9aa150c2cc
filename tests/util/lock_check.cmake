# clang's lock analysis refuses the faults planted in lock_faults.cpp (no clang: not run).
find_program(LOCK_CHECK_CLANG NAMES clang++ clang++-14)
if(LOCK_CHECK_CLANG)
  add_test(NAME lock_check COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/lock_check.sh
                                   ${LOCK_CHECK_CLANG} ${CMAKE_SOURCE_DIR})
endif()
