# Cross-builds the Windows programs for 32-bit x86 with MinGW-w64: the
# -posix compilers, whose C++ library has std::thread (sync rounds use it).
# Programs are linked statically, the C++ runtime and the thread library
# inside: one .exe each, nothing to install beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Large-address-aware: the 32-bit programs may use up to 4 GiB of address
# space on a 64-bit system (2 GiB otherwise), for the rebuild of a large index.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--large-address-aware")
