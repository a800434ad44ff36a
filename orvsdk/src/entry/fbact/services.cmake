# The engine services the file-level backup reaches from below: sector
# archives as block devices, and acts.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fbact/fb_services.cpp)
