# GUI tests: a gtest binary or a python script run in a real X server
# (Xvfb) with its own session bus, Qt's AT-SPI bridge switched on, and the
# leak suppressions for Qt's own code.
#
# orv_gui_test(<name> SOURCES ... LIBS ... [ENV ...])     gtest binary <name>_tests
# orv_gui_test(<name> SCRIPT <file.py> [ARGS ...] [DEPENDS <targets>] [ENV ...])
#   the script finds each DEPENDS program's path in the variable of its name
#   with "-" as "_" (appkit-gallery: $appkit_gallery)
#
# Without xvfb-run, dbus-run-session, xdotool, ImageMagick or pyatspi the
# test is skipped, and fails under ORV_REQUIRE_TOOLS=1 (tests/gui_run.sh).
# Every such test carries the label "gui". (Tests that need Qt but no
# window: orv_qt_test below.) Scripts run under /usr/bin/python3
# (for pyatspi) with APPKIT_TESTS set to platform/appkit/tests.
set(ORV_APPKIT_TESTS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests CACHE INTERNAL "")
set(ORV_APPKIT_LSAN_SUPP ${CMAKE_CURRENT_SOURCE_DIR}/tests/qt_leaks.supp CACHE INTERNAL "")
set(ORV_APPKIT_ASAN_SUPP ${CMAKE_CURRENT_SOURCE_DIR}/tests/qt_asan.supp CACHE INTERNAL "")

function(orv_gui_test name)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "SCRIPT" "SOURCES;LIBS;ENV;ARGS;DEPENDS" ${ARGN})
  set(runner /bin/sh ${ORV_APPKIT_TESTS_DIR}/gui_run.sh)
  set(env
    QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
    QT_QPA_PLATFORM=xcb
    NO_AT_BRIDGE=0
    LSAN_OPTIONS=suppressions=${ORV_APPKIT_LSAN_SUPP}:print_suppressions=0
    APPKIT_TESTS=${ORV_APPKIT_TESTS_DIR}
    ${T_ENV})
  if(T_SCRIPT)
    if(NOT IS_ABSOLUTE ${T_SCRIPT})
      set(T_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/${T_SCRIPT})
    endif()
    add_test(NAME ${name} COMMAND ${runner} /usr/bin/python3 ${T_SCRIPT} ${T_ARGS})
    if(T_DEPENDS)
      # The programs the script runs, by path, in variables named after
      # them ("-" becomes "_").
      foreach(dep ${T_DEPENDS})
        string(MAKE_C_IDENTIFIER ${dep} var)
        list(APPEND env "${var}=$<TARGET_FILE:${dep}>")
      endforeach()
    endif()
  else()
    set(exe ${name}_tests)
    add_executable(${exe} ${T_SOURCES})
    target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${exe} PRIVATE ORV_TEST_SRCDIR="${CMAKE_CURRENT_SOURCE_DIR}")
    add_test(NAME ${name} COMMAND ${runner} $<TARGET_FILE:${exe}>)
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" LABELS gui SKIP_RETURN_CODE 77
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::suppressions=${ORV_APPKIT_ASAN_SUPP}")
endfunction()

# orv_qt_test(<name> SOURCES ... LIBS ... [ENV ...]): a gtest binary that
# needs Qt but no window system (Qt's offscreen platform), with the leak
# suppressions for Qt's own code. Qt's position-independent flags differ
# from the shared GoogleTest header build's, so it is not reused here.
function(orv_qt_test name)
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  set(exe ${name}_tests)
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${exe} PRIVATE ORV_TEST_SRCDIR="${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${exe})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=${ORV_APPKIT_LSAN_SUPP}:print_suppressions=0;${T_ENV}"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::suppressions=${ORV_APPKIT_ASAN_SUPP}")
endfunction()

# Rules without a window: objects, views, the layout loader, sheets driven
# in process.
orv_qt_test(platform_appkit_core
  SOURCES tests/core_object_test.cpp tests/core_view_test.cpp tests/core_nib_test.cpp
          tests/core_window_test.cpp tests/core_window_events_test.cpp
  LIBS platform_appkit)

# The program the window tests drive, and those tests.
if(ORV_BUILD_TESTS)
  add_executable(platform_appkit_probe tests/core_probe.cpp)
  target_link_libraries(platform_appkit_probe PRIVATE platform_appkit)
  orv_gui_test(platform_appkit_gui SCRIPT tests/core_gui_test.py DEPENDS platform_appkit_probe)
endif()

# The gallery: each view class of the application's view library, light or
# dark, and a sample sheet; for the window tests and for review. The view
# library is read after this folder; its name resolves when the build is
# generated.
if(ORV_BUILD_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/app/ui/CMakeLists.txt)
  add_executable(appkit_gallery tools/appkit_gallery.cpp)
  set_target_properties(appkit_gallery PROPERTIES OUTPUT_NAME appkit-gallery)
  target_link_libraries(appkit_gallery PRIVATE app_ui platform_appkit)
  target_compile_definitions(appkit_gallery PRIVATE
    APPKIT_GALLERY_LAYOUTS="${CMAKE_CURRENT_SOURCE_DIR}/tools")
  orv_gui_test(appkit_gallery SCRIPT tests/gallery_gui_test.py DEPENDS appkit_gallery)
endif()

# Menus and the main menu's key equivalents.
orv_qt_test(platform_appkit_menu
  SOURCES tests/core_menu_test.cpp tests/controls_app_env.cpp
  LIBS platform_appkit)
