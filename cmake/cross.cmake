# Cross builds as parts of the host build: each is a whole configure of this
# project with a toolchain file of cmake/toolchains/, in a tree of its own
# under <build>/cross/<arch>, configured and built by the host build.
#
#   cross/arm64  the tool, its sanitized build (frameprobe-asan) and its
#                Debian package; the arm64 guest of the end-to-end suite
#                runs the binaries
#   cross/s390x  the unit tests, run under qemu-user: s390x is big-endian,
#                so a wire field read or written in the host's byte order
#                fails there while it passes on amd64 and arm64
#
# Their tests are the host build's: the s390x unit tests (labels unit and
# s390x, named s390x:<test>) and the arm64 package check (labels package
# and arm64).
option(FRAMEPROBE_CROSS "Build the tool for arm64 and the unit tests for s390x as well" ON)
if(NOT FRAMEPROBE_CROSS OR CMAKE_CROSSCOMPILING)
  return()
endif()

# What the toolchain files need, checked here so that a missing piece is
# named at configure time and not halfway through the build.
set(cross_missing)
foreach(program IN ITEMS aarch64-linux-gnu-g++ s390x-linux-gnu-g++ qemu-s390x-static)
  string(MAKE_C_IDENTIFIER ${program} id)
  find_program(FRAMEPROBE_CROSS_${id} ${program})
  if(NOT FRAMEPROBE_CROSS_${id})
    list(APPEND cross_missing ${program})
  endif()
endforeach()
if(NOT EXISTS /usr/lib/aarch64-linux-gnu/pkgconfig/libusb-1.0.pc)
  list(APPEND cross_missing libusb-1.0-0-dev:arm64)
endif()
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/build/sysroots/s390x-linux-gnu/.packages
   AND NOT FRAMEPROBE_S390X_SYSROOT)
  list(APPEND cross_missing "the s390x sysroot")
endif()
if(cross_missing)
  list(JOIN cross_missing ", " cross_missing)
  message(FATAL_ERROR "Cross builds need ${cross_missing}: run scripts/install-deps, "
    "or configure with -DFRAMEPROBE_CROSS=OFF")
endif()

include(ExternalProject)
# The arm64 tree builds the sanitized tool too, which is not in its "all".
# Under make, $(MAKE) lets the tree's build share the jobs of this one.
if(CMAKE_GENERATOR MATCHES "Makefiles")
  set(cross_arm64_build "$(MAKE)" all frameprobe-asan)
else()
  set(cross_arm64_build ${CMAKE_COMMAND} --build <BINARY_DIR> --target all frameprobe-asan)
endif()
set(FRAMEPROBE_CROSS_DIR ${PROJECT_BINARY_DIR}/cross)
set(cross_args
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
  -DFRAMEPROBE_WERROR=${FRAMEPROBE_WERROR}
  -DFRAMEPROBE_CROSS=OFF
  -DFRAMEPROBE_E2E=OFF
  -DFRAMEPROBE_LINT=OFF)
if(FRAMEPROBE_S390X_SYSROOT)
  list(APPEND cross_args -DFRAMEPROBE_S390X_SYSROOT=${FRAMEPROBE_S390X_SYSROOT})
endif()

# BUILD_ALWAYS: the host build cannot see which sources a tree depends on,
# the tree's own build can. Configure once; later the tree's build step
# reconfigures it when its CMake files change.
ExternalProject_Add(cross-arm64
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${FRAMEPROBE_CROSS_DIR}/arm64
  PREFIX ${FRAMEPROBE_CROSS_DIR}/.ep/arm64
  CMAKE_ARGS ${cross_args} -DFRAMEPROBE_TESTS=OFF
             -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/aarch64-linux-gnu.cmake
  CONFIGURE_HANDLED_BY_BUILD ON
  BUILD_COMMAND ${cross_arm64_build}
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${FRAMEPROBE_CROSS_DIR}/arm64/frameprobe
                   ${FRAMEPROBE_CROSS_DIR}/arm64/frameprobe-asan
  INSTALL_COMMAND "")

ExternalProject_Add(cross-s390x
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${FRAMEPROBE_CROSS_DIR}/s390x
  PREFIX ${FRAMEPROBE_CROSS_DIR}/.ep/s390x
  CMAKE_ARGS ${cross_args} -DFRAMEPROBE_TESTS=ON
             -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/s390x-linux-gnu.cmake
  CONFIGURE_HANDLED_BY_BUILD ON
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

# The s390x tree's unit tests, as that tree's CTest lists them, join this
# tree's. Until the tree is built one failing test stands for them.
set(cross_s390x_tests ${FRAMEPROBE_CROSS_DIR}/s390x/tests/unit/CTestTestfile.cmake)
file(WRITE ${FRAMEPROBE_CROSS_DIR}/s390x-tests.cmake
  "if(EXISTS \"${cross_s390x_tests}\")\n"
  "  include(\"${cross_s390x_tests}\")\n"
  "else()\n"
  "  add_test(s390x:NOT_BUILT s390x:NOT_BUILT)\n"
  "  set_tests_properties(s390x:NOT_BUILT PROPERTIES LABELS \"unit;s390x\")\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${FRAMEPROBE_CROSS_DIR}/s390x-tests.cmake)

# The arm64 package, checked as the host's is (tests/package), for arm64.
if(FRAMEPROBE_LINT)
  add_test(NAME package.deb.arm64
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/package/check-deb ${CMAKE_CPACK_COMMAND}
            ${FRAMEPROBE_CROSS_DIR}/arm64/CPackConfig.cmake
            ${PROJECT_BINARY_DIR}/tests/package/deb-arm64 ${PROJECT_VERSION} arm64)
  set_tests_properties(package.deb.arm64 PROPERTIES LABELS "package;arm64"
    RESOURCE_LOCK frameprobe-install-arm64
    ENVIRONMENT "FRAMEPROBE_HARDENING=$<IF:$<BOOL:${FRAMEPROBE_HARDENING}>,$<IF:$<CONFIG:Debug>,debug,on>,off>;FRAMEPROBE_MAINTAINER=${FRAMEPROBE_MAINTAINER}")
endif()
