# The tool and its core library get the hardening Debian builds its packages
# with (dpkg-buildflags, hardening=+all): position independent code, fortified
# libc calls, stack protector and stack clash probes, control-flow protection,
# read-only relocations resolved at start-up. Every flag is probed, because
# the same tree is cross-built for targets that lack some of them
# (-fcf-protection is x86 only). The sanitizer build and the test programs
# keep their own flags.
#
# Included from the top-level CMakeLists.txt after the targets it hardens.

option(FRAMEPROBE_HARDENING "Build frameprobe with Debian's hardening flags" ON)
if(NOT FRAMEPROBE_HARDENING)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

set(frameprobe_hardened frameprobe frameprobe_core)

# Sets the PIE link flag on executables (policy CMP0083) where the linker
# takes it; the static library is compiled position independent so that it
# links into a PIE with compilers that do not make one by default.
check_pie_supported(OUTPUT_VARIABLE frameprobe_pie_output LANGUAGES CXX)
if(CMAKE_CXX_LINK_PIE_SUPPORTED)
  set_target_properties(${frameprobe_hardened} PROPERTIES POSITION_INDEPENDENT_CODE ON)
else()
  message(STATUS "Hardening: no PIE: ${frameprobe_pie_output}")
endif()

# -mbranch-protection=standard is arm64's: return addresses signed with
# pointer authentication (a no-op on cores before ARMv8.3) and BTI landing
# pads. The linker drops the BTI mark, as it drops -fcf-protection's on x86:
# Debian 12's C start-up objects carry neither.
set(frameprobe_hardening_compile)
foreach(flag IN ITEMS -fstack-protector-strong -fstack-clash-protection -fcf-protection
                      -mbranch-protection=standard)
  string(MAKE_C_IDENTIFIER "FRAMEPROBE_CXX_HAS${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    list(APPEND frameprobe_hardening_compile ${flag})
  endif()
endforeach()

# glibc fortifies only when optimising, and warns without -O: not in Debug.
# Some distributions' compilers define _FORTIFY_SOURCE themselves, at another
# level: -U first, so that ours stands without a redefinition warning.
set(CMAKE_REQUIRED_FLAGS -O2)
check_cxx_compiler_flag(-D_FORTIFY_SOURCE=2 FRAMEPROBE_CXX_HAS_FORTIFY_SOURCE)
unset(CMAKE_REQUIRED_FLAGS)
if(FRAMEPROBE_CXX_HAS_FORTIFY_SOURCE)
  set(optimised "$<NOT:$<CONFIG:Debug>>")
  list(APPEND frameprobe_hardening_compile
    "$<${optimised}:-U_FORTIFY_SOURCE>" "$<${optimised}:-D_FORTIFY_SOURCE=2>")
endif()

set(frameprobe_hardening_link)
foreach(flag IN ITEMS LINKER:-z,relro LINKER:-z,now)
  string(MAKE_C_IDENTIFIER "FRAMEPROBE_LD_HAS${flag}" have)
  check_linker_flag(CXX ${flag} ${have})
  if(${have})
    list(APPEND frameprobe_hardening_link ${flag})
  endif()
endforeach()

foreach(target IN LISTS frameprobe_hardened)
  target_compile_options(${target} PRIVATE ${frameprobe_hardening_compile})
endforeach()
target_link_options(frameprobe PRIVATE ${frameprobe_hardening_link})
