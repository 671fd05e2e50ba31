# Windows: version information, icon and application manifest (UTF-8 active
# code page, long paths, Windows 10/11) in each program, made by windres from
# program.rc.in; the programs are linked without symbols (-s).
string(REPLACE "." "," _steward_rc_commas "${STEWARD_PACKAGE_VERSION}.0")
set(STEWARD_RC_VERSION_COMMAS ${_steward_rc_commas})
set(STEWARD_RC_VERSION4 "${STEWARD_PACKAGE_VERSION}.0")
string(SUBSTRING "${STEWARD_BUILD_VERSION}" 0 12 STEWARD_RC_REVISION)
set(STEWARD_RC_ICON ${CMAKE_CURRENT_LIST_DIR}/quork.ico)
set(quork-steward_description "Quork Steward, the local background service of the team administration")
set(quork-admin_description "quork-admin, the command line of Quork Steward")
foreach(program quork-steward quork-admin)
  set(STEWARD_RC_NAME ${program})
  set(STEWARD_RC_DESCRIPTION ${${program}_description})
  set(STEWARD_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${program}.manifest)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/app.manifest.in ${STEWARD_RC_MANIFEST} @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/program.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${program}.rc @ONLY)
  target_sources(${program} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${program}.rc)
  target_link_options(${program} PRIVATE -s)
endforeach()
