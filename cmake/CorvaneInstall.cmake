# Installation and the Debian package. Programs go to bin/, the shared libraries to a private
# folder lib/corvane-station/ (nobody else links them), and every installed binary finds them
# through a RUNPATH relative to itself, so the tree works under any prefix.
#   cmake --install build --prefix /opt/corvane           the station, anywhere
#   cmake --install build --component Development         headers and Corvane:: CMake targets
#   cmake --build build --target package                  corvane-station_<version>_<arch>.deb
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CORVANE_PRIVATE_LIBDIR lib/corvane-station)

# One name per library for users of the tree and of the installed package alike.
foreach(library ZemCommon ZemCommunicateSwitch CorvanePackage CorvaneSerialControl CorvaneBurnCore
                CorvaneFactoryTest CorvaneBurnWindow CorvaneFactoryTestWindow)
  if(TARGET ${library})
    add_library(Corvane::${library} ALIAS ${library})
  endif()
endforeach()

# The libraries carry the project's version and an ABI number (the major version): programs load
# libZemCommon.so.1, so a later incompatible library can be installed beside them; the bare
# .so link is only for building against them (Development).
foreach(library ZemCommon ZemCommunicateSwitch)
  set_target_properties(${library} PROPERTIES INSTALL_RPATH "$ORIGIN"
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS ${library} EXPORT CorvaneTargets
    LIBRARY DESTINATION ${CORVANE_PRIVATE_LIBDIR} COMPONENT Runtime
      NAMELINK_COMPONENT Development)
endforeach()

# The programs' command line: no part of the Development interface (its header is CLI11's), so
# it is installed beside the others without a link name.
if(TARGET CorvaneCommandLine)
  set_target_properties(CorvaneCommandLine PROPERTIES INSTALL_RPATH "$ORIGIN"
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS CorvaneCommandLine LIBRARY DESTINATION ${CORVANE_PRIVATE_LIBDIR}
    COMPONENT Runtime NAMELINK_SKIP)
endif()

# Programs for the operator and the line's engineers; the simulators are there for training and
# for trying a station without boards. corvane-report is built by its own area when present.
set(CORVANE_PROGRAMS CorvaneBurnTool corvane-burn corvane-ports corvane-package corvane-dfu
    corvane-uart-script corvane-xmodem corvane-board-sim corvane-console-sim corvane-report
    corvane-ledger
    corvane-station)
# Every header-only library's inline code (CLI11's above all) lands in each object that includes
# it, used or not: the linker drops what nothing calls from the installed binaries.
set(CORVANE_INSTALLED_LIBRARIES ZemCommon ZemCommunicateSwitch CorvaneCommandLine)
foreach(binary ${CORVANE_INSTALLED_LIBRARIES} ${CORVANE_PROGRAMS} dfu-sim)
  if(TARGET ${binary})
    target_link_options(${binary} PRIVATE -Wl,--gc-sections)
  endif()
endforeach()
set(CORVANE_INSTALLED_PROGRAMS "")
foreach(program ${CORVANE_PROGRAMS})
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CORVANE_PRIVATE_LIBDIR}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
    list(APPEND CORVANE_INSTALLED_PROGRAMS ${program})
  endif()
endforeach()
# The DFU utility's stand-in is no command of its own: it stays out of PATH, where it would be
# taken for the real dfu-util.
if(TARGET dfu-sim)
  set_target_properties(dfu-sim PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS dfu-sim RUNTIME DESTINATION ${CORVANE_PRIVATE_LIBDIR} COMPONENT Runtime)
endif()

# Development: headers of the two libraries and an exported CMake package (find_package(Corvane)
# gives Corvane::ZemCommon and Corvane::ZemCommunicateSwitch); the libraries come with Runtime.
# The serial line seam (platform/) is no part of the libraries' interface.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/common/include/ ${PROJECT_SOURCE_DIR}/comm/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane COMPONENT Development
  PATTERN platform EXCLUDE)
install(EXPORT CorvaneTargets NAMESPACE Corvane:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corvane
  COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/CorvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/CorvaneConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corvane)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/CorvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/CorvaneConfig.cmake ${PROJECT_BINARY_DIR}/CorvaneConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corvane COMPONENT Development)

