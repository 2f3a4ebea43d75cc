# kobrethun_embed_page(OUT_VAR NAMESPACE ROOT FILE...)
# Generates the embedded asset table of the page files below ROOT into a source file whose path is
# stored in OUT_VAR; it is regenerated whenever one of the files changes.
function(kobrethun_embed_page out_var namespace root)
  string(MAKE_C_IDENTIFIER "${namespace}" stem)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/${stem}_assets.cpp)
  set(inputs "")
  foreach(file ${ARGN})
    list(APPEND inputs ${root}/${file})
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND asset-gen ${output} ${namespace} ${root} ${ARGN}
    DEPENDS asset-gen ${inputs}
    COMMENT "Embedding the page files of ${root}"
    VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
