# What goes onto recovery media beside the recovery system.
# list(APPEND HELPER_RECOVERY_SOURCES ...) and list(APPEND HELPER_RECOVERY_TESTS tests/...)
