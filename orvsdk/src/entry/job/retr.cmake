# Reading a stored job back, deleting it, and protecting the job databases
# of a restored Windows partition.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_delete.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_fixjdb.cpp)

# Reading jobs back and deleting them over real database files, and the
# job databases of an NTFS partition kept over a restore, checked with
# sqlite3 and the ntfs-3g tools.
orv_module_test(orv_job_retr
  SOURCES job/tests/retr_delete_test.cpp job/tests/retr_get_test.cpp
          job/tests/retr_fixjdb_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
