# Read by cpack (through packaging/cpack-project.cmake) before it builds a
# package. The files and archive members of the .deb get the time
# SOURCE_DATE_EPOCH says, so the same commit gives the same package at any
# later time. A value
# already in the environment is kept; otherwise it is the time of the last
# commit, or outside a git checkout (an unpacked source tarball) the date of
# the latest changelog entry, as dpkg-buildpackage takes it.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()

set(frameprobe_epoch)
if(CPACK_FRAMEPROBE_GIT AND EXISTS "${CPACK_FRAMEPROBE_SOURCE_DIR}/.git")
  execute_process(COMMAND "${CPACK_FRAMEPROBE_GIT}" log -1 --format=%ct
    WORKING_DIRECTORY "${CPACK_FRAMEPROBE_SOURCE_DIR}"
    OUTPUT_VARIABLE frameprobe_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(frameprobe_epoch_from "the last commit")
endif()
if(NOT frameprobe_epoch MATCHES "^[0-9]+$" AND CPACK_FRAMEPROBE_PARSECHANGELOG)
  execute_process(COMMAND "${CPACK_FRAMEPROBE_PARSECHANGELOG}"
      -l "${CPACK_FRAMEPROBE_SOURCE_DIR}/packaging/changelog" -S Timestamp
    OUTPUT_VARIABLE frameprobe_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(frameprobe_epoch_from "packaging/changelog")
endif()
if(frameprobe_epoch MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} "${frameprobe_epoch}")
  message(STATUS "SOURCE_DATE_EPOCH=${frameprobe_epoch} (${frameprobe_epoch_from})")
else()
  message(WARNING "No SOURCE_DATE_EPOCH: the package carries the time it was built")
endif()
