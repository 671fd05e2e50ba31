# Code that exists once per operating system lives in a subfolder of its
# component named after the platform: src/<name>/posix/ on Linux,
# src/<name>/windows/ on Windows. The build picks the folder; the component's
# headers stay the same on both.
if(WIN32)
  set(STEWARD_PLATFORM_DIR windows)
else()
  set(STEWARD_PLATFORM_DIR posix)
endif()

# steward_component(<name> DEPS <targets...>)
# Builds src/<name>/*.cpp and src/<name>/<platform>/*.cpp (without *_test.cpp
# and the fuzz targets *_fuzz.cpp, see Fuzz.cmake)
# into the static library steward_<name>, and the *_test.cpp files of the same
# folders into the test program <name>_tests, registered with CTest. Files are
# globbed so that a new source file needs no edit here.
function(steward_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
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
  if(sources)
    add_library(steward_${name} STATIC ${sources})
    target_include_directories(steward_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(steward_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(steward_${name} INTERFACE)
    target_include_directories(steward_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(steward_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(tests AND STEWARD_BUILD_TESTS)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE steward_${name} steward_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${name}_tests COMMAND ${name}_tests WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${name}_tests PROPERTIES ENVIRONMENT "STEWARD_BUILD_DIR=${PROJECT_BINARY_DIR};STEWARD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
