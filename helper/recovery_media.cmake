# The preparation of a disk or a partition for recovery media.
list(APPEND HELPER_RECOVERY_SOURCES recovery_media.cpp)
list(APPEND HELPER_RECOVERY_TESTS tests/recovery_media_test.cpp)
