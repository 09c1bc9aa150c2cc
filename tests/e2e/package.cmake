biller_test(package_test SOURCES package_test.cpp E2E LIBS zoneclient)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE)
target_compile_definitions(package_test PRIVATE CPACK_CONFIG="${CMAKE_BINARY_DIR}/CPackConfig.cmake"
                                                DEB_ARCH="${deb_arch}" DEB_VERSION="${CPACK_PACKAGE_VERSION}")
