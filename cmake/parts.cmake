# The optional parts of the build. The tool itself needs only a C++
# compiler, CMake, pkg-config and libusb; everything else (tests, the
# emulated device, cross builds, checks) is a part, switched by a cache
# variable FRAMEPROBE_<PART>:
#
#   AUTO (the default)  on when every piece of it is found, else off, with a
#                       line in the summary at the end of configure that
#                       names the missing pieces
#   ON                  asked for: a missing piece is a configure error
#   OFF                 left out
#
# A part is declared with one call, which sets FRAMEPROBE_<PART> to ON or
# OFF for the rest of the configure:
#
#   frameprobe_part(<PART> "<what it builds or tests>" [TESTS] [NATIVE]
#                   [NEEDS <part>...]
#                   <kind> <name> <Debian package>
#                   ...)
#
# TESTS: a part made of tests, off whenever BUILD_TESTING is. NATIVE: off in
# a cross-compiled tree. NEEDS: parts declared before that must be on too. Each piece is a kind, its name and the
# Debian package that brings it (scripts/install-deps installs them all):
#
#   PROGRAM     a program on PATH (find_program)
#   PKG_CONFIG  a pkg-config module
#   CMAKE       a package CMake finds (find_package, e.g. GTest)
#   FILE        an absolute path that must exist
#
# frameprobe_parts_summary() prints the summary, after the last part.

include_guard(GLOBAL)
include(FeatureSummary)
find_package(PkgConfig REQUIRED)

function(frameprobe_part part what)
  set(var FRAMEPROBE_${part})
  set(${var} AUTO CACHE STRING "${what}: AUTO (on when its pieces are found), ON or OFF")
  set_property(CACHE ${var} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "${${var}}" asked)
  if(asked MATCHES "^(ON|YES|TRUE|Y|1)$")
    set(asked ON)
  elseif(asked MATCHES "^(OFF|NO|FALSE|N|0)$")
    set(asked OFF)
  elseif(NOT asked STREQUAL "AUTO")
    message(FATAL_ERROR "${var} is '${${var}}': give AUTO, ON or OFF")
  endif()
  set_property(GLOBAL APPEND PROPERTY FRAMEPROBE_PARTS ${part})

  set(tests OFF)
  set(native OFF)
  set(needs)
  set(missing)
  set(packages)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args kind)
    if(kind STREQUAL "TESTS")
      set(tests ON)
      continue()
    endif()
    if(kind STREQUAL "NATIVE")
      set(native ON)
      continue()
    endif()
    if(kind STREQUAL "NEEDS")
      while(args)
        list(GET args 0 next)
        if(next MATCHES "^(PROGRAM|PKG_CONFIG|CMAKE|FILE|TESTS|NATIVE)$")
          break()
        endif()
        list(POP_FRONT args next)
        list(APPEND needs ${next})
      endwhile()
      continue()
    endif()
    list(LENGTH args left)
    if(left LESS 2 OR NOT kind MATCHES "^(PROGRAM|PKG_CONFIG|CMAKE|FILE)$")
      message(FATAL_ERROR "frameprobe_part(${part}): '${kind}' is not <kind> <name> <package>")
    endif()
    list(POP_FRONT args name package)
    # With the part off, nothing is looked for: OFF must work on a machine
    # where looking would fail.
    if(asked STREQUAL "OFF")
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "FRAMEPROBE_PIECE_${name}" id)
    set(found OFF)
    if(kind STREQUAL "PROGRAM")
      find_program(${id} ${name})
      if(${id})
        set(found ON)
      endif()
    elseif(kind STREQUAL "PKG_CONFIG")
      pkg_check_modules(${id} QUIET ${name})
      set(found ${${id}_FOUND})
    elseif(kind STREQUAL "CMAKE")
      find_package(${name} QUIET)
      set(found ${${name}_FOUND})
    else()
      if(EXISTS "${name}")
        set(found ON)
      endif()
    endif()
    if(NOT found)
      list(APPEND missing "${name} (${package})")
      list(APPEND packages ${package})
    endif()
  endwhile()

  set(why)
  if(asked STREQUAL "OFF")
    set(why "turned off with -D${var}=OFF")
  elseif(tests AND NOT BUILD_TESTING)
    set(why "a test part, and BUILD_TESTING is off")
  elseif(native AND CMAKE_CROSSCOMPILING)
    set(why "not in a cross-compiled tree")
  else()
    foreach(other IN LISTS needs)
      if(NOT FRAMEPROBE_${other})
        list(APPEND why "needs FRAMEPROBE_${other}, which is off")
      endif()
    endforeach()
    if(missing)
      list(JOIN missing ", " missing_text)
      list(APPEND why "missing ${missing_text}, which scripts/install-deps brings")
    endif()
    list(JOIN why "; " why)
  endif()

  if(why AND asked STREQUAL "ON")
    message(FATAL_ERROR "-D${var}=ON asks for ${what}, but: ${why}")
  endif()
  if(why)
    set(on OFF)
    add_feature_info(${var} OFF "${what}: ${why}")
  else()
    set(on ON)
    add_feature_info(${var} ON "${what}")
  endif()
  set(${var} ${on} PARENT_SCOPE)
endfunction()

function(frameprobe_parts_summary)
  feature_summary(WHAT ENABLED_FEATURES DISABLED_FEATURES
    DESCRIPTION "Parts of frameprobe (FRAMEPROBE_<PART>=AUTO|ON|OFF):")
endfunction()
