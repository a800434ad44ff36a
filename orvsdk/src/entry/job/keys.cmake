# The credential cipher and its key, share and account items, job paths.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_keys.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_items.cpp)
target_link_libraries(orv_stub1_entry PRIVATE OpenSSL::Crypto)
