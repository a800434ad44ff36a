# The utility's program and window: Veridan SIP Management Utility.app,
# signed, with its layout and strings in Resources/.
add_executable(sip_utility main.cpp app_delegate.cpp)
target_include_directories(sip_utility PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(sip_utility PRIVATE sip_configuration app_ui platform_appkit platform_tools)
orv_app_bundle(sip_utility NAME "Veridan SIP Management Utility"
  IDENTIFIER com.veridan-software.sip-utility
  MINIMUM_SYSTEM 10.12
  RESOURCES resources/MainMenu.ui
  TRANSLATIONS resources/en.lproj/Localizable.ts)

orv_gui_test(sip_window_gui SCRIPT tests/sip_window_gui_test.py DEPENDS sip_utility)
