# Helpers shared by every module's CMakeLists.txt.

# orv_module_test(<module> SOURCES ... LIBS ...)
# One test binary per module, registered with CTest under the module's name.
function(orv_module_test module)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  set(exe ${module}_tests)
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${exe} PRIVATE ORV_TEST_SRCDIR="${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME ${module} COMMAND ${exe})
  set_tests_properties(${module} PROPERTIES ENVIRONMENT "${T_ENV}")
endfunction()
