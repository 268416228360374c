# SPDX-License-Identifier: MIT
# cmake -DMANIFEST=FILE -P uninstall.cmake removes the files that an install
# listed in FILE (the install_manifest.txt that cmake --install writes in the
# build folder), then the folders of varnolet's own that held them
# (share/doc/varnolet and its docs/) where they are left empty. Folders that
# other programs share (bin, share/man/man1) stay, as a package manager
# leaves them.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} does not exist: nothing was installed from this build")
endif()
file(STRINGS "${MANIFEST}" installed)
set(own_folders "")
foreach(file IN LISTS installed)
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    file(REMOVE "${file}")
    message(STATUS "Removed ${file}")
  endif()
  get_filename_component(folder "${file}" DIRECTORY)
  if(folder MATCHES "/doc/varnolet(/docs)?$")
    list(APPEND own_folders "${folder}")
  endif()
endforeach()
# docs/ before the folder that holds it.
list(REMOVE_DUPLICATES own_folders)
list(SORT own_folders ORDER DESCENDING)
foreach(folder IN LISTS own_folders)
  file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
  if(IS_DIRECTORY "${folder}" AND NOT left)
    file(REMOVE_RECURSE "${folder}")
    message(STATUS "Removed ${folder}")
  endif()
endforeach()
