# Reading a stored job back, deleting it, and protecting the job databases
# of a restored Windows partition.
target_sources(orv_stub1_entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/job/job_supp_delete.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/job_fixjdb.cpp)
