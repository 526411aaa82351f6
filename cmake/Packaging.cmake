# Install rules for desktop integration, and the Debian package that CPack
# builds from them (cpack -G DEB in a Release build directory).
include(GNUInstallDirs)

# The desktop entry, the icon and the metainfo share this id.
set(VEXA_APP_ID org.belmor.VexaRtlTcpConnector)
set(VEXA_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)

# The simulator lets users try the bridge and their SDR program without an
# analyzer, so it ships alongside the program.
if(TARGET vexa-simulator)
    install(TARGETS vexa-simulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(UNIX AND NOT APPLE)
    install(FILES ${VEXA_PACKAGING_DIR}/${VEXA_APP_ID}.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${VEXA_PACKAGING_DIR}/${VEXA_APP_ID}.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    install(FILES ${VEXA_PACKAGING_DIR}/${VEXA_APP_ID}.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

set(VEXA_PACKAGE_CONTACT "RTL-TCP Connector maintainers <maintainers@localhost>"
    CACHE STRING "Maintainer written into the Debian package")

set(CPACK_PACKAGE_NAME vexa-rtltcp-connector)
set(CPACK_PACKAGE_CONTACT "${VEXA_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Use a Belmor Vexa spectrum analyzer as an RTL-TCP receiver")
# Wrapped by hand: the Debian control file keeps the lines as written.
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop bridge that lets software-defined-radio programs which speak
the RTL-TCP protocol (gqrx, SDR++, GNU Radio's osmosdr source, rtl_433)
receive from a Belmor Vexa network spectrum analyzer. It drives the
analyzer over its control channel, converts its I/Q stream to the 8-bit
samples RTL-TCP clients expect, and retunes the analyzer when the client
asks.")
if(TARGET vexa-simulator)
    string(APPEND CPACK_PACKAGE_DESCRIPTION "

The package also contains vexa-simulator, a stand-in analyzer for trying
the bridge out.")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends is derived from the libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
