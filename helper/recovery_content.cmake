# What goes onto recovery media beside the recovery system.
# The runtime library folder the application and the SIP utility are built
# against: copied whole onto the media, one folder of /usr/lib.
set(ORV_RECOVERY_RUNTIME_FOLDER "/usr/lib/swift" CACHE STRING
  "The runtime library folder recovery media gets (one folder of /usr/lib)")
if(NOT ORV_RECOVERY_RUNTIME_FOLDER MATCHES "^/usr/lib/[A-Za-z0-9_.-]+$" OR
   ORV_RECOVERY_RUNTIME_FOLDER MATCHES "^/usr/lib/\\.\\.?$")
  message(FATAL_ERROR "ORV_RECOVERY_RUNTIME_FOLDER must be one folder of /usr/lib, not '${ORV_RECOVERY_RUNTIME_FOLDER}'")
endif()
list(APPEND HELPER_RECOVERY_SOURCES recovery_content.cpp)
set_source_files_properties(recovery_content.cpp PROPERTIES
  COMPILE_DEFINITIONS "ORV_RECOVERY_RUNTIME_FOLDER=\"${ORV_RECOVERY_RUNTIME_FOLDER}\"")
list(APPEND HELPER_RECOVERY_TESTS tests/recovery_content_test.cpp)
