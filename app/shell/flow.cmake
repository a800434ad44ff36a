# flow: sources appended to APP_SHELL_SOURCES.
list(APPEND APP_SHELL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/lk_operation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lk_operation_error.cpp)
