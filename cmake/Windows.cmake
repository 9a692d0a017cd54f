# The two programs as genuine Win32 executables: PE32, GUI subsystem, the
# compiler's runtime linked in, so that they import only system DLLs.
# Included by the top CMakeLists.txt when the toolchain targets Windows.

set(PADORELLO_WIN32_LINK_OPTIONS -static -static-libgcc -static-libstdc++ -mwindows)
set(PADORELLO_WIN32_LIBRARIES user32 kernel32 winmm)

set(PLAYER_RES_OBJ ${CMAKE_CURRENT_BINARY_DIR}/player_res.o)
padorello_compile_resources(player_res ${PADORELLO_SOURCE_DIR}/player/player.rc ${PLAYER_RES_OBJ}
  FORMAT coff)
add_executable(zqpadorello player/winmain.cpp player/player.cpp ${PLAYER_RES_OBJ})
target_include_directories(zqpadorello PRIVATE ${PADORELLO_SOURCE_DIR})
target_link_options(zqpadorello PRIVATE ${PADORELLO_WIN32_LINK_OPTIONS})
target_link_libraries(zqpadorello PRIVATE ${PADORELLO_WIN32_LIBRARIES})

# The launcher carries the player built just before it, byte for byte.
set(LAUNCHER_RES_OBJ ${CMAKE_CURRENT_BINARY_DIR}/padorello_res.o)
padorello_compile_resources(launcher_res ${PADORELLO_SOURCE_DIR}/launcher/padorello.rc
  ${LAUNCHER_RES_OBJ} FORMAT coff PLAYER_IMAGE $<TARGET_FILE:zqpadorello> ICON DEPENDS zqpadorello)
add_executable(padorello launcher/winmain.cpp launcher/launcher.cpp launcher/paddialog.cpp
  ${LAUNCHER_RES_OBJ})
target_include_directories(padorello PRIVATE ${PADORELLO_SOURCE_DIR})
target_link_options(padorello PRIVATE ${PADORELLO_WIN32_LINK_OPTIONS})
target_link_libraries(padorello PRIVATE ${PADORELLO_WIN32_LIBRARIES})

include(${PADORELLO_SOURCE_DIR}/cmake/Package.cmake)
