# Settings fixed when the program is built. They are compiled into one small
# translation unit (steward_build_settings) so that another setting relinks only
# that. The client secret and the DSN are never printed, here or at run time.
set(STEWARD_PRODUCTION_API_HOST "api.tavernix.quork.example" CACHE STRING "Host (with port, if any) of the production backend")
set(STEWARD_CLIENT_SECRET "DevelopmentPlaceholderSecret000000000000000" CACHE STRING "OAuth client secret (43 letters and digits)")
set(STEWARD_SENTRY_DSN "" CACHE STRING "Error-report DSN; empty drops reports")
set(STEWARD_STALL_SECONDS 30 CACHE STRING "Seconds a backend answer may send nothing before its call fails")

if(NOT DEFINED CACHE{STEWARD_BUILD_VERSION})
  execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _rev MATCHES "^[0-9a-f]+$")
    set(_rev "0000000000000000000000000000000000000000")
  endif()
  set(STEWARD_BUILD_VERSION "${_rev}" CACHE STRING "Revision the build was made from")
endif()
if(NOT DEFINED CACHE{STEWARD_BUILD_DATE})
  string(TIMESTAMP _date "%Y-%m-%d_%I:%M:%S")
  string(TIMESTAMP _hour "%H")
  if(_hour LESS 12)
    set(_date "${_date}AM")
  else()
    set(_date "${_date}PM")
  endif()
  set(STEWARD_BUILD_DATE "${_date}" CACHE STRING "Date of the build, YYYY-MM-DD_hh:mm:ssAM/PM")
endif()

string(LENGTH "${STEWARD_CLIENT_SECRET}" _secret_len)
if(NOT STEWARD_CLIENT_SECRET MATCHES "^[A-Za-z0-9]+$" OR NOT _secret_len EQUAL 43)
  message(FATAL_ERROR "STEWARD_CLIENT_SECRET must be 43 letters and digits")
endif()

# steward_settings_library(<target> HOST <host> SECRET <secret> DSN <dsn> [STALL <seconds>])
# Makes a build-settings library; tests link one with their own values.
function(steward_settings_library target)
  cmake_parse_arguments(ARG "" "HOST;SECRET;DSN;STALL" "" ${ARGN})
  if(NOT ARG_STALL)
    set(ARG_STALL ${STEWARD_STALL_SECONDS})
  endif()
  set(SETTING_STALL_SECONDS "${ARG_STALL}")
  set(SETTING_PRODUCTION_API_HOST "${ARG_HOST}")
  set(SETTING_CLIENT_SECRET "${ARG_SECRET}")
  set(SETTING_SENTRY_DSN "${ARG_DSN}")
  set(SETTING_BUILD_VERSION "${STEWARD_BUILD_VERSION}")
  set(SETTING_BUILD_DATE "${STEWARD_BUILD_DATE}")
  configure_file(${PROJECT_SOURCE_DIR}/src/app/build_settings.cpp.in
                 ${PROJECT_BINARY_DIR}/generated/${target}.cpp @ONLY)
  add_library(${target} STATIC ${PROJECT_BINARY_DIR}/generated/${target}.cpp)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # A few string constants: loading a precompiled header would take ten times as long.
  set_source_files_properties(${PROJECT_BINARY_DIR}/generated/${target}.cpp PROPERTIES
                              SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