# What the package needs beyond the programs: udev rule, desktop entry, icon, documents.
set(pkg ${PROJECT_SOURCE_DIR}/packaging)
set(CORVANE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/corvane-station)
# The udev rule under the prefix like everything else: /usr/lib/udev/rules.d in the package
# (udev reads it there), <prefix>/lib/udev/rules.d for a tree installed elsewhere, where an
# administrator links it in; CORVANE_UDEV_RULES_DIR names another folder.
set(CORVANE_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
  "where the udev rule is installed (relative: under the install prefix)")
install(FILES ${pkg}/60-corvane-station.rules DESTINATION ${CORVANE_UDEV_RULES_DIR}
  COMPONENT Runtime)
install(FILES ${pkg}/corvane-station.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications
  COMPONENT Runtime)
install(FILES ${pkg}/corvane-station.svg
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps COMPONENT Runtime)
install(FILES ${pkg}/copyright ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/dfu-script.md
  DESTINATION ${CORVANE_DOCDIR} COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/examples/dfu/operation.ini
  DESTINATION ${CORVANE_DOCDIR}/examples/dfu COMPONENT Runtime)
install(FILES ${pkg}/prometheus-line.yml ${PROJECT_SOURCE_DIR}/docs/line.md
  DESTINATION ${CORVANE_DOCDIR}/examples/line COMPONENT Runtime)

# Compressed as Debian wants them: gzip -9n leaves no time stamp or name inside.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(CORVANE_GENERATED ${PROJECT_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${CORVANE_GENERATED}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVANE_GENERATED}
  COMMAND ${GZIP_PROGRAM} -9nc ${pkg}/changelog > ${CORVANE_GENERATED}/changelog.gz
  DEPENDS ${pkg}/changelog VERBATIM)

# Manual pages from each program's --help, made at build time. Sanitizer builds are not packaged
# and their programs may report at exit, so they make none.
find_program(HELP2MAN_PROGRAM help2man)
set(CORVANE_MANPAGES "")
if(HELP2MAN_PROGRAM AND NOT CORVANE_SANITIZE)
  include(${pkg}/manpages.cmake)
  foreach(program ${CORVANE_INSTALLED_PROGRAMS})
    set(page ${CORVANE_GENERATED}/man/${program}.1.gz)
    set(name "${CORVANE_MANPAGE_NAME_${program}}")
    if(NOT name)
      set(name "part of the Corvane burn station")
    endif()
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVANE_GENERATED}/man
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
              ${HELP2MAN_PROGRAM} --no-info --no-discard-stderr
              --version-string=${PROJECT_VERSION} --name=${name}
              --include=${pkg}/manpage-footer.h2m
              --output=${CORVANE_GENERATED}/man/${program}.1 $<TARGET_FILE:${program}>
      COMMAND ${GZIP_PROGRAM} -9nf ${CORVANE_GENERATED}/man/${program}.1
      DEPENDS ${program} ${pkg}/manpages.cmake ${pkg}/manpage-footer.h2m VERBATIM)
    list(APPEND CORVANE_MANPAGES ${page})
  endforeach()
else()
  message(STATUS "no manual pages (help2man not found, or a sanitizer build)")
endif()
add_custom_target(corvane_package_files ALL DEPENDS ${CORVANE_MANPAGES} ${CORVANE_GENERATED}/changelog.gz)
install(FILES ${CORVANE_MANPAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
install(FILES ${CORVANE_GENERATED}/changelog.gz DESTINATION ${CORVANE_DOCDIR} COMPONENT Runtime)

# The Debian package: only the Runtime component; dependencies from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-station)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvane station developers")
set(CPACK_PACKAGE_CONTACT "Corvane station developers <station@corvane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware burning station for many boards at once")
set(CPACK_PACKAGE_DESCRIPTION
  "A production-line station that burns a firmware package into up to twelve\n\
boards at once, one board per serial port, over XMODEM, and runs the factory\n\
test afterwards. It brings the station's window, corvane-burn for the command\n\
line, corvane-ports to pin COM numbers to the sockets of USB hubs, tools for\n\
firmware packages, console scripts and USB DFU burns, and board simulators to\n\
try it all without hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Runtime;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS dfu-util)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/postinst ${pkg}/postrm)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/" "/\\\\.git/")
include(CPack)
