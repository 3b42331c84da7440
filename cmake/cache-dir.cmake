# FRAMEPROBE_CACHE_DIR: where scripts/install-deps keeps what it fetches for
# builds and tests and what is too slow to make again for every build
# folder (the s390x sysroot, the minimal Debian root of the package test).
# By default it is the XDG cache folder of the user who configures,
# ${XDG_CACHE_HOME:-$HOME/.cache}/frameprobe, the one scripts/install-deps
# fills when the same user runs it, so that every build folder finds it.
# -DFRAMEPROBE_CACHE_DIR=DIR, or FRAMEPROBE_CACHE_DIR in the environment
# (which scripts/install-deps reads as well), takes another.
#
# Included by the toolchain files too, which try_compile reads without the
# cache: there the environment gives the same answer again.

if(NOT FRAMEPROBE_CACHE_DIR)
  if(IS_ABSOLUTE "$ENV{FRAMEPROBE_CACHE_DIR}")
    set(FRAMEPROBE_CACHE_DIR "$ENV{FRAMEPROBE_CACHE_DIR}")
  elseif(IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
    set(FRAMEPROBE_CACHE_DIR "$ENV{XDG_CACHE_HOME}/frameprobe")
  elseif(IS_ABSOLUTE "$ENV{HOME}")
    set(FRAMEPROBE_CACHE_DIR "$ENV{HOME}/.cache/frameprobe")
  else()
    message(FATAL_ERROR "Neither XDG_CACHE_HOME nor HOME is set: give -DFRAMEPROBE_CACHE_DIR=DIR")
  endif()
endif()
