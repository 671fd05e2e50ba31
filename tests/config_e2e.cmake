# Configuration, outbound proxy and error reporting end to end. The service is
# also linked a second time with a loopback DSN, so that a receiver in the test
# can play the error-tracking service; nothing else differs from quork-steward.
steward_settings_library(steward_report_test_settings
  HOST "${STEWARD_PRODUCTION_API_HOST}" SECRET "${STEWARD_CLIENT_SECRET}"
  DSN "http://0123456789abcdef0123456789abcdef:fedcba9876543210fedcba9876543210@127.0.0.77:18523/42")
add_executable(quork-steward-report-test ${PROJECT_SOURCE_DIR}/src/app/main.cpp)
target_link_libraries(quork-steward-report-test PRIVATE steward_app steward_report_test_settings)
set_target_properties(quork-steward-report-test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

add_executable(config_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/e2e/config_e2e_test.cpp)
target_link_libraries(config_e2e_tests PRIVATE steward_uiclient steward_testsupport steward_build_settings
                                               GTest::gtest GTest::gtest_main)
add_dependencies(config_e2e_tests quork-steward quork-steward-report-test quork-backend-sim)
add_test(NAME config_e2e_tests COMMAND config_e2e_tests WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(config_e2e_tests PROPERTIES
  ENVIRONMENT "STEWARD_BUILD_DIR=${PROJECT_BINARY_DIR};STEWARD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
