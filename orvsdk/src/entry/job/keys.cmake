# The credential cipher and its key, share and account items, job paths.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_sources(orv_stub1_entry PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_keys.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_items.cpp)
target_link_libraries(orv_stub1_entry PRIVATE OpenSSL::Crypto)

orv_module_test(orv_job_keys
  SOURCES job/tests/keys_cipher_test.cpp job/tests/keys_items_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
