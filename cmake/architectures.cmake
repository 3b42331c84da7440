# The architecture this tree builds for, and the other architectures the
# cross builds (cmake/cross.cmake) target from it:
#
#   FRAMEPROBE_DEB_ARCH      Debian's name of the compiler's target (amd64,
#                            arm64, s390x): the package's architecture
#   FRAMEPROBE_CROSS_ARCHS   the cross trees: arm64 (the tool, its sanitized
#                            build, its package) and s390x (the unit tests),
#                            less this tree's own architecture, which the
#                            tree itself builds
#   FRAMEPROBE_CROSS_PIECES  what they need, as frameprobe_part() takes it
#
# Included from the top-level CMakeLists.txt before the parts are declared.

# The tree is for the compiler's target, as dpkg-architecture names it
# (aarch64-linux-gnu is arm64), not for the machine it is built on: the
# same whether a toolchain file names the compiler or CXX does.
find_program(DPKG_ARCHITECTURE_EXECUTABLE dpkg-architecture)
if(NOT DPKG_ARCHITECTURE_EXECUTABLE)
  message(FATAL_ERROR "dpkg-architecture not found: it comes with dpkg-dev (build-essential)")
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
  OUTPUT_VARIABLE frameprobe_triplet OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${DPKG_ARCHITECTURE_EXECUTABLE} -t ${frameprobe_triplet} -qDEB_HOST_ARCH
  OUTPUT_VARIABLE FRAMEPROBE_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)

set(FRAMEPROBE_CROSS_ARCHS arm64 s390x)
list(REMOVE_ITEM FRAMEPROBE_CROSS_ARCHS ${FRAMEPROBE_DEB_ARCH})

# The s390x libusb comes from a sysroot that scripts/install-deps unpacks
# into the cache folder (see cmake/toolchains/s390x-linux-gnu.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/cache-dir.cmake)
set(FRAMEPROBE_S390X_SYSROOT "${FRAMEPROBE_CACHE_DIR}/sysroots/s390x-linux-gnu" CACHE PATH
  "The s390x sysroot with libusb (made by scripts/install-deps)")

set(FRAMEPROBE_CROSS_PIECES)
if(arm64 IN_LIST FRAMEPROBE_CROSS_ARCHS)
  list(APPEND FRAMEPROBE_CROSS_PIECES
    PROGRAM aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
    FILE /usr/lib/aarch64-linux-gnu/pkgconfig/libusb-1.0.pc libusb-1.0-0-dev:arm64)
endif()
if(s390x IN_LIST FRAMEPROBE_CROSS_ARCHS)
  list(APPEND FRAMEPROBE_CROSS_PIECES
    PROGRAM s390x-linux-gnu-g++ g++-s390x-linux-gnu
    PROGRAM qemu-s390x-static qemu-user-static
    FILE /usr/lib/s390x-linux-gnu/libgtest.a libgtest-dev:s390x
    FILE ${FRAMEPROBE_S390X_SYSROOT}/.packages "the s390x sysroot")
endif()
