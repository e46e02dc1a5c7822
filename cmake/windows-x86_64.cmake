# Cross-builds for 64-bit Windows with mingw-w64 (scripts/build-windows passes this file as
# CMAKE_TOOLCHAIN_FILE). The posix-thread compilers are the ones whose C++ library has
# std::thread and std::mutex. MOTREK_WINDOWS_PREFIX names the directory where the
# dependencies were installed as static libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

# Carried into the try_compile projects CMake makes while it checks the compilers.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MOTREK_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${MOTREK_WINDOWS_PREFIX})
set(CMAKE_PREFIX_PATH ${MOTREK_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The executables need no DLL beyond the system's: the C++ runtime, libgcc and winpthread
# are linked in, and the symbols are stripped.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -s")

# Test programs run under wine. Their tests are listed when ctest runs, not while they are
# built, so that building needs no wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
