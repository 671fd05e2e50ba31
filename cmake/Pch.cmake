# Precompiled headers. Nearly every translation unit reads the standard
# library, nlohmann/json, fmt and the backend's record and client headers, and
# the record headers are the costliest part of them (every record's field
# table is a tuple type the compiler builds when it reads the header). Two
# prebuilt headers are shared by all targets: one for the programs and
# libraries, one with GoogleTest and GoogleMock on top for the tests. The
# figures behind these choices are in docs/build.md.
#
# The headers are built with the same definitions the components see, so GCC
# accepts them everywhere (-Winvalid-pch would say otherwise). A target with
# different flags would still compile correctly, only without the speed-up.

set(STEWARD_PCH_HEADERS
  ${STEWARD_PCH_PRELUDE}  # cmake/WindowsDependencies.cmake
  <algorithm> <array> <atomic> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <sstream> <string> <string_view> <thread> <tuple> <unordered_map> <utility> <vector>
  <nlohmann/json.hpp> <fmt/format.h>
  "${PROJECT_SOURCE_DIR}/src/frame/json_instances.h"
  "${PROJECT_SOURCE_DIR}/src/frame/error.h"
  "${PROJECT_SOURCE_DIR}/src/frame/context.h"
  "${PROJECT_SOURCE_DIR}/src/backend/records.h"
  "${PROJECT_SOURCE_DIR}/src/backend/client.h")

set(STEWARD_PCH_USAGE PkgConfig::FMT nlohmann_json::nlohmann_json Backward::Backward PkgConfig::HTTPLIB
                      PkgConfig::CURL)

file(WRITE ${PROJECT_BINARY_DIR}/pch_anchor.cpp "// Anchors the precompiled headers.\n")

add_library(steward_pch OBJECT ${PROJECT_BINARY_DIR}/pch_anchor.cpp)
target_include_directories(steward_pch PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(steward_pch PRIVATE ${STEWARD_PCH_USAGE})
target_precompile_headers(steward_pch PRIVATE ${STEWARD_PCH_HEADERS})

# The test programs' own sources (not the components they test, which keep the
# build's optimisation) compile without optimisation: they are most of the
# build's work and GoogleTest's templates compile far faster at -O0, while the
# tests spend their time in the components and the service. The test header is
# built with the same flag, or GCC would not use it.
set(STEWARD_TEST_OPTIMIZE -O0 CACHE STRING "Optimisation of the test programs' own sources")
# Nor do they carry line tables, except server_tests, which checks the crash
# listing's files and lines of its own code, and the sanitizer build, whose reports name them.
# -DSTEWARD_TEST_DEBUG=-g1 keeps them for debugging a test.
set(STEWARD_TEST_DEBUG -g0 CACHE STRING "Debug information of the test programs' own sources")

if(STEWARD_BUILD_TESTS)
  add_library(steward_test_pch OBJECT ${PROJECT_BINARY_DIR}/pch_anchor.cpp)
  target_include_directories(steward_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(steward_test_pch PRIVATE ${STEWARD_PCH_USAGE} GTest::gtest GTest::gmock)
  target_precompile_headers(steward_test_pch PRIVATE ${STEWARD_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  target_compile_options(steward_test_pch PRIVATE ${STEWARD_TEST_OPTIMIZE})
endif()

# Gives every C++ target under `dir` one of the two headers: test programs
# (linked with GoogleTest) the test header, everything else the plain one.
function(steward_apply_pch dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR target MATCHES "^steward_(test_)?pch$")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    # What the headers need, also for a target that uses none of it itself:
    # the definitions the header was built with (without them GCC ignores it),
    # and in the cross build the only way to the headers. Their compile usage
    # only: what a target links is its own (the floor table in CMakeLists.txt).
    foreach(usage ${STEWARD_PCH_USAGE})
      target_include_directories(${target} SYSTEM PRIVATE $<TARGET_PROPERTY:${usage},INTERFACE_INCLUDE_DIRECTORIES>)
      target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${usage},INTERFACE_COMPILE_DEFINITIONS>)
      target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${usage},INTERFACE_COMPILE_OPTIONS>)
    endforeach()
    if(STEWARD_BUILD_TESTS AND (links MATCHES "GTest::" OR links MATCHES "steward_testsupport"))
      target_precompile_headers(${target} REUSE_FROM steward_test_pch)
      target_compile_options(${target} PRIVATE ${STEWARD_TEST_OPTIMIZE})
      if(NOT STEWARD_SANITIZE AND NOT target STREQUAL "server_tests")
        target_compile_options(${target} PRIVATE ${STEWARD_TEST_DEBUG})
      endif()
    else()
      target_precompile_headers(${target} REUSE_FROM steward_pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    steward_apply_pch(${subdir})
  endforeach()
endfunction()

# Defines the runtime's throw entry point with its own signature, which the
# standard headers declare differently.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/frame/posix/throw_trace.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
