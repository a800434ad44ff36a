# The launch-daemon tools.
# list(APPEND SIMMAC_TOOL_SOURCES ...) and list(APPEND PLATFORM_TOOLS_TESTS tests/...)
list(APPEND SIMMAC_TOOL_SOURCES standin_launchctl.cpp)
list(APPEND PLATFORM_TOOLS_TESTS tests/launch_tools_test.cpp)
