# Compiler settings shared by every target the project builds from its own sources.

# Flags applied to our own targets only (third-party headers come in as SYSTEM includes).
function(brivon_target_defaults target)
    set(warnings -Wall -Wextra)
    if(BRIVON_WARNINGS_AS_ERRORS)
        list(APPEND warnings -Werror)
    endif()
    target_compile_options(${target} PRIVATE ${warnings} -ffp-contract=off)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -fcoroutines)
    endif()
    target_compile_definitions(${target} PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED)
    # In the fuzz build the libraries carry coverage feedback too, or libFuzzer would only see
    # the few lines of each target's own file and explore the library blind.
    if(BRIVON_FUZZ)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "SHARED_LIBRARY")
            target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
        endif()
    endif()
endfunction()

if(BRIVON_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# Runs every add_subdirectory() for the folders below `dir` that carry their own CMakeLists.txt,
# so that a new layer or test folder joins the build without editing its parent.
function(brivon_add_child_directories dir)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(IS_DIRECTORY ${dir}/${child} AND EXISTS ${dir}/${child}/CMakeLists.txt)
            add_subdirectory(${dir}/${child})
        endif()
    endforeach()
endfunction()
