# The whole disks that may receive recovery media, the running system's
# recovery partition, the mode selector's condition.
list(APPEND APP_MODEL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/external_disks.cpp)
