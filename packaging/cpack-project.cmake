# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it builds a package: what
# the package is stamped with and what it depends on are worked out at
# packaging time, from the checkout and from the binary as built.
include(${CPACK_FRAMEPROBE_SOURCE_DIR}/packaging/source-date-epoch.cmake)
include(${CPACK_FRAMEPROBE_SOURCE_DIR}/packaging/shlibdeps.cmake)
