include(GoogleTest)

# Test suites are unity builds (see ProjectOptions.cmake); a suite whose files clash in their
# anonymous namespaces passes NO_UNITY.
set(BRIVON_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch of a test suite")

# Test code is compiled with little optimisation, and the code under test keeps the build's own
# flags (the sanitizer build runs the same tests at -O1). GCC builds it faster at -Og than at -O0,
# which emits every instantiated inline function; clang is fastest at -O0.
function(brivon_test_compile_options target)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Og)
    else()
        target_compile_options(${target} PRIVATE -O0)
    endif()
endfunction()

# With clang the test suites share one precompiled header of the outside headers nearly all of them
# include (GoogleTest, Asio's coroutine core, the standard containers), built once for all of them
# (see brivon_precompile_headers). A suite that declares precompiled headers of its own keeps them.
# The header is built with the flags of the suites that reuse it (one built with other flags or
# macros would be refused), so it belongs to an executable configured as they are.
set(BRIVON_TEST_PRECOMPILED_HEADERS
    <gtest/gtest.h>
    <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
    <asio/io_context.hpp> <asio/post.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>
    <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <set> <span> <string>
    <string_view> <variant> <vector>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/brivon_test_pch.cpp CONTENT "int main() { return 0; }\n")
    add_executable(brivon_test_pch ${CMAKE_BINARY_DIR}/brivon_test_pch.cpp)
    brivon_target_defaults(brivon_test_pch)
    brivon_test_compile_options(brivon_test_pch)
    target_link_libraries(brivon_test_pch PRIVATE brivon_asio GTest::gtest)
    brivon_precompile_headers(brivon_test_pch PRIVATE ${BRIVON_TEST_PRECOMPILED_HEADERS})

    function(brivon_share_test_pch)
        get_property(suites GLOBAL PROPERTY BRIVON_TEST_SUITES)
        foreach(suite IN LISTS suites)
            get_target_property(own ${suite} PRECOMPILE_HEADERS)
            if(NOT own)
                target_precompile_headers(${suite} REUSE_FROM brivon_test_pch)
            endif()
        endforeach()
    endfunction()
    # Once every suite is declared, so that a suite's own precompiled headers are known.
    cmake_language(DEFER CALL brivon_share_test_pch)
endif()

# brivon_add_test_suite(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                       [RESOURCE_LOCK <resource>] [PROCESSORS <count>] [NO_UNITY])
# One GoogleTest executable; each test case becomes its own ctest entry. Cases of suites that name
# the same RESOURCE_LOCK never run at the same time; a case counts as PROCESSORS of ctest's jobs
# (all of them when it asks for more).
function(brivon_add_test_suite)
    cmake_parse_arguments(ARG "NO_UNITY" "NAME;RESOURCE_LOCK;PROCESSORS" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    brivon_target_defaults(${ARG_NAME})
    brivon_test_compile_options(${ARG_NAME})
    set_property(GLOBAL APPEND PROPERTY BRIVON_TEST_SUITES ${ARG_NAME})
    if(BRIVON_UNITY_BUILD AND NOT ARG_NO_UNITY)
        set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON
                                                     UNITY_BUILD_BATCH_SIZE ${BRIVON_UNITY_BATCH_SIZE})
    endif()
    target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
    # Asio's configuration macros come with it, and they must match the shared precompiled header's.
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} brivon_asio GTest::gtest GTest::gmock GTest::gtest_main)
    set(ARG_SCHEDULING_PROPERTIES)
    if(ARG_RESOURCE_LOCK)
        list(APPEND ARG_SCHEDULING_PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    if(ARG_PROCESSORS)
        list(APPEND ARG_SCHEDULING_PROPERTIES PROCESSORS ${ARG_PROCESSORS})
    endif()
    gtest_discover_tests(${ARG_NAME}
        DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "BRIVON_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
                   ${ARG_SCHEDULING_PROPERTIES})
endfunction()
