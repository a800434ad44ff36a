# The disk model from the helper state, system operations, system information.
# list(APPEND APP_MODEL_SOURCES ...), list(APPEND APP_MODEL_LIBS ...),
# list(APPEND APP_MODEL_TESTS tests/...)
