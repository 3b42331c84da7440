# The same commit builds the same binary in any build folder: the source and
# build folders' paths are written as "." into the debug information (and
# so into the build ID, which the stripped binary keeps) and into __FILE__.
# The build folder's map comes last so that it wins when it lies inside the
# source folder.
#
# Included from the top-level CMakeLists.txt after the targets it covers.

include(CheckCXXCompilerFlag)

check_cxx_compiler_flag(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. FRAMEPROBE_CXX_HAS_FILE_PREFIX_MAP)
if(FRAMEPROBE_CXX_HAS_FILE_PREFIX_MAP)
  foreach(target IN ITEMS frameprobe frameprobe_core)
    target_compile_options(${target} PRIVATE
      -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
  endforeach()
endif()
