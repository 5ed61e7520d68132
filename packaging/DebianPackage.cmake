# The Debian package, made by cpack from the install rules (scripts/package runs it). Its run-time
# dependencies are computed by dpkg-shlibdeps from the programs and the library; its maintainer
# scripts enable the units and start them where systemd runs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brivon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remote access to this computer at its login window")
# Lines of the long description as the control file shows them, each under 80 characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Lets a paired client device reach this computer while it sits at its login"
    "window. The host service kestrand listens for QUIC connections, admits paired"
    "clients and runs the one client session. The login-window agent feradin"
    "captures the login screen, encodes it as H.264 or HEVC and injects the"
    "client's input."
    "The desktop application that provisions the host service and the client"
    "application are not part of this package.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(BRIVON_PACKAGE_MAINTAINER "Brivon maintainers <root@localhost>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BRIVON_PACKAGE_MAINTAINER})

# The package installs under the prefix the programs were built for: their peer checks and the units
# name those paths. The units' folder lies outside the prefix, so files are staged with DESTDIR.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The host service advertises itself to clients through the Avahi daemon, which no library
# dependency brings; it waits for the daemon, so without it the host is only reached by address.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS avahi-daemon)
# The protocol library ships inside the package; dpkg-shlibdeps finds it there (paths are relative
# to the staging folder) instead of asking which package provides it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS .${BRIVON_INSTALLED_LIBRARY_PATH})

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
