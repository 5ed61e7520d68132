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
target_compile_definitions(brivon_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
    # Asio picks aligned_alloc or operator new by a libstdc++ macro that is only defined once some
    # standard header came first, so two sources could disagree and free with the other's
    # deallocator (ASan: alloc-dealloc-mismatch). Fix the choice for every source.
    ASIO_HAS_STD_ALIGNED_ALLOC=1)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(brivon_asio INTERFACE -fcoroutines)
endif()
# Asio 1.22 recognises clang's C++20 coroutines only with libc++'s <experimental/coroutine>; with
# libstdc++ (as here) it has to be told, or every co_await fails to compile in the clang presets.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_definitions(brivon_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
    if(BRIVON_SANITIZE)
        # clang 14's UBSan function-type check adds prologue data that its coroutine lowering cannot
        # place ("Cannot represent a difference across sections"); everything else stays checked.
        target_compile_options(brivon_asio INTERFACE -fno-sanitize=function)
    endif()
endif()
