# Cross-builds the Windows x64 executable with mingw-w64 and runs it, and its
# tests, under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model, which std::this_thread needs.
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
# The version resource.
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Debian keeps the 64-bit launcher out of PATH.
find_program(WINE64 NAMES wine64 wine HINTS /usr/lib/wine /usr/lib64/wine)
if(WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE64})
endif()
