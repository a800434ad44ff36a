# The preparation of a disk or a partition for recovery media.
# list(APPEND HELPER_RECOVERY_SOURCES ...) and list(APPEND HELPER_RECOVERY_TESTS tests/...)
