# What `cmake --install` puts where, and the Debian package CPack makes of it
# (scripts/package.sh). Configure with -DCMAKE_INSTALL_PREFIX=/usr for the package:
# the desktop entry and the menu launcher name the installed paths.
include(GNUInstallDirs)

set(PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(APP_ID ru.orvanta.Flasher)
set(ORVANTA_FLASHER ${CMAKE_INSTALL_FULL_BINDIR}/orvanta-flasher)
set(ORVANTA_LAUNCHER ${CMAKE_INSTALL_FULL_LIBEXECDIR}/orvanta-flasher/orvanta-flasher-desktop)

# Man pages go in compressed, as Debian wants them.
function(orvanta_install_man_page page)
    set(gz ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${gz}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
        COMMAND gzip -9n -c ${PACKAGING_DIR}/man/${page} > ${gz}
        DEPENDS ${PACKAGING_DIR}/man/${page}
        VERBATIM)
    add_custom_target(man-${page} ALL DEPENDS ${gz})
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

function(orvanta_install_program target)
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    orvanta_install_man_page(${target}.1)
endfunction()

orvanta_install_program(orvanta-flasher)
orvanta_install_program(orvanta-flash)
orvanta_install_program(orvanta-romsim)

configure_file(${PACKAGING_DIR}/orvanta-flasher-desktop.in ${CMAKE_CURRENT_BINARY_DIR}/orvanta-flasher-desktop @ONLY)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/orvanta-flasher-desktop
    DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/orvanta-flasher)
configure_file(${PACKAGING_DIR}/${APP_ID}.desktop.in ${CMAKE_CURRENT_BINARY_DIR}/${APP_ID}.desktop @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PACKAGING_DIR}/${APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

install(FILES app/icons/${APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
file(GLOB icon_pngs ${PROJECT_SOURCE_DIR}/app/icons/${APP_ID}-*.png)
foreach(png IN LISTS icon_pngs)
    string(REGEX REPLACE ".*-([0-9]+)\\.png$" "\\1" size ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${APP_ID}.png)
endforeach()

set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
    COMMAND gzip -9n -c ${PACKAGING_DIR}/changelog > ${changelog_gz}
    DEPENDS ${PACKAGING_DIR}/changelog
    VERBATIM)
add_custom_target(package-changelog ALL DEPENDS ${changelog_gz})
install(FILES ${PACKAGING_DIR}/copyright ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvanta-flasher)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvanta-flasher)
set(CPACK_PACKAGE_VENDOR Orvanta)
set(CPACK_PACKAGE_CONTACT "Orvanta <support@orvanta.ru>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write firmware onto ESP8266 and ESP32 modules")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ORVANTA_SERVICE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The secret store is reached through libsecret, which the keychain library loads
# at run time: no binary links it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS libsecret-1-0)
set(CPACK_PACKAGE_DESCRIPTION "Orvanta Flasher writes firmware onto ESP8266 and ESP32 Wi-Fi modules
through a serial port and the chips' ROM bootloader. It flashes a local
firmware file, or fetches firmware from the Orvanta service and flashes that.

The package also holds orvanta-flash, the command-line flasher, which writes
several modules at once, and orvanta-romsim, a simulator of the modules' ROM
bootloader on a pseudo-terminal, to try the program or test scripts without
a module.")
include(CPack)
