# VHD and VHDX images as archives.
target_sources(orv_stub1 PRIVATE
  arc/vhd_arc.cpp
  arc/vhdx_arc.cpp)

orv_module_test(orv_vhd_arc
  SOURCES arc/tests/vhd_arc_test.cpp
  LIBS orv_stub1_testing vozd_enginefile)
