biller_test(mainloop_test SOURCES mainloop_test.cpp MODULES module mainloop)
biller_test(logman_test SOURCES logman_test.cpp MODULES module logman log_console)
