# Code that exists once per operating system lives in a subfolder of its
# component named after the platform: src/<name>/posix/ on Linux,
# src/<name>/windows/ on Windows. The build picks the folder; the component's
# headers stay the same on both.
if(WIN32)
  set(STEWARD_PLATFORM_DIR windows)
else()
  set(STEWARD_PLATFORM_DIR posix)
endif()

# steward_component(<name> FLOOR <n> [USES <components...>] [PUBLIC <targets...>] [PRIVATE <targets...>])
# One row of the floor table (CMakeLists.txt). Builds src/<name>/*.cpp and
# src/<name>/<platform>/*.cpp (without *_test.cpp and the fuzz targets
# *_fuzz.cpp, see Fuzz.cmake) into the static library steward_<name>, linked
# publicly with the components it USES and the PUBLIC targets, privately with
# the PRIVATE ones; and the *_test.cpp files of the same folders into the test
# program <name>_tests, registered with CTest. Files are globbed so that a new
# source file needs no edit here. A component used must have a row on a lower
# floor.
function(steward_component name)
  cmake_parse_arguments(ARG "" "FLOOR" "USES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT DEFINED ARG_FLOOR)
    message(FATAL_ERROR "steward_component(${name}): no FLOOR")
  endif()
  set(uses_targets)
  foreach(use ${ARG_USES})
    get_property(use_floor GLOBAL PROPERTY STEWARD_FLOOR_${use})
    if(use_floor STREQUAL "" OR NOT use_floor LESS ARG_FLOOR)
      message(FATAL_ERROR "steward_component(${name}): ${use} is not a component on a floor below ${ARG_FLOOR}")
    endif()
    list(APPEND uses_targets steward_${use})
  endforeach()
  set_property(GLOBAL PROPERTY STEWARD_FLOOR_${name} ${ARG_FLOOR})
  string(REPLACE ";" "," uses_text "${ARG_USES}")
  string(REPLACE ";" "," public_text "${ARG_PUBLIC}")
  string(REPLACE ";" "," private_text "${ARG_PRIVATE}")
  set_property(GLOBAL APPEND PROPERTY STEWARD_FLOOR_ROWS
               "${name}|${ARG_FLOOR}|${uses_text}|${public_text}|${private_text}|src/${name}||steward_${name}")
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp
                                      ${PROJECT_SOURCE_DIR}/src/${name}/${STEWARD_PLATFORM_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  # A program's main.cpp belongs to the program, not to the library.
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*_test.cpp
                                    ${PROJECT_SOURCE_DIR}/src/${name}/${STEWARD_PLATFORM_DIR}/*_test.cpp)
  # Test files that need what only Linux offers (cmake/WindowsDependencies.cmake).
  if(STEWARD_SKIP_TEST_SOURCES)
    list(FILTER tests EXCLUDE REGEX "${STEWARD_SKIP_TEST_SOURCES}")
  endif()
  add_library(steward_${name} STATIC ${sources})
  target_include_directories(steward_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(steward_${name} PUBLIC ${uses_targets} ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  if(tests AND STEWARD_BUILD_TESTS)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE steward_${name} steward_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${name}_tests COMMAND ${name}_tests WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${name}_tests PROPERTIES ENVIRONMENT "STEWARD_BUILD_DIR=${PROJECT_BINARY_DIR};STEWARD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# steward_program(<name> FLOOR <n> DIR <folder> TARGETS <targets...> [USES <components...>]
#                 [HEADERS <headers...>] [PRIVATE <targets...>])
# A row of the floor table for a program outside src/ (tools/): the folder its
# files are in, the targets its own CMakeLists.txt makes of them (libraries and
# programs; built there, not here), the components it uses (each on a lower
# floor), single headers of a component it may include without using the
# component (HEADERS), and the outside libraries and other targets it links.
function(steward_program name)
  cmake_parse_arguments(ARG "" "FLOOR;DIR" "TARGETS;USES;HEADERS;PRIVATE" ${ARGN})
  if(NOT DEFINED ARG_FLOOR OR NOT DEFINED ARG_DIR OR NOT ARG_TARGETS)
    message(FATAL_ERROR "steward_program(${name}): FLOOR, DIR and TARGETS are needed")
  endif()
  foreach(use ${ARG_USES})
    get_property(use_floor GLOBAL PROPERTY STEWARD_FLOOR_${use})
    if(use_floor STREQUAL "" OR NOT use_floor LESS ARG_FLOOR)
      message(FATAL_ERROR "steward_program(${name}): ${use} is not a component on a floor below ${ARG_FLOOR}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY STEWARD_FLOOR_${name} ${ARG_FLOOR})
  string(REPLACE ";" "," uses_text "${ARG_USES}")
  string(REPLACE ";" "," private_text "${ARG_PRIVATE}")
  string(REPLACE ";" "," headers_text "${ARG_HEADERS}")
  string(REPLACE ";" "," targets_text "${ARG_TARGETS}")
  set_property(GLOBAL APPEND PROPERTY STEWARD_FLOOR_ROWS
               "${name}|${ARG_FLOOR}|${uses_text}||${private_text}|${ARG_DIR}|${headers_text}|${targets_text}")
endfunction()

# steward_write_floors(): after the last row. Writes <build>/floors.txt for
# scripts/check-floors, one line per row:
#   name|floor|uses|public|private|folder|headers|targets|what the targets link
# (lists comma-separated; the last as the build made it, so that a link added
# anywhere else in the build is seen). The targets may be defined after it.
function(steward_write_floors)
  get_property(rows GLOBAL PROPERTY STEWARD_FLOOR_ROWS)
  set(text "")
  foreach(row ${rows})
    string(REGEX MATCH "[^|]*$" targets_text "${row}")
    string(REPLACE "," ";" targets "${targets_text}")
    set(links "")
    foreach(target ${targets})
      if(links)
        string(APPEND links "$<COMMA>")
      endif()
      string(APPEND links "$<JOIN:$<TARGET_PROPERTY:${target},LINK_LIBRARIES>,$<COMMA>>")
    endforeach()
    string(APPEND text "${row}|${links}\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/floors.txt CONTENT "${text}")
endfunction()
