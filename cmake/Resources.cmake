# Resource scripts are compiled by a real resource compiler. On Windows the
# result is linked as usual; on Linux the compiled .res is embedded in the
# executable and the platform layer reads it.

find_program(PADORELLO_WINDRES NAMES i686-w64-mingw32-windres windres REQUIRED)

# The icon is drawn once, as SVG: the PNG sizes of the hicolor theme are made
# from it, and from them the Win32 icon file and the pixels of the Linux
# windows' icon.
find_program(PADORELLO_RSVG_CONVERT rsvg-convert REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(PADORELLO_ICON_SVG ${PADORELLO_SOURCE_DIR}/desktop/padorello.svg)
set(PADORELLO_ICON_ROOT ${CMAKE_BINARY_DIR}/icons)
set(PADORELLO_ICON_PNGS)
foreach(size IN ITEMS 16 22 24 32 48 64 128 256)
  set(png ${PADORELLO_ICON_ROOT}/${size}x${size}/apps/padorello.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PADORELLO_ICON_ROOT}/${size}x${size}/apps
    COMMAND ${PADORELLO_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${PADORELLO_ICON_SVG}
    DEPENDS ${PADORELLO_ICON_SVG}
    VERBATIM)
  list(APPEND PADORELLO_ICON_PNGS ${png})
endforeach()
set(PADORELLO_ICON_FILE ${CMAKE_BINARY_DIR}/padorello.ico)
set(PADORELLO_ICON_PIXELS ${CMAKE_BINARY_DIR}/padorello-icon.z)
add_custom_command(OUTPUT ${PADORELLO_ICON_FILE} ${PADORELLO_ICON_PIXELS}
  COMMAND ${Python3_EXECUTABLE} ${PADORELLO_SOURCE_DIR}/cmake/icons.py
          ${PADORELLO_ICON_FILE} ${PADORELLO_ICON_PIXELS} ${PADORELLO_ICON_PNGS}
  DEPENDS ${PADORELLO_SOURCE_DIR}/cmake/icons.py ${PADORELLO_ICON_PNGS}
  COMMENT "Making the icon"
  VERBATIM)
add_custom_target(padorello_icon DEPENDS ${PADORELLO_ICON_FILE} ${PADORELLO_ICON_PIXELS})

# padorello_compile_resources(target rc-file output [FORMAT res|coff]
#                             [PLAYER_IMAGE path] [ICON] [DEPENDS targets])
# Compiles a resource script into a .res file (embedded on Linux) or a COFF
# object (linked on Windows); ICON names the icon file for the script as
# PADORELLO_ICON_PATH. windres runs from the source root, where the
# scripts' relative file names point.
function(padorello_compile_resources target rc output)
  cmake_parse_arguments(ARG "ICON" "FORMAT;PLAYER_IMAGE" "DEPENDS" ${ARGN})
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
  if(ARG_ICON)
    list(APPEND defines "-DPADORELLO_ICON_PATH=\\\"${PADORELLO_ICON_FILE}\\\"")
    list(APPEND depends ${PADORELLO_ICON_FILE})
    list(APPEND ARG_DEPENDS padorello_icon)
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
