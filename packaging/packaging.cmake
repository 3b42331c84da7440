# What `cmake --install` puts where, and the Debian package built from it
# (`cpack` or `cmake --build <dir> --target package` in the build directory).
#
#   <bindir>/frameprobe
#   <prefix>/lib/udev/rules.d/60-frameprobe.rules
#   <mandir>/man1/frameprobe.1.gz
#   <docdir>/copyright, <docdir>/changelog.gz
#   <libdir>/wireshark/plugins/frameprobe.lua
#
# Included from the top-level CMakeLists.txt, so that the CPack settings are
# seen where CPack is set up.

set(FRAMEPROBE_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
  "Where the udev rule goes, relative to the install prefix")
# udev reads <prefix>/lib/udev/rules.d for the prefixes /usr and /usr/local,
# not <libdir>/udev, which carries the multiarch triplet on Debian.

# The project's own Maintainer, the one who signs packaging/changelog; a
# repackager sets another with -DFRAMEPROBE_MAINTAINER=... Nothing of the
# build machine (user, host, mail address) goes into the package.
set(FRAMEPROBE_MAINTAINER
  "Seed fa4cea7d maintainers <maintainers@users.noreply.c-seed-fa4cea7d.example>"
  CACHE STRING "Maintainer field of the Debian package")

install(TARGETS frameprobe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# strip(1) as the stripping install runs it (CPACK_STRIP_FILES, cmake
# --install --strip) leaves the compiler's identification in .comment;
# Debian's dh_strip drops that section as well.
if(CMAKE_STRIP)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:frameprobe>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
endif()
install(FILES packaging/60-frameprobe.rules DESTINATION ${FRAMEPROBE_UDEV_RULES_DIR})

# Wireshark loads global Lua plugins from <libdir>/wireshark/plugins of its
# own prefix. For the prefix /usr on a multiarch system that is
# lib/<triplet> (Debian's Wireshark reads /usr/lib/x86_64-linux-gnu/...), as
# GNUInstallDirs has it; but the Debian package is installed to /usr
# whatever prefix this tree was configured for, so the folder follows the
# prefix at install time, not the one CMAKE_INSTALL_LIBDIR was set for.
set(FRAMEPROBE_USR_LIBDIR ${CMAKE_INSTALL_LIBDIR})
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(FRAMEPROBE_USR_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
install(CODE "if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?\$\")
    set(frameprobe_libdir \"${FRAMEPROBE_USR_LIBDIR}\")
  else()
    set(frameprobe_libdir \"${CMAKE_INSTALL_LIBDIR}\")
  endif()
  file(INSTALL \"${PROJECT_SOURCE_DIR}/wireshark/frameprobe.lua\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${frameprobe_libdir}/wireshark/plugins\"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")

# Man pages and changelogs go compressed, as Debian wants them; -n keeps name
# and time stamp out so that the same source gives the same bytes.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
configure_file(packaging/frameprobe.1.in ${PROJECT_BINARY_DIR}/frameprobe.1 @ONLY)
configure_file(packaging/changelog ${PROJECT_BINARY_DIR}/changelog COPYONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/frameprobe.1.gz ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND ${GZIP_EXECUTABLE} -9nkf frameprobe.1 changelog
  DEPENDS ${PROJECT_BINARY_DIR}/frameprobe.1 ${PROJECT_BINARY_DIR}/changelog
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Compressing the man page and the changelog"
  VERBATIM)
add_custom_target(frameprobe-docs ALL
  DEPENDS ${PROJECT_BINARY_DIR}/frameprobe.1.gz ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/frameprobe.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- Debian package ----------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME frameprobe)
set(CPACK_PACKAGE_CONTACT "${FRAMEPROBE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "exercise a vendor-0x833C USB device and report its frame stream")
# Wrapped by hand: CPack indents the lines but does not fold them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "frameprobe runs one fixed session against the first attached USB device\n"
  "of vendor ID 0x833C: it configures the device, sends its opening\n"
  "commands, reads fifteen frames from the frame stream with a flat-field\n"
  "correction requested after the 5th and the 10th, and closes the session.\n"
  "It prints one line per event on standard output, for bring-up,\n"
  "qualification and debugging at the bench or from scripts.\n"
  "\n"
  "A udev rule gives the logged-in user and the plugdev group access to\n"
  "the device, and a Wireshark plugin decodes the device's USB traffic\n"
  "in captures.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # frameprobe_<version>_<arch>.deb
# CPack would take the machine's architecture; the package is for the
# compiler's target (cmake/architectures.cmake).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${FRAMEPROBE_DEB_ARCH})
# The Wireshark dissector is of use only with Wireshark, which needs none
# of it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark | tshark")
set(CPACK_DEBIAN_PACKAGE_ENHANCES "wireshark, tshark")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps works out the library packages (libusb-1.0-0, libc6,
# libstdc++6, libgcc-s1) with the versions the binary needs, when cpack runs
# (packaging/shlibdeps.cmake).
find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
set(CPACK_FRAMEPROBE_SHLIBDEPS ${DPKG_SHLIBDEPS_EXECUTABLE})
set(CPACK_FRAMEPROBE_BINARY ${PROJECT_BINARY_DIR}/frameprobe${CMAKE_EXECUTABLE_SUFFIX})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# cpack stamps the package's files and members with SOURCE_DATE_EPOCH from
# its own environment: packaging/source-date-epoch.cmake (read through
# packaging/cpack-project.cmake) puts the time of the last commit there when
# cpack starts.
find_program(GIT_EXECUTABLE git)
find_program(DPKG_PARSECHANGELOG_EXECUTABLE dpkg-parsechangelog)
set(CPACK_FRAMEPROBE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_FRAMEPROBE_GIT ${GIT_EXECUTABLE})
set(CPACK_FRAMEPROBE_PARSECHANGELOG ${DPKG_PARSECHANGELOG_EXECUTABLE})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-project.cmake)
# Directories in the package are 0755 whatever the packager's umask.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/staging-modes.cmake)
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-[^/]*/")
include(CPack)
