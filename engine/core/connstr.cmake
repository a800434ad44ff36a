# Files of this area are appended by its owner.
list(APPEND ORV_CORE_SOURCES connection_string.cpp)
list(APPEND ORV_CORE_TESTS tests/connection_string_test.cpp)
