# Helpers shared by every module's CMakeLists.txt.

# orv_add_library(<name> <sources>...)
# A module's library: static in a release build; in the sanitizer builds a
# shared library, so that the hundreds of test programs do not each carry
# their own sanitized copy of the engine. There each module also gets a
# static twin, <name>__static, an archive of the same objects that the
# engine's public libraries link whole, so that they stay self-contained and
# export exactly what their version scripts say.
function(orv_add_library name)
  if(ORV_SHARED_MODULES)
    add_library(${name} SHARED ${ARGN})
    add_library(${name}__static STATIC $<TARGET_OBJECTS:${name}>)
    set_target_properties(${name}__static PROPERTIES EXCLUDE_FROM_ALL ON LINKER_LANGUAGE CXX
      AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
    foreach(usage INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      set_property(TARGET ${name}__static PROPERTY INTERFACE_${usage}
                   $<TARGET_PROPERTY:${name},INTERFACE_${usage}>)
    endforeach()
    # The deferred call's arguments are read when it runs: spell the name out.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL orv_link_static_twin [[${name}]])")
  else()
    add_library(${name} STATIC ${ARGN})
  endif()
endfunction()

# orv_lend_objects(<library> <object library>)
# Objects whose static initialisers register a service with a lower layer.
# A static archive's object nobody references is never linked, so every
# program linking <library> compiles them in; a shared library carries them
# itself, once.
function(orv_lend_objects library objects)
  if(ORV_SHARED_MODULES)
    target_sources(${library} PRIVATE $<TARGET_OBJECTS:${objects}>)
    target_sources(${library}__static INTERFACE $<TARGET_OBJECTS:${objects}>)
  else()
    target_sources(${library} INTERFACE $<TARGET_OBJECTS:${objects}>)
  endif()
endfunction()

# orv_link_static_twin(<module>)
# Deferred to the end of the module's folder, once its links are declared:
# the twin links the twins of what its module links, so that a public library
# linking a twin whole gets the closure of archives a release build links.
function(orv_link_static_twin module)
  get_target_property(deps ${module} LINK_LIBRARIES)
  if(NOT deps)
    return()
  endif()
  set(mapped)
  foreach(dep IN LISTS deps)
    if(dep MATCHES "[$<>:]")
      list(APPEND mapped "${dep}")
    elseif(TARGET ${dep}__static)
      list(APPEND mapped ${dep}__static)
    elseif(TARGET ${dep})
      get_target_property(type ${dep} TYPE)
      if(type STREQUAL "SHARED_LIBRARY" AND NOT dep MATCHES "^orvengine_")
        message(FATAL_ERROR "${module} links ${dep}, a shared library with no static twin")
      endif()
      list(APPEND mapped ${dep})
    else()
      # A module of a folder read later.
      list(APPEND mapped "$<IF:$<TARGET_EXISTS:${dep}__static>,${dep}__static,${dep}>")
    endif()
  endforeach()
  target_link_libraries(${module}__static INTERFACE ${mapped})
  # As an archive's would, the module's private links reach the programs that
  # link it: they use what the module hands them of those libraries.
  get_target_property(public ${module} INTERFACE_LINK_LIBRARIES)
  foreach(dep IN LISTS deps)
    if(NOT dep IN_LIST public)
      set_property(TARGET ${module} APPEND PROPERTY INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:${dep}>")
    endif()
  endforeach()
endfunction()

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
  # GoogleTest's headers are compiled once, here, for every test binary: they
  # are most of the compile time of a test source under the sanitizers. An
  # executable, so that its flags are those of the test binaries. Every test
  # compiles with -fPIC, which Qt asks of its users: a header compiled
  # without it would not serve the binaries over Qt.
  if(NOT TARGET orv_test_pch)
    add_executable(orv_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
    target_link_libraries(orv_test_pch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_options(orv_test_pch PRIVATE -fPIC)
    target_precompile_headers(orv_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  set(exe ${module}_tests)
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_options(${exe} PRIVATE -fPIC)
  target_precompile_headers(${exe} REUSE_FROM orv_test_pch)
  target_compile_definitions(${exe} PRIVATE ORV_TEST_SRCDIR="${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME ${module} COMMAND ${exe})
  set_tests_properties(${module} PROPERTIES ENVIRONMENT "${T_ENV}")
  if(T_THREADS)
    set_property(TEST ${module} APPEND PROPERTY LABELS threads)
    add_dependencies(orv_thread_tests ${exe})
  endif()
endfunction()
