# What `cmake --install` puts under CMAKE_INSTALL_PREFIX, and the packages
# cpack makes of it: on Linux the program, its menu entry, icons, AppStream
# metadata and man page, as a .deb (cpack -G DEB); for Windows padorello.exe
# alone in a zip (cpack -G ZIP), the only file a Windows user needs.
# Included by the top CMakeLists.txt and, for the Win32 build, by Windows.cmake.

set(CPACK_PACKAGE_NAME padorello)
set(CPACK_PACKAGE_VENDOR "padorello")
set(CPACK_PACKAGE_CONTACT "padorello maintainers <padorello@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Drum pad with twenty percussion sounds in six channels")
set(CPACK_PACKAGE_INSTALL_DIRECTORY padorello)

# The program is stripped by every install, not only by `--strip`: it is
# what a user runs, the build folder keeps the symbols.
function(padorello_install_stripped target destination)
  install(TARGETS ${target} RUNTIME DESTINATION ${destination})
  install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
    COMMAND_ERROR_IS_FATAL ANY)")
endfunction()

if(WIN32)
  padorello_install_stripped(padorello .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME padorello-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
  return()
endif()

include(GNUInstallDirs)
set(PADORELLO_DESKTOP_DIR ${PADORELLO_SOURCE_DIR}/desktop)
set(PADORELLO_APP_ID org.example.padorello)

# The hicolor theme's PNG sizes come from cmake/Resources.cmake.
set(icon_svg ${PADORELLO_ICON_SVG})
set(icon_root ${PADORELLO_ICON_ROOT})
set(desktop_outputs ${PADORELLO_ICON_PNGS})
set(man_page ${CMAKE_CURRENT_BINARY_DIR}/padorello.6.gz)
add_custom_command(OUTPUT ${man_page}
  COMMAND gzip -9 -n -c ${PADORELLO_DESKTOP_DIR}/padorello.6 > ${man_page}
  DEPENDS ${PADORELLO_DESKTOP_DIR}/padorello.6)
list(APPEND desktop_outputs ${man_page})
add_custom_target(desktop_files ALL DEPENDS ${desktop_outputs})

# padorello-start beside the built program too, for scripts/run.
configure_file(${PADORELLO_DESKTOP_DIR}/padorello-start ${CMAKE_BINARY_DIR}/padorello-start COPYONLY)

padorello_install_stripped(padorello ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PADORELLO_DESKTOP_DIR}/padorello-start DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PADORELLO_DESKTOP_DIR}/${PADORELLO_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PADORELLO_DESKTOP_DIR}/${PADORELLO_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${icon_root}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# Depends: the shared libraries of both programs (cmake/PackageDepends.cmake),
# then the font.
set(CPACK_PADORELLO_BINARIES_FILE ${CMAKE_BINARY_DIR}/package-binaries.txt)
file(GENERATE OUTPUT ${CPACK_PADORELLO_BINARIES_FILE}
  CONTENT "$<TARGET_FILE:padorello>;$<TARGET_FILE:zqpadorello>")
set(CPACK_PROJECT_CONFIG_FILE ${PADORELLO_SOURCE_DIR}/cmake/PackageDepends.cmake)
# The window's font is the classic MS Sans Serif when fonts-wine is there,
# else Liberation Sans, which lays the window out the same.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wine, pipewire | pulseaudio")
set(CPACK_PACKAGE_DESCRIPTION "Twenty pads in six boxes, played with the mouse or the keys of a
French keyboard's two lower letter rows. Sounds of different boxes play
together; a new sound in a box cuts off that box's sound. Needs a PulseAudio
or PipeWire sound server and an X display.")
include(CPack)

enable_testing()
add_subdirectory(${PADORELLO_SOURCE_DIR}/tests/package ${CMAKE_BINARY_DIR}/tests/package)
