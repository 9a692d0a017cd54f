# Read by cpack (CPACK_PROJECT_CONFIG_FILE) as it makes each package. The
# .deb's Depends come from the shared libraries of both programs:
# padorello's own, and those of the channel player that it carries and
# writes out at start, which no scan of the installed files would see.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(READ ${CPACK_PADORELLO_BINARIES_FILE} binaries)
# dpkg-shlibdeps wants a source package around the binaries it looks at.
set(work ${CPACK_PACKAGE_DIRECTORY}/shlibdeps)
file(WRITE ${work}/debian/control
  "Source: ${CPACK_PACKAGE_NAME}\n\nPackage: ${CPACK_PACKAGE_NAME}\nArchitecture: any\n")
execute_process(COMMAND dpkg-shlibdeps -O ${binaries}
  WORKING_DIRECTORY ${work}
  OUTPUT_VARIABLE depends ERROR_VARIABLE errors RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${errors}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" depends "${depends}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}, ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
