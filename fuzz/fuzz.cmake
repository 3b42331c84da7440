# The fuzz targets as parts of the host build (the part FUZZ): the tree of
# fuzz/CMakeLists.txt, configured with clang++ in <build>/fuzz/targets and
# built by the host build, and their tests:
#
#   fuzz.<target>          label fuzz: libFuzzer runs the target for
#                          FRAMEPROBE_FUZZ_SECONDS from its seeds and
#                          regression inputs (fuzz/run-fuzz)
#   fuzz.regress.<target>  label unit: the target runs once over each of
#                          them, without fuzzing
#   fuzz.lua               label fuzz: mutated captures through tshark with
#                          the Wireshark plugin (fuzz/lua-mutations), when
#                          the part WIRESHARK is on
#
# Included from the top-level CMakeLists.txt when the part is on.

include(ExternalProject)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(FRAMEPROBE_FUZZ_CXX clang++ REQUIRED)
set(FRAMEPROBE_FUZZ_SECONDS 45 CACHE STRING "How long each fuzz target runs in its test (label fuzz)")
set(fuzz_src ${PROJECT_SOURCE_DIR}/fuzz)
set(fuzz_dir ${PROJECT_BINARY_DIR}/fuzz)
set(fuzz_targets tool device replay scenario)
set(fuzz_binaries)
foreach(target IN LISTS fuzz_targets)
  list(APPEND fuzz_binaries ${fuzz_dir}/targets/fuzz_${target})
endforeach()

# BUILD_ALWAYS: the tree's own build knows which sources it depends on.
ExternalProject_Add(fuzz-targets
  SOURCE_DIR ${fuzz_src}
  BINARY_DIR ${fuzz_dir}/targets
  PREFIX ${fuzz_dir}/.ep
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${FRAMEPROBE_FUZZ_CXX}
             -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DFRAMEPROBE_WERROR=${FRAMEPROBE_WERROR}
  CONFIGURE_HANDLED_BY_BUILD ON
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${fuzz_binaries}
  INSTALL_COMMAND "")

# Each target's seeds: its corpus folder, its regression inputs, and for the
# scenario parser the scenarios of the tests themselves.
set(fuzz_seeds_tool ${fuzz_src}/corpus/tool)
set(fuzz_seeds_device ${fuzz_src}/corpus/device)
set(fuzz_seeds_replay ${fuzz_src}/corpus/replay)
set(fuzz_seeds_scenario ${PROJECT_SOURCE_DIR}/tests/e2e/scenarios
  ${PROJECT_SOURCE_DIR}/tests/replay/scenarios ${PROJECT_SOURCE_DIR}/tests/recordings)

set(run_fuzz ${Python3_EXECUTABLE} ${fuzz_src}/run-fuzz)
foreach(target IN LISTS fuzz_targets)
  set(binary ${fuzz_dir}/targets/fuzz_${target})
  set(inputs ${fuzz_src}/regress/${target} ${fuzz_seeds_${target}})
  add_test(NAME fuzz.${target}
    COMMAND ${run_fuzz} fuzz ${binary} --seconds ${FRAMEPROBE_FUZZ_SECONDS}
            --scratch ${fuzz_dir}/runs --dict ${fuzz_src}/${target}.dict --corpus ${inputs})
  # A hung input is caught by libFuzzer's own timeout, well within this.
  math(EXPR timeout "${FRAMEPROBE_FUZZ_SECONDS} + 240")
  set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
  add_test(NAME fuzz.regress.${target} COMMAND ${run_fuzz} regress ${binary} --corpus ${inputs})
  set_tests_properties(fuzz.regress.${target} PROPERTIES LABELS unit TIMEOUT 120)
endforeach()

if(FRAMEPROBE_WIRESHARK)
  find_program(TSHARK tshark REQUIRED)
  # The wireshark tests' synthetic captures too, written afresh in the run's
  # own folder: several runs at once never share them.
  add_test(NAME fuzz.lua
    COMMAND ${Python3_EXECUTABLE} ${fuzz_src}/lua-mutations --tshark ${TSHARK}
            --scratch ${fuzz_dir}/runs --synth ${PROJECT_SOURCE_DIR}/tests/wireshark/synth-captures
            ${fuzz_src}/corpus/replay)
  set_tests_properties(fuzz.lua PROPERTIES LABELS "fuzz;wireshark" TIMEOUT 900)
  frameprobe_python_tests(fuzz.lua)
endif()
