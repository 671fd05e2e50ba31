# Fuzz targets. Each src/<component>/<name>_fuzz.cpp is one target: a
# libFuzzer entry point (LLVMFuzzerTestOneInput) that drives the code beside
# it and links that component's library. Its seed corpus is
# tests/fuzz/corpus/<name>/, its dictionary tests/fuzz/<name>.dict if there is
# one. docs/fuzzing.md says how they are run.
#
# Two ways to build them:
# - STEWARD_FUZZ=ON (clang 16 with libFuzzer, `make fuzz`): every target an
#   executable <name>_fuzz, the whole tree built with the fuzzer's coverage
#   instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer.
# - In every build with tests: all targets in one program, fuzz_regression,
#   with a small driver in place of the engine (tests/fuzz/replay_main.cpp),
#   and one CTest test per target that replays its corpus and a few seconds
#   of mutated inputs. The sanitizer build runs the same check under ASan and
#   UBSan.
option(STEWARD_FUZZ "Build the libFuzzer targets (needs clang 16 and libclang-rt-16-dev)" OFF)
set(STEWARD_FUZZ_REGRESSION_SECONDS 2 CACHE STRING "Seconds of mutated inputs per target in the regression check")

if(STEWARD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "STEWARD_FUZZ needs clang (CC=clang-16 CXX=clang++-16)")
  endif()
  # GCC 12's <expected> is hidden from clang 16 unless it sees C++20 concepts
  # announced at the level GCC's header asks for.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

file(GLOB STEWARD_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*/*_fuzz.cpp)

# steward_fuzz_targets(): called after the components exist.
function(steward_fuzz_targets)
  # The regression check is a pass of the Linux build.
  if(WIN32)
    return()
  endif()
  set(names)
  set(libraries)
  # The regression check's targets in one unit, each entry point under its own name.
  set(unity "// Made by cmake/Fuzz.cmake: the fuzz targets of the regression check in one unit.\n")
  foreach(source ${STEWARD_FUZZ_SOURCES})
    get_filename_component(stem ${source} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${stem})
    get_filename_component(dir ${source} DIRECTORY)
    get_filename_component(component ${dir} NAME)
    list(APPEND names ${name})
    list(APPEND libraries steward_${component})
    set(dict_arg)
    if(EXISTS ${PROJECT_SOURCE_DIR}/tests/fuzz/${name}.dict)
      set(dict_arg -dict=${PROJECT_SOURCE_DIR}/tests/fuzz/${name}.dict)
    endif()
    if(STEWARD_FUZZ)
      add_executable(${name}_fuzz ${source})
      target_include_directories(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz)
      target_link_libraries(${name}_fuzz PRIVATE steward_${component})
      target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
      list(APPEND fuzz_executables ${name}_fuzz)
    elseif(STEWARD_BUILD_TESTS)
      string(APPEND unity "#define LLVMFuzzerTestOneInput FuzzTarget_${name}\n#include \"${source}\"\n")
      string(APPEND unity "#undef LLVMFuzzerTestOneInput\n")
      add_test(NAME fuzz_${name}
               COMMAND fuzz_regression ${name} -seconds=${STEWARD_FUZZ_REGRESSION_SECONDS} ${dict_arg}
                       ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name}
               WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
    endif()
  endforeach()
  if(STEWARD_FUZZ)
    add_custom_target(fuzz-targets DEPENDS ${fuzz_executables})
    return()
  endif()
  if(NOT STEWARD_BUILD_TESTS)
    return()
  endif()

  set(header "// Made by cmake/Fuzz.cmake: the fuzz targets of the regression check.\n#pragma once\n")
  string(APPEND header "#include <cstddef>\n#include <cstdint>\n")
  set(table)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/fuzz/fuzz_targets.cpp CONTENT "${unity}")
  foreach(name ${names})
    string(APPEND header "extern \"C\" int FuzzTarget_${name}(const uint8_t* data, size_t size);\n")
    string(APPEND table "    {\"${name}\", FuzzTarget_${name}},\n")
  endforeach()
  string(APPEND header "namespace quork::fuzz {\nusing TargetFunction = int (*)(const uint8_t*, size_t);\n")
  string(APPEND header "struct Target {\n  const char* name;\n  TargetFunction function;\n};\n")
  string(APPEND header "inline constexpr Target kTargets[] = {\n${table}};\n}  // namespace quork::fuzz\n")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/fuzz/fuzz_targets.h CONTENT "${header}")

  list(REMOVE_DUPLICATES libraries)
  add_executable(fuzz_regression ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp
                                 ${PROJECT_BINARY_DIR}/generated/fuzz/fuzz_targets.cpp)
  set_target_properties(fuzz_regression PROPERTIES UNITY_BUILD OFF)
  target_include_directories(fuzz_regression PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz
                                                     ${PROJECT_BINARY_DIR}/generated/fuzz)
  # GoogleTest is not called, but makes this a test program for cmake/Pch.cmake: its own sources
  # compile as the tests' do (their header and optimisation), the code it drives as the build's.
  target_link_libraries(fuzz_regression PRIVATE ${libraries} GTest::gtest GTest::gmock)
endfunction()
