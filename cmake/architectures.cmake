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

# The tree is for the compiler's target, not for the machine it is built
# on: the same whether a toolchain file names the compiler or CXX does. The
# compiler names its target by GNU triplet, which is turned into Debian's
# name here rather than by dpkg-architecture, so that a machine with a
# compiler but no dpkg-dev configures too.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
  OUTPUT_VARIABLE frameprobe_triplet OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
# Debian's release architectures, by the triplet their compilers report.
set(frameprobe_deb_archs
  x86_64-linux-gnu amd64
  aarch64-linux-gnu arm64
  arm-linux-gnueabihf armhf
  arm-linux-gnueabi armel
  i686-linux-gnu i386
  mips64el-linux-gnuabi64 mips64el
  powerpc64le-linux-gnu ppc64el
  s390x-linux-gnu s390x)
list(FIND frameprobe_deb_archs "${frameprobe_triplet}" frameprobe_i)
if(frameprobe_i LESS 0)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} targets ${frameprobe_triplet}, which "
    "cmake/architectures.cmake does not know by its Debian name")
endif()
math(EXPR frameprobe_i "${frameprobe_i} + 1")
list(GET frameprobe_deb_archs ${frameprobe_i} FRAMEPROBE_DEB_ARCH)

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
