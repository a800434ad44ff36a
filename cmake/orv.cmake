# Helpers shared by every module's CMakeLists.txt.

if(ORV_BUILD_TESTS AND NOT TARGET orv_thread_tests)
  # The test binaries with tests named *Threads*, rebuilt and run under
  # ThreadSanitizer by scripts/test.
  add_custom_target(orv_thread_tests)
endif()

# orv_module_test(<module> [THREADS] SOURCES ... LIBS ... ENV ...)
# One test binary per module, registered with CTest under the module's name.
# THREADS marks a binary whose *Threads* tests also run under ThreadSanitizer.
function(orv_module_test module)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "THREADS" "" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT TARGET orv_test_pch)
    # GoogleTest's headers are compiled once, here, for every test binary: they
    # are most of the compile time of a test source under the sanitizers. An
    # executable, so that its flags are those of the test binaries.
    add_executable(orv_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
    target_link_libraries(orv_test_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
    target_precompile_headers(orv_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  set(exe ${module}_tests)
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_precompile_headers(${exe} REUSE_FROM orv_test_pch)
  target_compile_definitions(${exe} PRIVATE ORV_TEST_SRCDIR="${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME ${module} COMMAND ${exe})
  set_tests_properties(${module} PROPERTIES ENVIRONMENT "${T_ENV}")
  if(T_THREADS)
    set_property(TEST ${module} APPEND PROPERTY LABELS threads)
    add_dependencies(orv_thread_tests ${exe})
  endif()
endfunction()
