biller_test(text_test SOURCES text_test.cpp MODULES module logman net playerdata text LIBS zoneclient)
