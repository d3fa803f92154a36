# The Windows program: the icon and version information in each executable, and
# what `cmake --install` puts into the folder the installer ships
# (scripts/package-windows.sh): the executables, the Qt DLLs and the plugins the
# window loads, the MinGW runtime and the licences of what is shipped.
set(WINDOWS_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/windows)

function(orvanta_windows_resources target description)
    set(ORVANTA_TARGET ${target})
    set(ORVANTA_FILE_NAME ${target}.exe)
    set(ORVANTA_DESCRIPTION ${description})
    set(ORVANTA_ICON ${PROJECT_SOURCE_DIR}/app/icons/ru.orvanta.Flasher.ico)
    set(rc ${CMAKE_BINARY_DIR}/resources/${target}.rc)
    configure_file(${WINDOWS_PACKAGING_DIR}/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
endfunction()

orvanta_windows_resources(orvanta-flasher "Orvanta Flasher")
orvanta_windows_resources(orvanta-flasher-launcher "Orvanta Flasher")
orvanta_windows_resources(orvanta-flash "Orvanta Flasher command line")

install(TARGETS orvanta-flasher orvanta-flasher-launcher orvanta-flash RUNTIME DESTINATION .)

# Qt is linked dynamically (LGPL): its DLLs go beside the executables, the plugins
# in the folders Qt looks for them in, found through qt.conf.
foreach(library Core Gui Widgets Network SerialPort)
    install(FILES $<TARGET_FILE:Qt5::${library}> DESTINATION .)
endforeach()
install(FILES $<TARGET_FILE:qt5keychain> DESTINATION .)
install(FILES $<TARGET_FILE:Qt5::QWindowsIntegrationPlugin> DESTINATION platforms)
install(FILES $<TARGET_FILE:Qt5::QWindowsVistaStylePlugin> DESTINATION styles)
install(FILES $<TARGET_FILE:Qt5::QICOPlugin> DESTINATION imageformats)
install(FILES ${WINDOWS_PACKAGING_DIR}/qt.conf DESTINATION .)

# The window and the Qt DLLs need the MinGW C++ runtime; orvanta-flash and the
# launcher are linked statically and need nothing.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE path
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    install(FILES ${path} DESTINATION .)
endforeach()

get_target_property(qt_core_dll Qt5::Core IMPORTED_LOCATION_RELEASE)
get_filename_component(qt_prefix ${qt_core_dll} DIRECTORY)
get_filename_component(qt_prefix ${qt_prefix} DIRECTORY)
install(FILES ${qt_prefix}/LICENSE.LGPL3 ${qt_prefix}/LICENSE.qtkeychain DESTINATION licenses)
