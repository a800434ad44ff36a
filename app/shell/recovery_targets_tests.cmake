# targets: tests.
# The external disks, the recovery partition and the mode selector's
# condition over scripted machines (app_model's functions; no window).
orv_module_test(recovery_targets
  SOURCES ${PROJECT_SOURCE_DIR}/app/tests/recovery_targets_test.cpp
  LIBS app_model platform_testing)
