biller_test(usercmd_e2e_test SOURCES usercmd_e2e_test.cpp E2E LIBS zoneclient)
add_dependencies(usercmd_e2e_test cmdmod markmod)
