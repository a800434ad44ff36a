# The recovery system copied from the system recovery image.
# list(APPEND HELPER_RECOVERY_SOURCES ...) and list(APPEND HELPER_RECOVERY_TESTS tests/...)
