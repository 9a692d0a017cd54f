# Resource scripts are compiled by a real resource compiler. On Windows the
# result is linked as usual; on Linux the compiled .res is embedded in the
# executable and the platform layer reads it.

find_program(PADORELLO_WINDRES NAMES i686-w64-mingw32-windres windres REQUIRED)

# padorello_compile_resources(target rc-file output [FORMAT res|coff]
#                             [PLAYER_IMAGE path] [DEPENDS targets])
# Compiles a resource script into a .res file (embedded on Linux) or a COFF
# object (linked on Windows). windres runs from the source root, where the
# scripts' relative file names point.
function(padorello_compile_resources target rc output)
  cmake_parse_arguments(ARG "" "FORMAT;PLAYER_IMAGE" "DEPENDS" ${ARGN})
  if(NOT ARG_FORMAT)
    set(ARG_FORMAT res)
  endif()
  set(defines)
  set(depends ${rc})
  if(ARG_PLAYER_IMAGE)
    # windres hands the definition to the preprocessor through a shell.
    set(defines "-DPLAYER_IMAGE_PATH=\\\"${ARG_PLAYER_IMAGE}\\\"")
    list(APPEND depends ${ARG_PLAYER_IMAGE})
  endif()
  file(GLOB sounds ${PADORELLO_SOURCE_DIR}/sounds/*.wav)
  add_custom_command(OUTPUT ${output}
    COMMAND ${PADORELLO_WINDRES} ${defines} -I ${PADORELLO_SOURCE_DIR}
            -O ${ARG_FORMAT} -i ${rc} -o ${output}
    WORKING_DIRECTORY ${PADORELLO_SOURCE_DIR}
    DEPENDS ${depends} ${sounds} ${ARG_DEPENDS}
    COMMENT "Compiling resources ${rc}"
    VERBATIM)
  if(ARG_FORMAT STREQUAL "coff")
    set_source_files_properties(${output} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  endif()
  add_custom_target(${target} DEPENDS ${output})
endfunction()

# padorello_embed_resources(executable res-target res-file)
function(padorello_embed_resources exe res_target res)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${exe}_resources.S)
  file(WRITE ${asm}
"    .section .rodata
    .balign 16
    .global padorello_resources_begin
padorello_resources_begin:
    .incbin \"${res}\"
    .global padorello_resources_end
padorello_resources_end:
    .section .note.GNU-stack,\"\",@progbits
")
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${res})
  target_sources(${exe} PRIVATE ${asm})
  add_dependencies(${exe} ${res_target})
endfunction()
