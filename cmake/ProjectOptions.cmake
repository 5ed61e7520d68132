# Compiler settings shared by every target the project builds from its own sources.

# Libraries and test suites are unity builds: the sources of one target share the same heavy
# instantiations (Asio's coroutine machinery, the protocol's message variants, GoogleTest), which a
# batch parses, instantiates and optimises once instead of once per file; that is most of the
# build's time. Sources of one target must then not clash in their anonymous namespaces; a source
# that does sets SKIP_UNITY_BUILD_INCLUSION in its folder. BRIVON_UNITY_BUILD=OFF turns it off
# everywhere.
option(BRIVON_UNITY_BUILD "Compile libraries and test suites as unity builds" ON)
set(BRIVON_LIBRARY_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch of a library")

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
    get_target_property(type ${target} TYPE)
    # In the fuzz build the libraries carry coverage feedback too, or libFuzzer would only see
    # the few lines of each target's own file and explore the library blind.
    if(BRIVON_FUZZ)
        if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "SHARED_LIBRARY")
            target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
        endif()
    endif()
    if(BRIVON_UNITY_BUILD AND type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
        get_target_property(sources ${target} SOURCES)
        list(LENGTH sources source_count)
        if(source_count GREATER 1)
            set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                                       UNITY_BUILD_BATCH_SIZE ${BRIVON_LIBRARY_UNITY_BATCH_SIZE})
            brivon_unity_warnings(${target})
        endif()
    endif()
endfunction()

# Precompiled headers pay off with clang, which loads them cheaply and keeps the templates it
# instantiated for them: the protocol library's sources compile a quarter faster with theirs and a
# test suite's a tenth. GCC's are large (over 100 MB) and made the same sources no faster, many of
# them slower, so GCC builds without them (and so also checks that every source includes what it
# uses).
function(brivon_precompile_headers target)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_precompile_headers(${target} ${ARGN})
    endif()
endfunction()

# GCC warns of a type with internal linkage used in another type's member (a coroutine's frame
# holding a local of an anonymous-namespace type, say) unless that type is defined in the main
# file. In a unity build the sources are included files, so every such use is reported although
# nothing is shared with another unit; the warning stays on wherever the sources compile on their
# own (BRIVON_UNITY_BUILD=OFF, and clang has no such warning).
function(brivon_unity_warnings target)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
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

# LLVM's linker (Debian's lld) links the sanitizer build's large test programs several times faster
# than the default one; where it is missing, the default linker does the same job.
option(BRIVON_USE_LLD "Link with lld where the compiler can use it" ON)
if(BRIVON_USE_LLD)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=lld BRIVON_LINKER_LLD)
    if(BRIVON_LINKER_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endif()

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
