# STEP package builds the Debian package with cpack into a folder of its own
# (a package made by hand in the build tree is left alone); STEP image makes
# the booted guest's image with that package installed. Apart, so that only
# the first holds the build tree's install step from the other tests.
#   cmake -DSTEP=package -DCPACK=... -DCPACK_CONFIG=... -DDEB_DIR=... -P setup.cmake
#   cmake -DSTEP=image -DDEB_DIR=... -DPYTHON=... -DSOURCE_DIR=... -DVM_DIR=... -P setup.cmake
if(STEP STREQUAL "package")
  file(REMOVE_RECURSE ${DEB_DIR})
  execute_process(
    COMMAND ${CPACK} --config ${CPACK_CONFIG} -G DEB -B ${DEB_DIR}
    OUTPUT_FILE ${DEB_DIR}.log ERROR_FILE ${DEB_DIR}.log
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(READ ${DEB_DIR}.log log)
    message(FATAL_ERROR "cpack could not build the package:\n${log}")
  endif()
  return()
endif()

file(GLOB debs ${DEB_DIR}/frameprobe_*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "cpack left ${n} packages in ${DEB_DIR}: ${debs}")
endif()
execute_process(
  COMMAND ${PYTHON} ${SOURCE_DIR}/vm/system-setup --workdir ${VM_DIR} --deb ${debs}
  COMMAND_ERROR_IS_FATAL ANY)
