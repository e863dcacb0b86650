# Cross-building for 64-bit Windows with Debian's MinGW-w64 (posix thread model:
# the win32 model has no std::thread). Libraries without a MinGW package come from
# scripts/windows-deps.sh, whose folder is ORVANTA_WINDOWS_DEPS.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVANTA_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANTA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANTA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANTA_MINGW}-windres)

if(NOT ORVANTA_WINDOWS_DEPS AND DEFINED ENV{ORVANTA_WINDOWS_DEPS})
  set(ORVANTA_WINDOWS_DEPS $ENV{ORVANTA_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANTA_MINGW} ${ORVANTA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Never the host's pkg-config files.
set(ENV{PKG_CONFIG_LIBDIR} "${ORVANTA_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe: no libstdc++/winpthread DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
