# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged files before it packs
# them, with their modes as they are on disk. The install makes directories
# under the umask of whoever packages (CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
# narrows, never widens it): a umask of 077 would ship /usr/share/doc/frameprobe
# and the others as 0700. They are all 0755, as dpkg-deb's packages have
# them. Files take their modes from the install rules.
file(GLOB frameprobe_staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
if(frameprobe_staged)
  file(CHMOD_RECURSE ${frameprobe_staged} DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
