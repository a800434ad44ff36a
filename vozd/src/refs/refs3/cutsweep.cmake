# Power cuts through vozdfs after each write of the changing commands and
# of a log replay. Each sweep is long: the suite runs as gtest shards, one
# ctest entry each (vozd_refs3_fscut_commands is shard 0). With as many
# shards as the suite has sweeps, each entry runs one.
set(FSCUT3_COMMAND_SHARDS 55)
# Every sweep runs (no filter).
set(FSCUT3_COMMAND_FILTER "*")
set(FSCUT3_REPLAY_FILTER "*")
orv_module_test(vozd_refs3_fscut_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fscut3_commands_test.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing
  ENV GTEST_TOTAL_SHARDS=${FSCUT3_COMMAND_SHARDS} GTEST_SHARD_INDEX=0
      GTEST_FILTER=${FSCUT3_COMMAND_FILTER})
if(TARGET vozd_refs3_fscut_commands_tests)
  target_compile_definitions(vozd_refs3_fscut_commands_tests PRIVATE
    VOZDFS_PATH="$<TARGET_FILE:vozdfs>"
    REFS3_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/refs3_check.py")
  add_dependencies(vozd_refs3_fscut_commands_tests vozdfs)
  math(EXPR last "${FSCUT3_COMMAND_SHARDS} - 1")
  foreach(i RANGE 1 ${last})
    add_test(NAME vozd_refs3_fscut_commands_${i} COMMAND vozd_refs3_fscut_commands_tests)
    set_tests_properties(vozd_refs3_fscut_commands_${i} PROPERTIES ENVIRONMENT
      "GTEST_TOTAL_SHARDS=${FSCUT3_COMMAND_SHARDS};GTEST_SHARD_INDEX=${i};GTEST_FILTER=${FSCUT3_COMMAND_FILTER}")
  endforeach()
endif()

# A log replay, and a mkdir on the volume with its log pending, cut after
# each write (sixteen shards), and a flush after a replay on a device that
# trims (the seventeenth).
orv_module_test(vozd_refs3_fscut_replay
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fscut3_replay_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/log3_writer.cpp
  LIBS vozd_refs3_testing vozd_refs orv_testing platform_testing
  ENV GTEST_TOTAL_SHARDS=17 GTEST_SHARD_INDEX=0 GTEST_FILTER=${FSCUT3_REPLAY_FILTER})
if(TARGET vozd_refs3_fscut_replay_tests)
  target_compile_definitions(vozd_refs3_fscut_replay_tests PRIVATE
    VOZDFS_PATH="$<TARGET_FILE:vozdfs>"
    REFS3_CHECK_PY="${CMAKE_CURRENT_LIST_DIR}/tests/refs3_check.py")
  add_dependencies(vozd_refs3_fscut_replay_tests vozdfs)
  foreach(i RANGE 1 16)
    add_test(NAME vozd_refs3_fscut_replay_${i} COMMAND vozd_refs3_fscut_replay_tests)
    set_tests_properties(vozd_refs3_fscut_replay_${i} PROPERTIES ENVIRONMENT
      "GTEST_TOTAL_SHARDS=17;GTEST_SHARD_INDEX=${i};GTEST_FILTER=${FSCUT3_REPLAY_FILTER}")
  endforeach()
endif()
