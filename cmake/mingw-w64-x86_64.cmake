# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAVRIMO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVRIMO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVRIMO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVRIMO_MINGW_PREFIX}-windres)
# The build adds the prefix of FFmpeg for Windows (scripts/windows.sh).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TAVRIMO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Header-only packages (CLI11) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
