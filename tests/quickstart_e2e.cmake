# The README's quick start against the demo set-up of `make run`.
add_executable(quickstart_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/e2e/quickstart_e2e_test.cpp)
target_link_libraries(quickstart_e2e_tests PRIVATE steward_testsupport GTest::gtest GTest::gtest_main)
add_dependencies(quickstart_e2e_tests quork-steward quork-admin quork-backend-sim)
add_test(NAME quickstart_e2e_tests COMMAND quickstart_e2e_tests WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(quickstart_e2e_tests PROPERTIES
  ENVIRONMENT "STEWARD_BUILD_DIR=${PROJECT_BINARY_DIR};STEWARD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
