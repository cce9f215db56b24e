# orv_embed_assets(TARGET FUNCTION NAME DIRS dir... [FILES relpath=file...])
#   A static library TARGET whose one function
#     orv::shell::Assets orv::shell::NAME();
#   gives every file under the DIRS (paths relative to each dir; dot files and
#   node_modules left out) and the extra FILES, with bytes and MIME type. The
#   C++ source is generated at build time by embed_assets_gen.cmake and is
#   regenerated when any of the files changes or a file is added.
set(ORV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_assets_gen.cmake)

function(orv_embed_assets target)
  cmake_parse_arguments(ARG "" "FUNCTION" "DIRS;FILES" ${ARGN})
  set(entries "")
  set(deps "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
    list(SORT files)
    foreach(rel IN LISTS files)
      if(rel MATCHES "(^|/)\\." OR rel MATCHES "(^|/)node_modules/")
        continue()
      endif()
      list(APPEND entries "${rel}=${dir}/${rel}")
      list(APPEND deps ${dir}/${rel})
    endforeach()
  endforeach()
  foreach(pair IN LISTS ARG_FILES)
    list(APPEND entries "${pair}")
    string(REGEX REPLACE "^[^=]*=" "" file "${pair}")
    list(APPEND deps ${file})
  endforeach()

  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_files.txt)
  string(REPLACE ";" "\n" entries_text "${entries}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${entries_text}\n")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUT=${out} -DFUNCTION=${ARG_FUNCTION}
            -P ${ORV_EMBED_SCRIPT}
    DEPENDS ${deps} ${list_file} ${ORV_EMBED_SCRIPT}
    COMMENT "Embedding ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC orv_shell_api)
endfunction()
