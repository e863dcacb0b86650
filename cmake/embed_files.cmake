# orv_embed_files(OUTPUT <file.cc> DIR <folder> FUNCTION <qualified name> FILES <paths...>)
# Generates a C++ source that holds the bytes of FILES (paths under DIR) and defines
# `std::span<const orv::app::EmbeddedFile> FUNCTION()`, regenerated whenever a file
# changes. In script mode (cmake -P) this file does the generating itself.
if(CMAKE_SCRIPT_MODE_FILE)
  string(REPLACE "|" ";" files "${FILES}")
  set(body "// Generated from ${DIR} by cmake/embed_files.cmake; do not edit.\n")
  string(APPEND body "#include \"app/localapi/router_files.h\"\n\nnamespace {\n")
  set(table "")
  set(i 0)
  foreach(path IN LISTS files)
    file(RELATIVE_PATH name "${DIR}" "${path}")
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND body "const char kFile${i}[] = {${bytes} 0};\n")
    string(APPEND table "    {\"${name}\", {kFile${i}, ${size}}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND body "const orv::app::EmbeddedFile kFiles[] = {\n${table}    {}};\n}  // namespace\n\n")
  string(APPEND body "std::span<const orv::app::EmbeddedFile> ${FUNCTION}() {\n")
  string(APPEND body "  return {kFiles, ${i}};\n}\n")
  file(WRITE "${OUTPUT}.tmp" "${body}")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(ORV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
function(orv_embed_files)
  cmake_parse_arguments(E "" "OUTPUT;DIR;FUNCTION" "FILES" ${ARGN})
  list(JOIN E_FILES "|" joined)
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${E_OUTPUT} -DDIR=${E_DIR} -DFUNCTION=${E_FUNCTION}
            "-DFILES=${joined}" -P ${ORV_EMBED_SCRIPT}
    DEPENDS ${E_FILES} ${ORV_EMBED_SCRIPT}
    COMMENT "Embedding ${E_DIR}"
    VERBATIM)
endfunction()
