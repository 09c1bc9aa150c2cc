biller_test(linereader_test SOURCES linereader_test.cpp MODULES linereader paths)
