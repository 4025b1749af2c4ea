# Cross build for the device (arm64) with Debian's cross compiler and the :arm64 -dev packages
# (scripts/install-deps --cross). Programs built here run under qemu-user, so ctest can run the
# test executables on this machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# "/" as well: Debian's multiarch -dev packages live under /usr, not under the cross sysroot.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must read the arm64 .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(MONITOR_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64)
if(MONITOR_QEMU_AARCH64)
  # Named explicitly: binfmt_misc is not mounted on the build machines. The arm64 loader and
  # libraries come from the :arm64 packages under /lib and /usr/lib/aarch64-linux-gnu.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MONITOR_QEMU_AARCH64})
endif()
