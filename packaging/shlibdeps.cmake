# Read by cpack (through packaging/cpack-project.cmake): the package's
# Depends, as dpkg-shlibdeps works them out from the built binary (the
# library packages, libusb-1.0-0 and the C and C++ run-time libraries, with
# the versions the binary needs).
#
# CPack's own CPACK_DEBIAN_PACKAGE_SHLIBDEPS does the same but first sorts
# the staged files with file(1), which a machine with just build-essential,
# cmake and libusb does not have; the package has one binary, so it is named
# here instead. dpkg-shlibdeps is dpkg-dev's, which build-essential brings.
if(NOT CPACK_FRAMEPROBE_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps not found: it comes with dpkg-dev (build-essential)")
endif()
# dpkg-shlibdeps wants to run in a source package's folder: one of this
# cpack run's own, in the folder it packages into (cpack -B, else the build
# folder), as two may run at once.
string(RANDOM LENGTH 12 frameprobe_scratch)
set(frameprobe_scratch "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps-${frameprobe_scratch}")
file(REMOVE_RECURSE "${frameprobe_scratch}")
file(WRITE "${frameprobe_scratch}/debian/control" "")
execute_process(
  COMMAND "${CPACK_FRAMEPROBE_SHLIBDEPS}" --ignore-missing-info -O "${CPACK_FRAMEPROBE_BINARY}"
  WORKING_DIRECTORY "${frameprobe_scratch}"
  OUTPUT_VARIABLE frameprobe_shlibs OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_VARIABLE frameprobe_shlibs_error
  RESULT_VARIABLE frameprobe_shlibs_rc)
file(REMOVE_RECURSE "${frameprobe_scratch}")
if(NOT frameprobe_shlibs_rc EQUAL 0 OR NOT frameprobe_shlibs MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps ${CPACK_FRAMEPROBE_BINARY} failed:\n"
    "${frameprobe_shlibs}\n${frameprobe_shlibs_error}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
