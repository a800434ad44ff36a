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

# The screens in a real X window through the screen probe, read through
# AT-SPI (the probe lists the inline buttons for xdotool to click).
if(TARGET app_screen_probe)
  orv_gui_test(app_shell_agreement_gui SCRIPT tests/agreement_screens_gui_test.py
    DEPENDS app_screen_probe
    ENV LICENSE_RTF=${CMAKE_CURRENT_SOURCE_DIR}/resources/License.rtf)
endif()
