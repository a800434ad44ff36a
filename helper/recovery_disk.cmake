# The recovery system copied from the system recovery image.
list(APPEND HELPER_RECOVERY_SOURCES recovery_disk.cpp)
list(APPEND HELPER_RECOVERY_TESTS tests/recovery_disk_test.cpp)
