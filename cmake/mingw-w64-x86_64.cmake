# Cross-compiles for 64-bit Windows with Debian's mingw-w64 g++. The POSIX thread model is
# chosen explicitly: the win32 one has no <thread>, <mutex> or <future>.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KOBRETHUN_MINGW_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KOBRETHUN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KOBRETHUN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KOBRETHUN_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KOBRETHUN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine in a prefix of the build tree (tools/wine-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run.sh)
