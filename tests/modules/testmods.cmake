# Library modules loaded by the tests the way an operator's modules are: built as
# <name>.so against the public headers only, their undefined symbols resolved
# against the executable when they are opened.
foreach(testmod demomod failmod markmod)
  add_library(${testmod} MODULE ${CMAKE_CURRENT_LIST_DIR}/${testmod}.cpp)
  set_target_properties(${testmod} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/modules)
endforeach()
