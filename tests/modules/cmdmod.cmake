# A library module that adds a command, for the module commands of usercmd.
add_library(cmdmod MODULE ${CMAKE_CURRENT_LIST_DIR}/cmdmod.cpp)
set_target_properties(cmdmod PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/modules)
