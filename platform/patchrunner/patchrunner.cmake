# patchrunner: the program and its tests.
orv_add_library(platform_patchrunner ${CMAKE_CURRENT_LIST_DIR}/patch_runner.cpp)
target_include_directories(platform_patchrunner PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(platform_patchrunner PUBLIC platform_security platform_simmac)

# Copied into every application bundle's Resources; signed with the
# maker's team, whose signatures it takes packages from.
add_executable(PatchRunner ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(PatchRunner PRIVATE platform_patchrunner)
orv_sign_program(PatchRunner IDENTIFIER com.veridan-software.patchrunner)

orv_module_test(platform_patchrunner
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/patch_runner_test.cpp
  LIBS platform_patchrunner platform_testing)
if(TARGET platform_patchrunner_tests)
  add_dependencies(platform_patchrunner_tests PatchRunner sim_codesign)
  target_compile_definitions(platform_patchrunner_tests PRIVATE
    PATCHRUNNER_PROGRAM="$<TARGET_FILE:PatchRunner>"
    SIM_CODESIGN="$<TARGET_FILE:sim_codesign>"
    MAKE_UPDATE_PACKAGE="${PROJECT_SOURCE_DIR}/scripts/make-update-package"
    SIGNING_DIR="${ORV_SIGNING_DIR}"
    MAKER_TEAM="${ORV_MAKER_TEAM}")
endif()
