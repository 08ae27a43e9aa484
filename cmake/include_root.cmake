# torvs_include_root(<target> <scope> <base> <folder>...)
#
# Gives <target> an include root of its own that holds only the folders
# named: ${CMAKE_BINARY_DIR}/include_roots/<target>/<folder> is a link to
# <base>/<folder>. An include line "<folder>/x.h" then resolves for the
# target and for whatever links it (<scope> as in target_include_directories),
# while a header of a folder not listed is not found and the build fails.
# New files inside a listed folder are seen at once; a folder is added by
# naming it here (and re-running CMake).
function(torvs_include_root target scope base)
  set(root ${CMAKE_BINARY_DIR}/include_roots/${target})
  # Links only: removing the root never reaches the source folders behind it.
  file(REMOVE_RECURSE ${root})
  foreach(folder ${ARGN})
    if(NOT IS_DIRECTORY ${base}/${folder})
      message(FATAL_ERROR "${target}: no folder ${base}/${folder}")
    endif()
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${base}/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()
