# The query acts.
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/vdarc/vdarcstub1_query.cpp
)
