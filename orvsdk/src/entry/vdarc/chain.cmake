# Chain management and the management acts.
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcstub1_manage.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcsuppop_chain.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcsuppop_chain_merge.cpp
)
target_sources(orv_vdarc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools/orv_vdarc_chain.cpp)
