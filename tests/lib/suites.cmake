# How the suites register their tests: the Python scripts' module path, the
# platforms a suite runs its guests on, and the one function that registers
# a suite's cases on a platform. Included by the top-level CMakeLists.txt.

# The suites' scripts import the shared modules of tests/lib and the test
# VM's package (vm/fpvm) from here, never by editing sys.path.
set(FRAMEPROBE_TEST_PYTHONPATH ${PROJECT_SOURCE_DIR}/tests/lib:${PROJECT_SOURCE_DIR}/vm)

# frameprobe_python_tests(test...): the tests run Python scripts of tests/.
function(frameprobe_python_tests)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT
    "PYTHONPATH=${FRAMEPROBE_TEST_PYTHONPATH}")
endfunction()

# The platforms: a guest's architecture, its kernel's Debian release and
# where its devices are plugged in (vm/run --usb: xhci, hub or ehci; xhci
# unless USB says otherwise), with further vm/run options (VM_ARGS, passed
# to a case script as --vm-arg=OPTION). A platform's tests are labelled by
# its name, or by its LABELS; the default platform's by none.
#   guest_platform(NAME ARCH arch KERNEL release [USB xhci|hub|ehci]
#                  [LABELS label...] [VM_ARGS option...])
function(guest_platform name)
  cmake_parse_arguments(P "" "ARCH;KERNEL;USB" "LABELS;VM_ARGS" ${ARGN})
  if(NOT P_USB)
    set(P_USB xhci)
  endif()
  if(NOT P_LABELS AND NOT name STREQUAL "default")
    set(P_LABELS ${name})
  endif()
  foreach(key ARCH KERNEL USB LABELS VM_ARGS)
    set_property(GLOBAL PROPERTY FRAMEPROBE_PLATFORM_${name}_${key} "${P_${key}}")
  endforeach()
endfunction()

# guest_platform_get(NAME KEY var): one of a platform's ARCH, KERNEL, USB,
# LABELS and VM_ARGS.
function(guest_platform_get name key var)
  get_property(value GLOBAL PROPERTY FRAMEPROBE_PLATFORM_${name}_${key})
  set(${var} "${value}" PARENT_SCOPE)
endfunction()

# amd64 on Debian 12's kernel, the device on an xHCI root port.
guest_platform(default ARCH amd64 KERNEL debian12)
# Behind QEMU's full-speed hub (the device at full speed, 64-byte bulk
# endpoints) and on EHCI.
guest_platform(hub ARCH amd64 KERNEL debian12 USB hub)
guest_platform(ehci ARCH amd64 KERNEL debian12 USB ehci)
# Debian 13's kernel (6.12) under the same user space, on each controller.
guest_platform(debian13 ARCH amd64 KERNEL debian13)
guest_platform(debian13-hub ARCH amd64 KERNEL debian13 USB hub LABELS debian13 hub)
guest_platform(debian13-ehci ARCH amd64 KERNEL debian13 USB ehci LABELS debian13 ehci)
# The arm64 build in an arm64 guest: the cross build's, or on arm64 this
# tree's own.
guest_platform(arm64 ARCH arm64 KERNEL debian12)

# A suite of cases in guests: SCRIPT (a script of tests/lib/suite.py's
# main) lists its cases with --list and runs one with the platform's
# options. Its tests take TIMEOUT, need the FIXTURES beside their guest's,
# and carry no platform label with NO_PLATFORM_LABELS.
#   guest_suite(NAME SCRIPT script TIMEOUT seconds [FIXTURES fixture...]
#               [NO_PLATFORM_LABELS])
function(guest_suite suite)
  cmake_parse_arguments(S "NO_PLATFORM_LABELS" "SCRIPT;TIMEOUT" "FIXTURES" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${S_SCRIPT})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${FRAMEPROBE_TEST_PYTHONPATH}
      ${Python3_EXECUTABLE} ${S_SCRIPT} --list
    OUTPUT_VARIABLE S_CASES COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" S_CASES "${S_CASES}")
  list(FILTER S_CASES EXCLUDE REGEX "^$")
  foreach(key SCRIPT TIMEOUT FIXTURES NO_PLATFORM_LABELS CASES)
    set_property(GLOBAL PROPERTY FRAMEPROBE_SUITE_${suite}_${key} "${S_${key}}")
  endforeach()
endfunction()

