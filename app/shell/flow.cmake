# flow: the operations, the intro, wait, progress and result screens.
list(APPEND APP_SHELL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/lk_operation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lk_operation_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/intro_view_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wait_view_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/progress_view_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resize_summary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/result_view_controller.cpp)
# The engine's result codes, compared by name.
list(APPEND APP_SHELL_LIBS orv_result_codes)
list(APPEND APP_SHELL_RESOURCES
  ${CMAKE_CURRENT_LIST_DIR}/resources/IntroViewController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/WaitViewController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/ProgressViewController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/ResultViewController.ui
  ${CMAKE_CURRENT_LIST_DIR}/resources/green_checkmark_regular_64.png
  ${CMAKE_CURRENT_LIST_DIR}/resources/ico_error_regular_64.png)
list(APPEND APP_SHELL_PROBE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/flow_probe.cpp)
