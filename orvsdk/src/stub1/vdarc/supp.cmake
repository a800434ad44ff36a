# Virtual-drive archives: paths and limits, the known-archive list, archive information and tree.
target_sources(orv_stub1 PRIVATE
  vdarc/vdarcsupp_paths.cpp
  vdarc/vdarccore_list.cpp
  vdarc/vdarcsupp_info.cpp
  vdarc/vdarcsupp_info_lock.cpp)

orv_module_test(orv_vdarc_supp
  SOURCES
    vdarc/tests/supp_paths_test.cpp
    vdarc/tests/supp_target_test.cpp
    vdarc/tests/supp_list_test.cpp
    vdarc/tests/supp_info_test.cpp
  LIBS orv_stub1_testing vozd_enginefile)
