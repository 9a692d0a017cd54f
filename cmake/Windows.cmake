# The two programs as genuine Win32 executables: PE32, GUI subsystem, the
# compiler's runtime linked in, so that they import only system DLLs.
# Included by the top CMakeLists.txt when the toolchain targets Windows.

set(PADORELLO_WIN32_LINK_OPTIONS -static -static-libgcc -static-libstdc++ -mwindows)
set(PADORELLO_WIN32_LIBRARIES user32 kernel32 winmm)

# padorello_windows_resources(out-var rc-file object [PLAYER_IMAGE exe] [DEPENDS ...])
# Compiles a resource script to a COFF object for the linker. windres runs
# from the source root, where the scripts' relative file names point.
function(padorello_windows_resources out rc object)
  cmake_parse_arguments(ARG "" "PLAYER_IMAGE" "DEPENDS" ${ARGN})
  set(defines)
  set(depends ${rc})
  if(ARG_PLAYER_IMAGE)
    # windres hands the definition to the preprocessor through a shell.
    set(defines "-DPLAYER_IMAGE_PATH=\\\"${ARG_PLAYER_IMAGE}\\\"")
    list(APPEND depends ${ARG_PLAYER_IMAGE})
  endif()
  file(GLOB sounds ${PADORELLO_SOURCE_DIR}/sounds/*.wav)
  add_custom_command(OUTPUT ${object}
    COMMAND ${PADORELLO_WINDRES} ${defines} -I ${PADORELLO_SOURCE_DIR}
            -O coff -i ${rc} -o ${object}
    WORKING_DIRECTORY ${PADORELLO_SOURCE_DIR}
    DEPENDS ${depends} ${sounds} ${ARG_DEPENDS}
    COMMENT "Compiling resources ${rc}"
    VERBATIM)
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set(${out} ${object} PARENT_SCOPE)
endfunction()

padorello_windows_resources(PLAYER_RES_OBJ ${PADORELLO_SOURCE_DIR}/player/player.rc
  ${CMAKE_CURRENT_BINARY_DIR}/player_res.o)
add_executable(zqpadorello player/winmain.cpp player/player.cpp ${PLAYER_RES_OBJ})
target_include_directories(zqpadorello PRIVATE ${PADORELLO_SOURCE_DIR})
target_link_options(zqpadorello PRIVATE ${PADORELLO_WIN32_LINK_OPTIONS})
target_link_libraries(zqpadorello PRIVATE ${PADORELLO_WIN32_LIBRARIES})

# The launcher carries the player built just before it, byte for byte.
padorello_windows_resources(LAUNCHER_RES_OBJ ${PADORELLO_SOURCE_DIR}/launcher/padorello.rc
  ${CMAKE_CURRENT_BINARY_DIR}/padorello_res.o
  PLAYER_IMAGE $<TARGET_FILE:zqpadorello> DEPENDS zqpadorello)
add_executable(padorello launcher/winmain.cpp launcher/launcher.cpp launcher/paddialog.cpp
  ${LAUNCHER_RES_OBJ})
target_include_directories(padorello PRIVATE ${PADORELLO_SOURCE_DIR})
target_link_options(padorello PRIVATE ${PADORELLO_WIN32_LINK_OPTIONS})
target_link_libraries(padorello PRIVATE ${PADORELLO_WIN32_LIBRARIES})
