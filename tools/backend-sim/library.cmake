# The simulator's library: its state and HTTP side, which quork-backend-sim
# runs and tests can run inside their own process. Included by the top-level
# CMakeLists.txt before the components (see there).
file(GLOB sim_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/backend-sim/*.cpp)
list(FILTER sim_sources EXCLUDE REGEX "(_test|/main)\\.cpp$")
add_library(quork_backend_sim STATIC ${sim_sources})
target_include_directories(quork_backend_sim PUBLIC ${PROJECT_SOURCE_DIR}/tools/backend-sim)
# A developer tool whose time goes to the network and libsodium: -O1 (docs/build.md).
target_compile_options(quork_backend_sim PRIVATE -O1)
target_link_libraries(quork_backend_sim PUBLIC steward_frame steward_crypto PkgConfig::HTTPLIB PkgConfig::SODIUM
                      OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

