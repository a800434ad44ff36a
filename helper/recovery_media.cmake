# The preparation of a disk or a partition for recovery media.
list(APPEND HELPER_RECOVERY_SOURCES recovery_media.cpp)
list(APPEND HELPER_RECOVERY_TESTS tests/recovery_media_test.cpp)

# Recovery media made through the service on sample Macs that start from
# their external disk and have a recovery volume; a binary of its own, as
# the service tests. Its tests run one after the other in one process; it
# is long, so ctest starts it among the first.
orv_module_test(helper_recovery_e2e
  SOURCES
    tests/recovery_e2e_test.cpp
    tests/service_test_support.cpp
  LIBS platform_simmac platform_testing)
if(TARGET helper_recovery_e2e_tests)
  set_tests_properties(helper_recovery_e2e PROPERTIES COST 10000)
  add_dependencies(helper_recovery_e2e_tests larkspanx-helper lkctl simmac_installerd vozdfs
    sim_codesign sip_utility)
  target_include_directories(helper_recovery_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(helper_recovery_e2e_tests PRIVATE
    SERVICE_BUILD_DIR="${CMAKE_BINARY_DIR}"
    SERVICE_INSTALLERD="$<TARGET_FILE:simmac_installerd>"
    SERVICE_CODESIGN_TOOL="$<TARGET_FILE:sim_codesign>"
    SERVICE_VOZDFS="$<TARGET_FILE:vozdfs>"
    SERVICE_CHECK_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/check-sample-mac"
    ORV_MAKER_TEAM="${ORV_MAKER_TEAM}")
endif()
