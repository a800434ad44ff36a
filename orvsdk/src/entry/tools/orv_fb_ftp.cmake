# orv_fb against an FTP server on the loopback: network targets fail without
# a connection and without showing their credentials.
orv_module_test(orv_fb_tool_ftp
  SOURCES tests/orv_fb_ftp_test.cpp
  LIBS orv_testing platform_testing)
if(TARGET orv_fb_tool_ftp_tests)
  target_compile_definitions(orv_fb_tool_ftp_tests PRIVATE ORV_FB_TOOL="$<TARGET_FILE:orv_fb_tool>")
  add_dependencies(orv_fb_tool_ftp_tests orv_fb_tool)
endif()
