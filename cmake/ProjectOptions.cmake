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

# Every program and library we link is hardened as Debian builds its daemons: the stack protector,
# position-independent executables, and immediate binding with a read-only offset table (full
# RELRO). Lazy binding would also run the dynamic resolver on our threads' stacks the first time a
# library function is called, and the registers it saves there can hold what the caller had just
# copied (a client's shared secret), left behind in dead frames for as long as the process runs.
add_compile_options(-fstack-protector-strong)
add_link_options(-Wl,-z,relro,-z,now)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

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
