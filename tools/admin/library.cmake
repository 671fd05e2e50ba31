# quork-admin's commands: one source file per area of commands
# (<area>_commands.cpp) plus the frame, and the code of the platform (posix/ or
# windows/), as a library that the program and its unit tests (*_test.cpp)
# share. Included by the top-level CMakeLists.txt before the components (see
# there).
file(GLOB admin_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/admin/*.cpp
                                          ${PROJECT_SOURCE_DIR}/tools/admin/${STEWARD_PLATFORM_DIR}/*.cpp)
list(FILTER admin_sources EXCLUDE REGEX "/(main|ui_client|[a-z_]*_test)\\.cpp$")
add_library(steward_admin STATIC ${admin_sources})
target_link_libraries(steward_admin PUBLIC steward_uiclient steward_archive)
