# patchrunner: the program and its tests.
add_library(platform_patchrunner STATIC ${CMAKE_CURRENT_LIST_DIR}/patch_runner.cpp)
target_include_directories(platform_patchrunner PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(platform_patchrunner PUBLIC platform_security platform_simmac)

# Copied into every application bundle's Resources; signed with the
# maker's team, whose signatures it takes packages from.
add_executable(PatchRunner ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(PatchRunner PRIVATE platform_patchrunner)
orv_sign_program(PatchRunner IDENTIFIER com.veridan-software.patchrunner)

