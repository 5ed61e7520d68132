# Where `cmake --install` and the Debian package put the programs. The peer check compares every
# connecting program with these paths and the units start the programs from them, so all of them
# follow from CMAKE_INSTALL_PREFIX (the project's presets and the package use /usr).
include(GNUInstallDirs)

set(BRIVON_INSTALL_AGENT_DIR ${CMAKE_INSTALL_LIBEXECDIR}/brivon)
# The protocol library is private to the two programs: it goes into a folder of its own, which they
# find through their run path, instead of the shared library folder and its name and version rules.
set(BRIVON_INSTALL_LIBRARY_DIR ${CMAKE_INSTALL_LIBDIR}/brivon)

set(BRIVON_INSTALLED_HOST_DAEMON_PATH ${CMAKE_INSTALL_FULL_SBINDIR}/kestrand)
set(BRIVON_INSTALLED_AGENT_PATH ${CMAKE_INSTALL_FULL_LIBEXECDIR}/brivon/feradin)
set(BRIVON_INSTALLED_LIBRARY_PATH ${CMAKE_INSTALL_FULL_LIBDIR}/brivon)

# `ninja install` and cpack install what is built instead of building every target first: the
# package needs only the programs and the library, not the tests and benchmarks. `cmake --install`
# never builds anything either way.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
