# The libraries of the Windows build: static, from the prefix that
# scripts/build-windows-deps fills (STEWARD_WINDOWS_DEPS, see
# cmake/WindowsToolchain.cmake). The imported targets carry the names the
# Linux build gets from its packages, so the component lists stay the same.
if(NOT STEWARD_WINDOWS_DEPS OR NOT EXISTS "${STEWARD_WINDOWS_DEPS}/lib/libsodium.a")
  message(FATAL_ERROR "STEWARD_WINDOWS_DEPS must name the prefix of scripts/build-windows-deps")
endif()
set(_deps "${STEWARD_WINDOWS_DEPS}")

find_package(Threads REQUIRED)

# Static libraries, the whole program without DLLs beyond the system's.
add_link_options(-static)
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# No debug information: a Windows system's symbol handler reads no DWARF, and
# Wine's (8.0) copies every name into a buffer of 2000 bytes without checking
# the length, so the template names of nlohmann::ordered_json (3600
# characters) overran it and crashed the first stack listing. The code GCC
# generates does not depend on -g: a build of the same sources with -g1 maps
# an address of a listing to its function and line (addr2line).
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -DNDEBUG")

# The test programs' own sources at -O1, not -O0 (cmake/Pch.cmake): at -O0
# GCC 12 emits C++23's inline std::type_info::operator== out of line, and
# that copy clashes with the one in mingw-w64's static libstdc++ when the
# linker takes that in ("multiple definition"). -O1 inlines it.
set(STEWARD_TEST_OPTIMIZE -O1)

# The system headers first, with the macros that clash with our names undone.
set(STEWARD_PCH_PRELUDE "${PROJECT_SOURCE_DIR}/src/frame/windows/prelude.h")

# A library of the prefix as an imported static library (so that CMake orders
# the link line by the dependencies: curl before ssl before crypto), or a
# header-only one as an interface.
function(_steward_static_target name)
  cmake_parse_arguments(ARG "" "LIB" "DEFINES;LINK" ${ARGN})
  if(ARG_LIB)
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${_deps}/lib/${ARG_LIB}")
  else()
    add_library(${name} INTERFACE IMPORTED GLOBAL)
  endif()
  set_target_properties(${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
endfunction()

_steward_static_target(OpenSSL::Crypto LIB libcrypto.a LINK "ws2_32;crypt32;bcrypt;advapi32;user32")
_steward_static_target(OpenSSL::SSL LIB libssl.a LINK OpenSSL::Crypto)
_steward_static_target(PkgConfig::SODIUM LIB libsodium.a DEFINES SODIUM_STATIC LINK advapi32)
_steward_static_target(PkgConfig::CURL LIB libcurl.a DEFINES CURL_STATICLIB
                       LINK "OpenSSL::SSL;OpenSSL::Crypto;ws2_32;crypt32;bcrypt;wldap32")
_steward_static_target(PkgConfig::HTTPLIB DEFINES CPPHTTPLIB_OPENSSL_SUPPORT LINK "OpenSSL::SSL;ws2_32;crypt32")
_steward_static_target(PkgConfig::PUGIXML LIB libpugixml.a)
_steward_static_target(PkgConfig::FMT LIB libfmt.a)
_steward_static_target(nlohmann_json::nlohmann_json)
_steward_static_target(msgpackc-cxx DEFINES MSGPACK_NO_BOOST)
# Lower-casing takes the system's Unicode tables (src/frame/windows/unicode.cpp).
_steward_static_target(PkgConfig::ICU)
# Version-1 UUIDs come from the RPC runtime (UuidCreateSequential).
_steward_static_target(PkgConfig::UUID LINK rpcrt4)
# quork-admin's --jq; built without oniguruma (no regular expressions), shlwapi for its paths.
_steward_static_target(Jq::Jq LIB libjq.a LINK shlwapi)
# Stack listings: the system's stack walker and symbol handler.
_steward_static_target(Backward::Backward LINK dbghelp)

if(STEWARD_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG PATHS "${_deps}/lib/cmake/GTest" NO_DEFAULT_PATH)
endif()
# Test files that need Linux: real proxies and processes started by the test
# (transport, clients), descriptor tricks (logging), file modes (configuration
# files), file-size limits (attachments), the sha256sum program (integrity),
# ssh-keygen (signatures),
# and the Linux stand-ins of the platform layer.
set(STEWARD_SKIP_TEST_SOURCES
    "/(backend/(transport|api_client|client)_test|frame/log_test|app/report_test|config/provider_test|archive/(exporter|attachments|integrity)_test|crypto/sshsig_openssh_test)\\.cpp$")
# The benchmarks and the simulator stay Linux programs.
set(STEWARD_BUILD_BENCH OFF CACHE BOOL "" FORCE)

# System libraries every program links: sockets, credentials, data
# protection, known folders, console.
link_libraries(ws2_32 crypt32 bcrypt advapi32 shell32 ole32 uuid)
# The throw recorder wraps the runtime's throw entry point at link time (a
# static runtime cannot be interposed at run time).
add_link_options(-Wl,--wrap=__cxa_throw)
