# The file service over host files, and the base of stand-in services.
list(APPEND ORV_CORE_SOURCES host_file_io.cpp)
list(APPEND ORV_CORE_TESTS tests/host_file_io_test.cpp)
