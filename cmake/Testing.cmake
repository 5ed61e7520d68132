include(GoogleTest)

# brivon_add_test_suite(NAME <name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable; each test case becomes its own ctest entry.
function(brivon_add_test_suite)
    cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    brivon_target_defaults(${ARG_NAME})
    # Test code is compiled without optimisation: it builds much faster, and the code under test
    # keeps the build's own flags (the sanitizer build runs the same tests at -O1).
    target_compile_options(${ARG_NAME} PRIVATE -O0)
    target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${ARG_NAME}
        DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "BRIVON_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
