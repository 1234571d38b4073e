# Cross build for Windows with Debian's mingw-w64 compilers (the posix thread
# model, which the C++ library's threads need), for the processor that the
# including toolchain file names in ISOTREE_MINGW_PROCESSOR. The tests run
# under wine through cmake/wine-run, 32- or 64-bit to match.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ISOTREE_MINGW_PROCESSOR})
set(isotree_mingw_target ${ISOTREE_MINGW_PROCESSOR}-w64-mingw32)

set(CMAKE_C_COMPILER ${isotree_mingw_target}-gcc-posix)
set(CMAKE_CXX_COMPILER ${isotree_mingw_target}-g++-posix)
set(CMAKE_RC_COMPILER ${isotree_mingw_target}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${isotree_mingw_target})
# Debian ships only zlib for mingw-w64; tools/build-windows-codecs.sh
# cross-builds the other compression libraries into a folder of their own.
if(DEFINED ENV{ISOTREE_WINDOWS_CODECS})
  set(isotree_windows_codecs $ENV{ISOTREE_WINDOWS_CODECS})
else()
  get_filename_component(isotree_windows_codecs ${CMAKE_CURRENT_LIST_DIR}/../build/windows-codecs
    ABSOLUTE)
endif()
if(EXISTS ${isotree_windows_codecs}/${isotree_mingw_target}/lib)
  list(APPEND CMAKE_FIND_ROOT_PATH ${isotree_windows_codecs}/${isotree_mingw_target})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's own run time goes into every program and library, so that
# they need nothing beyond the system's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)

if(ISOTREE_MINGW_PROCESSOR STREQUAL "x86_64")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run;64)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run;32)
endif()
