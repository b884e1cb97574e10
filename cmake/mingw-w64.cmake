# Cross build of the Windows console program with Debian's mingw-w64 (the
# "posix" thread model, which std::thread and std::mutex need).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DZQW_EMBED_ASSETS=<native embed_assets> -DZQW_TESTS=OFF
# tools/build-windows.sh runs both steps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C++ runtime and winpthreads linked in, so it
# runs on a bare Windows. Winsock (ws2_32) serves the sockets; shell32 is
# there for the shell's services (the linker drops it while none is called).
# No link time stamp in the header: the same sources give the same .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
# (A cache entry: the platform's own default would replace a plain value.)
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lshell32 -lkernel32" CACHE STRING "Libraries linked into every program")
# -O2 as in the Linux build (GCC 12 warns falsely about overlapping copies in
# string concatenation at -O3, and warnings are errors in CI).
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the release build")
# Wide-character Windows APIs throughout (file names are UTF-8 inside the
# program, UTF-16 at the system's edge).
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX")
