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

# The console bridge's systemd unit and its options file, installed but not
# enabled. Both paths depend on the prefix of the install (/usr for the
# package), so they are worked out when installing, not when configuring.
if(TARGET vexa-rtltcp-bridge AND UNIX AND NOT APPLE)
    set(VEXA_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
        "Where the systemd unit goes, relative to the install prefix")
    set(VEXA_BRIDGE_UNIT ${CMAKE_CURRENT_BINARY_DIR}/vexa-rtltcp-bridge.service)
    install(CODE "
        # /etc for the system's own prefix, <prefix>/etc elsewhere.
        if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
            set(vexa_etc /etc)
        else()
            set(vexa_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
        endif()
        set(VEXA_BRIDGE_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vexa-rtltcp-bridge\")
        set(VEXA_BRIDGE_OPTIONS_FILE \"\${vexa_etc}/default/vexa-rtltcp-bridge\")
        configure_file(\"${VEXA_PACKAGING_DIR}/vexa-rtltcp-bridge.service.in\"
            \"${VEXA_BRIDGE_UNIT}\" @ONLY)
        file(INSTALL DESTINATION \"\${vexa_etc}/default\" TYPE FILE
            RENAME vexa-rtltcp-bridge FILES \"${VEXA_PACKAGING_DIR}/vexa-rtltcp-bridge.default\")
    ")
    install(FILES ${VEXA_BRIDGE_UNIT} DESTINATION ${VEXA_SYSTEMD_UNIT_DIR})
    # dpkg keeps the administrator's edits of the options file on upgrade.
    set(VEXA_CONFFILES ${CMAKE_CURRENT_BINARY_DIR}/conffiles)
    file(WRITE ${VEXA_CONFFILES} "/etc/default/vexa-rtltcp-bridge\n")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VEXA_CONFFILES})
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
samples RTL-TCP clients expect (or resamples it to the rate each client
asks for), can share the stream among several clients, and retunes the
analyzer when the controlling client asks.")
if(TARGET vexa-simulator)
    string(APPEND CPACK_PACKAGE_DESCRIPTION "

The package also contains vexa-simulator, a stand-in analyzer for trying
the bridge out.")
endif()
if(TARGET vexa-rtltcp-bridge)
    string(APPEND CPACK_PACKAGE_DESCRIPTION "

vexa-rtltcp-bridge runs the same bridge without a window, for servers;
a systemd unit for it is included but not enabled.")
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
