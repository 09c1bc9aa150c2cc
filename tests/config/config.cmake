biller_test(config_test SOURCES config_test.cpp MODULES module mainloop logman config)
biller_test(config_e2e_test SOURCES config_e2e_test.cpp E2E)
