# Team creation and key repair, member archiving and data-key restoration end
# to end: the real service against the real simulator, through the signed and
# encrypted channel and through quork-admin.
add_executable(teams_keys_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/e2e/teams_keys_e2e_test.cpp)
target_link_libraries(teams_keys_e2e_tests PRIVATE steward_uiclient steward_crypto steward_testsupport
                                                   GTest::gtest GTest::gmock GTest::gtest_main)
add_dependencies(teams_keys_e2e_tests quork-steward quork-admin quork-backend-sim)
add_test(NAME teams_keys_e2e_tests COMMAND teams_keys_e2e_tests WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(teams_keys_e2e_tests PROPERTIES
  ENVIRONMENT "STEWARD_BUILD_DIR=${PROJECT_BINARY_DIR};STEWARD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
