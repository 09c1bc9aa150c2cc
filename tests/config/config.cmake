biller_test(config_test SOURCES config_test.cpp MODULES module mainloop logman config)
