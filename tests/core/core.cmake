biller_test(module_test SOURCES module_test.cpp MODULES module)
