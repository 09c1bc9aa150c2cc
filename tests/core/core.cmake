biller_test(module_test SOURCES module_test.cpp MODULES module)
biller_test(cmod_test SOURCES cmod_test.cpp MODULES module cmod)
add_dependencies(cmod_test demomod failmod)
biller_test(startup_test SOURCES startup_test.cpp E2E)
add_dependencies(startup_test demomod failmod)
# All modules: the test finds each README row's entry and needs table by name.
biller_test(module_needs_test SOURCES module_needs_test.cpp MODULES ${all_modules})
