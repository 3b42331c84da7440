# Cross build for s390x, big-endian, with Debian's cross compiler
# (g++-s390x-linux-gnu). The s390x libusb cannot be installed next to the
# host's (it would pull the host's libudev1 and systemd to its version), so
# it comes from a sysroot unpacked from the archive's packages, which
# scripts/install-deps makes in the cache folder
# (<cache>/sysroots/s390x-linux-gnu, cmake/cache-dir.cmake), so that any
# build folder finds it. GoogleTest for s390x is installed through multiarch
# (libgtest-dev:s390x).
#   cmake -S . -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake
# -DFRAMEPROBE_S390X_SYSROOT=DIR takes the sysroot from elsewhere.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(triplet s390x-linux-gnu)

set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})

if(NOT FRAMEPROBE_S390X_SYSROOT)
  include(${CMAKE_CURRENT_LIST_DIR}/../cache-dir.cmake)
  set(FRAMEPROBE_S390X_SYSROOT ${FRAMEPROBE_CACHE_DIR}/sysroots/${triplet})
endif()
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FRAMEPROBE_S390X_SYSROOT)
set(sysroot ${FRAMEPROBE_S390X_SYSROOT})
set(sysroot_libs ${sysroot}/usr/lib/${triplet})
if(NOT EXISTS ${sysroot_libs}/pkgconfig/libusb-1.0.pc)
  message(FATAL_ERROR "No s390x libusb in ${sysroot}: run scripts/install-deps, "
    "or give -DFRAMEPROBE_S390X_SYSROOT=DIR")
endif()

# The C library and libstdc++ come from the cross toolchain
# (/usr/<triplet>), GoogleTest from /usr/lib/<triplet>, libusb from the
# sysroot; programs (pkg-config, gzip) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${triplet} ${sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Only the sysroot's .pc files; their paths are relative to the sysroot.
set(ENV{PKG_CONFIG_LIBDIR} ${sysroot_libs}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${sysroot})

# libusb needs libudev, which the linker finds only when told where.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${sysroot_libs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${sysroot_libs}")

# Test binaries run under qemu-user (qemu-user-static; binfmt_misc is not
# assumed): the C library from the cross toolchain, libusb and libudev from
# the sysroot.
find_program(FRAMEPROBE_QEMU_S390X qemu-s390x-static)
if(FRAMEPROBE_QEMU_S390X)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FRAMEPROBE_QEMU_S390X} -L /usr/${triplet}
      -E LD_LIBRARY_PATH=${sysroot_libs})
endif()
