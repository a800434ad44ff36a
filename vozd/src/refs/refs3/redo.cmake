# Log redo at mount: the restarter and the redo queue.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_redo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_redo_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_redo_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_redo_record.cpp)

orv_module_test(vozd_refs3_redo_records
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/redo_records_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/log3_writer.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

orv_module_test(vozd_refs3_redo_restart
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/redo_restart_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/log3_writer.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

orv_module_test(vozd_refs3_redo_log
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/redo_log_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/log3_writer.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

orv_module_test(vozd_refs3_redo_stream
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/redo_stream_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/log3_writer.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)

orv_module_test(vozd_refs3_redo_format
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/redo_format_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/log3_writer.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
