# Every dependency comes from a Debian package (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
# BlueZ's libbluetooth: address conversion (str2ba) and, later, HCI and SDP.
pkg_check_modules(BLUEZ REQUIRED IMPORTED_TARGET bluez)

# Standalone Asio is header-only. Every translation unit must see it alike: WebSocket++ needs the
# names ASIO_NO_DEPRECATED hides, and with the switch set in some units and not in others the
# linker keeps one of two different inline handler-allocation hooks for all of them (an unoptimised
# build then constructed handlers at a null address).
add_library(qw_asio INTERFACE)
target_compile_definitions(qw_asio INTERFACE ASIO_STANDALONE)
target_link_libraries(qw_asio INTERFACE Threads::Threads)

# The lock-free queue of the event broker is header-only.
add_library(qw_concurrentqueue INTERFACE)
target_include_directories(qw_concurrentqueue SYSTEM INTERFACE /usr/include/concurrentqueue)

if(QW_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # Reference generators for the wake-word engine's runtime tests (libgsl-dev).
  find_package(GSL REQUIRED)
endif()
if(QW_BUILD_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    set(QW_BUILD_BENCH OFF)
  endif()
endif()
