# Signing the maker's programs into the build's signature store, as the
# release build signs them with the maker's certificate.

# The maker's team identifier: ten of [A-Z0-9].
set(ORV_MAKER_TEAM "VRDN5W2K7Q" CACHE STRING "The maker's signing team (ten of A-Z, 0-9)")
if(NOT ORV_MAKER_TEAM MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
  message(FATAL_ERROR "ORV_MAKER_TEAM must be ten of [A-Z0-9], not '${ORV_MAKER_TEAM}'")
endif()
# Outside every simulated Mac, so that no process inside one can sign.
set(ORV_SIGNATURE_STORE ${CMAKE_BINARY_DIR}/signatures)

# orv_sign_program(<target> IDENTIFIER <id>)
# Signs the program with the maker's team each time it is linked.
function(orv_sign_program target)
  cmake_parse_arguments(S "" "IDENTIFIER" "" ${ARGN})
  if(NOT S_IDENTIFIER)
    message(FATAL_ERROR "orv_sign_program(${target}) needs an IDENTIFIER")
  endif()
  add_dependencies(${target} sim_codesign)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env SIMMAC_SIGNATURES=${ORV_SIGNATURE_STORE}
            $<TARGET_FILE:sim_codesign> sign --team ${ORV_MAKER_TEAM}
            --identifier ${S_IDENTIFIER} $<TARGET_FILE_NAME:${target}>
    # The program by its name in its own folder: its full path would make
    # the target depend on itself.
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Signing ${target} as ${S_IDENTIFIER} (team ${ORV_MAKER_TEAM})"
    VERBATIM)
endfunction()