# The folder a suite's test PREFIX.CASE leaves its results in.
function(guest_suite_out test var)
  string(REPLACE "." "/" dir ${test})
  set(${var} ${CMAKE_CURRENT_BINARY_DIR}/${dir} PARENT_SCOPE)
endfunction()

# The cases of a suite on a platform: tests SUITE.<case> on the default
# platform, SUITE-PLATFORM.<case> on the others, each with -asan after
# them for the tool under the sanitizers, labelled SUITE, the variant and
# the platform's labels. A suite that names no VARIANTS runs the tool as
# built, its tests without a variant label. ARGS go to the script after
# the platform's options; TESTS names a variable for the tests registered.
# A platform this build has no tool for is left out.
#   guest_suite_on(SUITE PLATFORM CASES ALL|case... [VARIANTS plain|asan...]
#                  [ARGS arg...] [TESTS var])
function(guest_suite_on suite platform)
  cmake_parse_arguments(P "" "TESTS" "CASES;VARIANTS;ARGS" ${ARGN})
  if(P_TESTS)
    set(${P_TESTS} "" PARENT_SCOPE)
  endif()
  foreach(key SCRIPT TIMEOUT FIXTURES NO_PLATFORM_LABELS CASES)
    get_property(S_${key} GLOBAL PROPERTY FRAMEPROBE_SUITE_${suite}_${key})
  endforeach()
  foreach(key ARCH KERNEL USB LABELS VM_ARGS)
    guest_platform_get(${platform} ${key} ${key})
  endforeach()
  if(NOT S_SCRIPT OR NOT ARCH)
    message(FATAL_ERROR "guest_suite_on: no suite ${suite} or no platform ${platform}")
  endif()
  if(P_CASES STREQUAL "ALL")
    set(P_CASES ${S_CASES})
  endif()
  foreach(c IN LISTS P_CASES)
    if(NOT c IN_LIST S_CASES)
      message(FATAL_ERROR "${suite} on ${platform}: no case ${c} in ${S_SCRIPT}")
    endif()
  endforeach()
  set(variant_label ON)
  if(NOT P_VARIANTS)
    set(P_VARIANTS plain)
    set(variant_label OFF)
  endif()
  if(S_NO_PLATFORM_LABELS)
    set(LABELS)
  endif()
  e2e_tool(${ARCH} plain tool_plain)
  e2e_tool(${ARCH} asan tool_asan)
  if(NOT tool_plain)
    return()
  endif()
  e2e_guest(${ARCH} ${KERNEL})
  set(platform_args --arch ${ARCH} --kernel ${KERNEL} --usb ${USB})
  foreach(arg IN LISTS VM_ARGS)
    list(APPEND platform_args --vm-arg=${arg})
  endforeach()
  set(fixtures ${S_FIXTURES} e2e_vm_${ARCH}_${KERNEL})
  set(tests)
  foreach(variant IN LISTS P_VARIANTS)
    set(prefix ${suite})
    if(NOT platform STREQUAL "default")
      string(APPEND prefix -${platform})
    endif()
    if(variant STREQUAL "asan")
      string(APPEND prefix -asan)
    endif()
    set(labels ${suite})
    if(variant_label)
      list(APPEND labels ${variant})
    endif()
    list(APPEND labels ${LABELS})
    foreach(c IN LISTS P_CASES)
      guest_suite_out(${prefix}.${c} out)
      add_test(NAME ${prefix}.${c}
        COMMAND ${Python3_EXECUTABLE} ${S_SCRIPT} ${c}
          --tool ${tool_${variant}} --emu $<TARGET_FILE:emu-device> ${platform_args}
          --workdir ${E2E_VM_DIR} ${P_ARGS} --out ${out})
      set_tests_properties(${prefix}.${c} PROPERTIES LABELS "${labels}" TIMEOUT ${S_TIMEOUT}
        FIXTURES_REQUIRED "${fixtures}")
      if(variant STREQUAL "asan")
        set_property(TEST ${prefix}.${c} APPEND PROPERTY ENVIRONMENT ${E2E_SANITIZER_ENV})
      endif()
      list(APPEND tests ${prefix}.${c})
    endforeach()
  endforeach()
  if(tests)
    frameprobe_python_tests(${tests})
  endif()
  if(P_TESTS)
    set(${P_TESTS} ${tests} PARENT_SCOPE)
  endif()
endfunction()
