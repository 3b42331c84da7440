# Installs the build tree the way the Debian package is made (DESTDIR, prefix
# /usr) into a staging folder of its own, and builds the guest's udev folder
# from every rule file that landed in the rules folder, so that the udev
# cases run the rule as it ships. ARCH is the guest's architecture, whose
# udev goes into the folder (the rule file is the same for all).
#   cmake -DBUILD_DIR=... -DSTAGE=... -DRULES_DIR=... -DPYTHON=... -DSOURCE_DIR=...
#         -DVM_DIR=... -DUDEV_ROOT=... [-DARCH=arm64] -P udev-root.cmake
if(NOT ARCH)
  set(ARCH amd64)
endif()
file(REMOVE_RECURSE ${STAGE})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE}
          ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
  COMMAND_ERROR_IS_FATAL ANY)
if(IS_ABSOLUTE "${RULES_DIR}")
  set(rules_dir ${STAGE}${RULES_DIR})
else()
  set(rules_dir ${STAGE}/usr/${RULES_DIR})
endif()
file(GLOB rules ${rules_dir}/*.rules)
if(NOT rules)
  message(FATAL_ERROR "the install put no rule file in ${rules_dir}")
endif()
execute_process(
  COMMAND ${PYTHON} ${SOURCE_DIR}/vm/udev-root --workdir ${VM_DIR} --arch ${ARCH}
          --out ${UDEV_ROOT} ${rules}
  COMMAND_ERROR_IS_FATAL ANY)
