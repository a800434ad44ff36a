# Directories, file objects and enumeration.
target_sources(vozd_refs PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/refs3_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_dir_create.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_dir_enum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_dir_rename.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_dir_volume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/refs3_file.cpp)

orv_module_test(vozd_refs3_dir
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/dir_basic_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/dir_tree_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/dir_ops_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/dir_cut_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing)
if(TARGET vozd_refs3_dir_tests)
  target_compile_definitions(vozd_refs3_dir_tests PRIVATE
    REFS3_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/refs3_check.py")
endif()
