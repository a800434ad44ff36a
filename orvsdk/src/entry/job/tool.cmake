# orvjobs, the developer program over the job databases, and its tests.
add_executable(orvjobs ${CMAKE_CURRENT_SOURCE_DIR}/job/tools/orvjobs.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/job/tools/orvjobs_acts.cpp)
target_link_libraries(orvjobs PRIVATE orv_stub1_entry)

# The tool and the databases as several processes see them: concurrent
# writers, locks, power cuts, secrets, hostile imports.
orv_module_test(orv_job_tool
  SOURCES job/tests/tool_kit.cpp job/tests/tool_commands_test.cpp job/tests/tool_lock_test.cpp
          job/tests/tool_cut_test.cpp job/tests/tool_secrets_test.cpp
          job/tests/tool_import_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
if(TARGET orv_job_tool_tests)
  target_compile_definitions(orv_job_tool_tests PRIVATE ORVJOBS_TOOL="$<TARGET_FILE:orvjobs>")
  add_dependencies(orv_job_tool_tests orvjobs)
endif()

# The engine commands of orvjobs, run on a simulated Mac through the acts,
# and with a mail server of the tests' own the notifications end to end.
orv_module_test(orv_job_tool_acts
  SOURCES job/tests/tool_kit.cpp job/tests/tool_acts_test.cpp job/tests/tool_mail_test.cpp
  LIBS orv_stub1_entry orv_stub1_testing platform_testing)
if(TARGET orv_job_tool_acts_tests)
  target_compile_definitions(orv_job_tool_acts_tests PRIVATE ORVJOBS_TOOL="$<TARGET_FILE:orvjobs>")
  add_dependencies(orv_job_tool_acts_tests orvjobs)
endif()
