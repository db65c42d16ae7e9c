# Cross-compiling for 64-bit ARM Linux with Debian's cross toolchain (g++-aarch64-linux-gnu) against a
# private sysroot of unpacked arm64 packages (scripts/cross-build.sh makes it).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake -DORBISTO_SYSROOT=/path/to/sysroot
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(ORBISTO_SYSROOT "$ENV{ORBISTO_SYSROOT}" CACHE PATH "Root of the unpacked arm64 packages")
if(NOT ORBISTO_SYSROOT OR NOT EXISTS "${ORBISTO_SYSROOT}/usr/include")
    message(FATAL_ERROR "ORBISTO_SYSROOT must name an arm64 sysroot (scripts/cross-build.sh arm64 makes one)")
endif()
# try_compile projects see only the cache: hand the sysroot on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORBISTO_SYSROOT)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT "${ORBISTO_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${ORBISTO_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ORBISTO_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ORBISTO_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${ORBISTO_SYSROOT}/usr/lib/pkgconfig:${ORBISTO_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test discovery and ctest run the test binaries through user-mode emulation; the emulator finds the
# arm64 loader and libraries through QEMU_LD_PREFIX, which child programs inherit as well.
find_program(ORBISTO_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(ORBISTO_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${ORBISTO_QEMU_AARCH64};-L;${ORBISTO_SYSROOT}")
endif()
