# The configuration line reader over files written from the input, and the
# configuration manager parsing, changing, writing back and reloading them.
biller_fuzz_target(config_reader SOURCES fuzz_config_reader.cpp
  MODULES linereader paths COVER linereader paths)
biller_fuzz_target(config SOURCES fuzz_config.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_loader.cpp
  MODULES module logman mainloop config linereader paths COVER config)
