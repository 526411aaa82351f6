# Install rules for desktop integration, and the Debian package that CPack
# builds from them (cpack -G DEB in a Release build directory).
include(GNUInstallDirs)

# The desktop entry, the icon and the metainfo share this id.
set(VEXA_APP_ID org.belmor.VexaRtlTcpConnector)
set(VEXA_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
set(VEXA_PACKAGE_NAME vexa-rtltcp-connector)
set(VEXA_PACKAGE_RELEASE 1)
set(VEXA_PACKAGE_VERSION ${PROJECT_VERSION}-${VEXA_PACKAGE_RELEASE})

# The one place that names the maintainer: the package's control file and
# its changelog take it from here.
set(VEXA_PACKAGE_MAINTAINER
    "RTL-TCP Connector for Belmor Vexa developers <vexa-rtltcp@belmor.example>"
    CACHE STRING "Maintainer of the Debian package (\"Name <address>\")")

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

# The console bridge's systemd units, one for a single analyzer and a
# template for one instance per analyzer, and the single unit's options
# file, installed but not enabled. Both paths depend on the prefix of the install (/usr for the
# package), so they are worked out when installing, not when configuring.
if(TARGET vexa-rtltcp-bridge AND UNIX AND NOT APPLE)
    set(VEXA_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
        "Where the systemd unit goes, relative to the install prefix")
    set(VEXA_BRIDGE_UNIT ${CMAKE_CURRENT_BINARY_DIR}/vexa-rtltcp-bridge.service)
    set(VEXA_BRIDGE_TEMPLATE_UNIT ${CMAKE_CURRENT_BINARY_DIR}/vexa-rtltcp-bridge@.service)
    install(CODE "
        # /etc for the system's own prefix, <prefix>/etc elsewhere.
        if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
            set(vexa_etc /etc)
        else()
            set(vexa_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
        endif()
        set(VEXA_BRIDGE_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vexa-rtltcp-bridge\")
        set(VEXA_BRIDGE_OPTIONS_FILE \"\${vexa_etc}/default/vexa-rtltcp-bridge\")
        set(VEXA_BRIDGE_INSTANCE_DIR \"\${vexa_etc}/vexa-rtltcp-bridge\")
        configure_file(\"${VEXA_PACKAGING_DIR}/vexa-rtltcp-bridge.service.in\"
            \"${VEXA_BRIDGE_UNIT}\" @ONLY)
        configure_file(\"${VEXA_PACKAGING_DIR}/vexa-rtltcp-bridge@.service.in\"
            \"${VEXA_BRIDGE_TEMPLATE_UNIT}\" @ONLY)
        file(INSTALL DESTINATION \"\${vexa_etc}/default\" TYPE FILE
            RENAME vexa-rtltcp-bridge FILES \"${VEXA_PACKAGING_DIR}/vexa-rtltcp-bridge.default\")
    ")
    install(FILES ${VEXA_BRIDGE_UNIT} ${VEXA_BRIDGE_TEMPLATE_UNIT}
            DESTINATION ${VEXA_SYSTEMD_UNIT_DIR})
    # dpkg keeps the administrator's edits of the options file on upgrade.
    set(VEXA_CONFFILES ${CMAKE_CURRENT_BINARY_DIR}/conffiles)
    file(WRITE ${VEXA_CONFFILES} "/etc/default/vexa-rtltcp-bridge\n")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VEXA_CONFFILES})
endif()

# Manual pages, the copyright file and the changelog, where Debian
# expects them; man pages and changelog compressed as lintian asks (-n: no
# name or time stamp, so the same sources give the same package).
if(UNIX AND NOT APPLE)
    find_program(VEXA_GZIP gzip)
    if(NOT VEXA_GZIP)
        message(FATAL_ERROR "gzip is needed to compress the manual pages")
    endif()
    set(VEXA_MAN_PAGES vexa-rtltcp-connector)
    if(TARGET vexa-rtltcp-bridge)
        list(APPEND VEXA_MAN_PAGES vexa-rtltcp-bridge)
    endif()
    if(TARGET vexa-simulator)
        list(APPEND VEXA_MAN_PAGES vexa-simulator)
    endif()
    set(VEXA_DOC_OUTPUTS)
    foreach(page IN LISTS VEXA_MAN_PAGES)
        set(man ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1)
        configure_file(${VEXA_PACKAGING_DIR}/man/${page}.1.in ${man} @ONLY)
        list(APPEND VEXA_DOC_OUTPUTS ${man}.gz)
    endforeach()

    # A new version needs its changelog entry before it can be packaged or
    # installed; building and testing go on without it.
    file(STRINGS ${VEXA_PACKAGING_DIR}/debian/changelog.in VEXA_CHANGELOG_TOP LIMIT_COUNT 1)
    string(FIND "${VEXA_CHANGELOG_TOP}" "${VEXA_PACKAGE_NAME} (${VEXA_PACKAGE_VERSION}) "
        VEXA_CHANGELOG_ENTRY_AT)
    if(NOT VEXA_CHANGELOG_ENTRY_AT EQUAL 0)
        set(VEXA_CHANGELOG_MISSING "packaging/debian/changelog.in does not start with an entry \
for ${VEXA_PACKAGE_VERSION}: add one")
        message(WARNING "${VEXA_CHANGELOG_MISSING}")
        install(CODE "message(FATAL_ERROR \"${VEXA_CHANGELOG_MISSING}\")")
    endif()
    set(VEXA_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian)
    configure_file(${VEXA_PACKAGING_DIR}/debian/changelog.in ${VEXA_CHANGELOG} @ONLY)
    list(APPEND VEXA_DOC_OUTPUTS ${VEXA_CHANGELOG}.gz)

    foreach(output IN LISTS VEXA_DOC_OUTPUTS)
        string(REGEX REPLACE "\\.gz$" "" input ${output})
        add_custom_command(OUTPUT ${output}
            COMMAND ${VEXA_GZIP} -n -9 -f -k ${input}
            DEPENDS ${input}
            VERBATIM)
    endforeach()
    add_custom_target(vexa-package-docs ALL DEPENDS ${VEXA_DOC_OUTPUTS})

    foreach(page IN LISTS VEXA_MAN_PAGES)
        install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz
                DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endforeach()
    set(VEXA_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VEXA_PACKAGE_NAME})
    install(FILES ${VEXA_PACKAGING_DIR}/debian/copyright ${VEXA_CHANGELOG}.gz
            DESTINATION ${VEXA_DOC_DIR})
    install(FILES ${VEXA_PACKAGING_DIR}/debian/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME ${VEXA_PACKAGE_NAME})
endif()

set(CPACK_PACKAGE_NAME ${VEXA_PACKAGE_NAME})
set(CPACK_PACKAGE_CONTACT "${VEXA_PACKAGE_MAINTAINER}")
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
if(TARGET vexaSupport)
    string(APPEND CPACK_PACKAGE_DESCRIPTION "

A SoapySDR driver module (driver=vexa) opens the analyzer directly from
every program that uses SoapySDR (GNU Radio, gqrx, SDR++, CubicSDR,
SDRangel, SoapyRemote), with its full 16-bit samples.")
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VEXA_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends is derived from the libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
