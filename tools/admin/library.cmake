# quork-admin's commands: one source file per area of commands
# (<area>_commands.cpp) plus the frame, and the code of the platform (posix/ or
# windows/), as a library that the program and its unit tests (*_test.cpp)
# share. Included by the top-level CMakeLists.txt before the components (see
# there).
file(GLOB admin_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/admin/*.cpp
                                          ${PROJECT_SOURCE_DIR}/tools/admin/console/*.cpp
                                          ${PROJECT_SOURCE_DIR}/tools/admin/${STEWARD_PLATFORM_DIR}/*.cpp)
list(FILTER admin_sources EXCLUDE REGEX "/(main|ui_client|[a-z_]*_test)\\.cpp$")

# The console's page files (tools/admin/console/web/), built into the program
# as a generated source (console/embed.cmake).
file(GLOB_RECURSE console_web_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/admin/console/web/*)
set(console_assets ${PROJECT_BINARY_DIR}/generated/console_assets.cpp)
add_custom_command(
  OUTPUT ${console_assets}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/tools/admin/console/web -DOUTPUT=${console_assets}
          -P ${PROJECT_SOURCE_DIR}/tools/admin/console/embed.cmake
  DEPENDS ${console_web_files} ${PROJECT_SOURCE_DIR}/tools/admin/console/embed.cmake
  COMMENT "Embedding the console's page files")
set_source_files_properties(${console_assets} PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)

add_library(steward_admin STATIC ${admin_sources} ${console_assets})
target_link_libraries(steward_admin PUBLIC steward_uiclient steward_archive Jq::Jq)
