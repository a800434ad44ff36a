# The restore acts.
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcstub1_restore.cpp
)
target_sources(orv_vdarc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/orv_vdarc_restore.cpp)
