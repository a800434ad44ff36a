# The main window: screen flow, toolbar, busy state and the operations.
list(APPEND APP_SHELL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_window_controller.cpp)
list(APPEND APP_SHELL_LIBS platform_dispatch platform_kext)
list(APPEND APP_SHELL_PROBE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mainwin_probe.cpp)
