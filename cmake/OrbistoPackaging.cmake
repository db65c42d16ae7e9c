# Debian packages built from this tree: `cpack -G DEB` in the build folder makes
#   orbisto_<version>_<arch>.deb         the app, orbisto-track and orbisto-demo
#   orbisto-server_<version>_<arch>.deb  the server, its web console, the systemd unit and its system user
# with the library dependencies read from the programs themselves (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orbisto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Orbisto")
set(CPACK_PACKAGE_CONTACT "Orbisto developers <dev@orbisto.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL app server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_APP_PACKAGE_NAME orbisto)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION graphics)
# The UI font is read from its Debian path; the software renderer draws where no GPU driver is.
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "libegl-mesa0, libgl1-mesa-dri")
set(CPACK_COMPONENT_APP_DESCRIPTION "printed pictures brought to life in the camera view
The Orbisto app: a camera sees a printed marker, the recognition service names
it, and the content that belongs to it (a video, a 3D model or an animated
scenario) is shown anchored on the marker. Also orbisto-track, the tracker
alone for people preparing markers, and orbisto-demo, which makes demo
markers, clips and camera views.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME orbisto-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "postgresql, nginx")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/orbisto-server/postinst;${PROJECT_SOURCE_DIR}/packaging/orbisto-server/prerm")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "content, recognition and console server for Orbisto
Answers the Orbisto app: the content of each registered marker, its videos,
the start-up configuration and the recognition service. Operators register
markers with the orbisto-server command line or the web console at /admin/.
Runs as the orbisto-server service (user orbisto, data in /var/lib/orbisto).")

# What Debian asks of every package: its copyright and (a native package's) changelog, compressed.
set(packaging_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${packaging_changelog}
    COMMAND gzip -n -9 -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${packaging_changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(orbisto_packaging_changelog ALL DEPENDS ${packaging_changelog})
foreach(component app server)
    set(package orbisto)
    if(component STREQUAL "server")
        set(package orbisto-server)
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${packaging_changelog}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

include(CPack)
