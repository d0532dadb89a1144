# vevarari_embed(OUT_VAR NAME FILE): writes a C++ source that defines
#   extern const unsigned char NAME[]; extern const unsigned long NAME_size;
# holding the bytes of FILE, and appends its path to OUT_VAR.
function(vevarari_embed out_var name file)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${name}.cpp")
    add_custom_command(
        OUTPUT "${out}"
        COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DNAME=${name}
                -P "${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake"
        DEPENDS "${file}" "${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake"
        VERBATIM)
    set(${out_var} ${${out_var}} "${out}" PARENT_SCOPE)
endfunction()
