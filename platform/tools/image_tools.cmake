# The disk-image and restore tools.
# list(APPEND SIMMAC_TOOL_SOURCES ...) and list(APPEND PLATFORM_TOOLS_TESTS tests/...)
list(APPEND SIMMAC_TOOL_SOURCES standin_asr.cpp standin_hdiutil.cpp)
list(APPEND SIMMAC_TOOL_SOURCES disk_image.cpp)
list(APPEND PLATFORM_TOOLS_TESTS tests/image_tools_test.cpp)
