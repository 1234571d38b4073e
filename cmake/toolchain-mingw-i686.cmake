# 32-bit Windows with mingw-w64, the program's own target; the tests run
# under 32-bit wine.
set(ISOTREE_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
