biller_test(app_test SOURCES app_test.cpp MODULES app pathutil)
