# Archive export end to end: the real service against the real simulator,
# through the signed and encrypted channel (transcripts, attachments, rollback,
# permission tokens).
add_executable(archive_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/e2e/archive_e2e_test.cpp)
target_link_libraries(archive_e2e_tests PRIVATE steward_uiclient steward_crypto steward_testsupport
                                                GTest::gtest GTest::gmock GTest::gtest_main)
add_dependencies(archive_e2e_tests quork-steward quork-admin quork-backend-sim)
add_test(NAME archive_e2e_tests COMMAND archive_e2e_tests WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(archive_e2e_tests PROPERTIES
  ENVIRONMENT "STEWARD_BUILD_DIR=${PROJECT_BINARY_DIR};STEWARD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
