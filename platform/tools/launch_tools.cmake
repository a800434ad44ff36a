# The launch-daemon tools.
# list(APPEND SIMMAC_TOOL_SOURCES ...) and list(APPEND PLATFORM_TOOLS_TESTS tests/...)
