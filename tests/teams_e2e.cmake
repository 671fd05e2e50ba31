# Team and member endpoints, seats, subscription, names and the audit log end
# to end: the real service against the real simulator, through the signed and
# encrypted channel and through quork-admin; the streamed calls next to a real
# proxy.
add_executable(teams_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/e2e/teams_e2e_test.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/e2e/teams_proxy_e2e_test.cpp)
target_link_libraries(teams_e2e_tests PRIVATE steward_uiclient steward_testsupport
                                              GTest::gtest GTest::gmock GTest::gtest_main)
add_dependencies(teams_e2e_tests quork-steward quork-admin quork-backend-sim)
add_test(NAME teams_e2e_tests COMMAND teams_e2e_tests WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(teams_e2e_tests PROPERTIES
  ENVIRONMENT "STEWARD_BUILD_DIR=${PROJECT_BINARY_DIR};STEWARD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
