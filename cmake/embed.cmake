# korvalin_embed(<target> <file> <namespace> <function>)
# Compiles <file> (relative to the calling directory) into <target> as the
# bytes that `std::string_view <namespace>::<function>()` returns, rebuilt
# whenever the file changes.
function(korvalin_embed target input namespace function)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${input})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${function}_embedded.cc)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${source} -DOUTPUT=${output} -DNAMESPACE=${namespace}
            -DFUNCTION=${function} -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
