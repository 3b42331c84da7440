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
#
# Included from the top-level CMakeLists.txt when the part CROSS is on; its
# pieces are checked there (cmake/architectures.cmake). A tree never builds
# its own architecture as a cross tree: on arm64 the host build is the arm64
# build, and only s390x is cross-built.

include(ExternalProject)
# The arm64 tree builds the sanitized tool too, which is not in its "all".
# Under make, $(MAKE) lets the tree's build share the jobs of this one.
if(CMAKE_GENERATOR MATCHES "Makefiles")
  set(cross_arm64_build "$(MAKE)" all frameprobe-asan)
else()
  set(cross_arm64_build ${CMAKE_COMMAND} --build <BINARY_DIR> --target all frameprobe-asan)
endif()
set(FRAMEPROBE_CROSS_DIR ${PROJECT_BINARY_DIR}/cross)
# Every part is off in a cross tree unless it is named below: their pieces
# (the emulated device, the checkers) are the host's business.
set(cross_args
  -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
  -DFRAMEPROBE_WERROR=${FRAMEPROBE_WERROR}
  -DFRAMEPROBE_CACHE_DIR=${FRAMEPROBE_CACHE_DIR}
  -DFRAMEPROBE_S390X_SYSROOT=${FRAMEPROBE_S390X_SYSROOT})
get_property(cross_parts GLOBAL PROPERTY FRAMEPROBE_PARTS)
foreach(part IN LISTS cross_parts)
  list(APPEND cross_args -DFRAMEPROBE_${part}=OFF)
endforeach()

# BUILD_ALWAYS: the host build cannot see which sources a tree depends on,
# the tree's own build can. Configure once; later the tree's build step
# reconfigures it when its CMake files change.
if(arm64 IN_LIST FRAMEPROBE_CROSS_ARCHS)
  ExternalProject_Add(cross-arm64
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${FRAMEPROBE_CROSS_DIR}/arm64
    PREFIX ${FRAMEPROBE_CROSS_DIR}/.ep/arm64
    CMAKE_ARGS ${cross_args} -DBUILD_TESTING=OFF
               -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/aarch64-linux-gnu.cmake
    CONFIGURE_HANDLED_BY_BUILD ON
    BUILD_COMMAND ${cross_arm64_build}
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${FRAMEPROBE_CROSS_DIR}/arm64/frameprobe
                     ${FRAMEPROBE_CROSS_DIR}/arm64/frameprobe-asan
    INSTALL_COMMAND "")
endif()

if(s390x IN_LIST FRAMEPROBE_CROSS_ARCHS)
  ExternalProject_Add(cross-s390x
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${FRAMEPROBE_CROSS_DIR}/s390x
    PREFIX ${FRAMEPROBE_CROSS_DIR}/.ep/s390x
    CMAKE_ARGS ${cross_args} -DBUILD_TESTING=ON -DFRAMEPROBE_UNIT=ON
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
endif()

# The arm64 package, checked as the host's is (tests/package), for arm64.
if(FRAMEPROBE_PACKAGE AND TARGET cross-arm64)
  add_test(NAME package.deb.arm64
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/package/check-deb ${CMAKE_CPACK_COMMAND}
            ${FRAMEPROBE_CROSS_DIR}/arm64/CPackConfig.cmake
            ${PROJECT_BINARY_DIR}/tests/package/deb-arm64 ${PROJECT_VERSION} arm64)
  set_tests_properties(package.deb.arm64 PROPERTIES LABELS "package;arm64"
    RESOURCE_LOCK frameprobe-install-arm64
    ENVIRONMENT "FRAMEPROBE_HARDENING=$<IF:$<BOOL:${FRAMEPROBE_HARDENING}>,$<IF:$<CONFIG:Debug>,debug,on>,off>;FRAMEPROBE_MAINTAINER=${FRAMEPROBE_MAINTAINER}")
  # On an arm64 machine the plain build is the arm64 one, and cross-builds
  # s390x alone.
  add_test(NAME package.arm64_host
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/package/check-arm64-host ${CMAKE_COMMAND}
            ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/tests/package/arm64-host ${PROJECT_VERSION})
  set_tests_properties(package.arm64_host PROPERTIES LABELS "package;arm64" TIMEOUT 300)
endif()
