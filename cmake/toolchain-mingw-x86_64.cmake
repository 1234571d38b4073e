# 64-bit Windows with mingw-w64; the tests run under 64-bit wine.
set(ISOTREE_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
