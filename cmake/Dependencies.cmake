# Every outside library comes from Debian packages that scripts/setup installs.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
if(BRIVON_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
endif()

# Standalone Asio is header-only.
add_library(brivon_asio INTERFACE)
target_link_libraries(brivon_asio INTERFACE Threads::Threads)
target_compile_definitions(brivon_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(brivon_asio INTERFACE -fcoroutines)
endif()
