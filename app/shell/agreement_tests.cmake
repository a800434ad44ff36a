# agreement: the RTF reader, the mode selector, the inline settings button
# and the agreement screen's choices, in process under Qt's offscreen
# platform.
find_package(Qt6 REQUIRED COMPONENTS Test)
orv_module_test(app_shell_agreement
  SOURCES ${CMAKE_SOURCE_DIR}/platform/appkit/tests/controls_app_env.cpp
          tests/agreement_rtf_test.cpp tests/agreement_screens_test.cpp
  LIBS app_shell platform_testing Qt6::Test
  ENV QT_QPA_PLATFORM=offscreen
      LSAN_OPTIONS=suppressions=${ORV_APPKIT_LSAN_SUPP}:print_suppressions=0)
target_compile_definitions(app_shell_agreement_tests PRIVATE
  LICENSE_RTF="${CMAKE_CURRENT_SOURCE_DIR}/resources/License.rtf"
  SHELL_RESOURCES="${CMAKE_CURRENT_SOURCE_DIR}/resources")
