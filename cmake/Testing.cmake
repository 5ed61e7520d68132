include(GoogleTest)

# Test suites are unity builds: their sources share the same heavy instantiations (the protocol's
# message variants, Asio's coroutine machinery, GoogleTest), which a batch compiles once instead of
# once per file. Sources of one suite must then not clash in their anonymous namespaces; a suite
# whose files do passes NO_UNITY. BRIVON_UNITY_BUILD=OFF turns it off everywhere.
option(BRIVON_UNITY_BUILD "Compile the test suites as unity builds" ON)
set(BRIVON_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch of a test suite")

# brivon_add_test_suite(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [NO_UNITY])
# One GoogleTest executable; each test case becomes its own ctest entry.
function(brivon_add_test_suite)
    cmake_parse_arguments(ARG "NO_UNITY" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    brivon_target_defaults(${ARG_NAME})
    # Test code is compiled with little optimisation, and the code under test keeps the build's own
    # flags (the sanitizer build runs the same tests at -O1). GCC builds it faster at -Og than at
    # -O0, which emits every instantiated inline function; clang is fastest at -O0.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${ARG_NAME} PRIVATE -Og)
    else()
        target_compile_options(${ARG_NAME} PRIVATE -O0)
    endif()
    if(BRIVON_UNITY_BUILD AND NOT ARG_NO_UNITY)
        set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON
                                                     UNITY_BUILD_BATCH_SIZE ${BRIVON_UNITY_BATCH_SIZE})
    endif()
    target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${ARG_NAME}
        DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "BRIVON_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
