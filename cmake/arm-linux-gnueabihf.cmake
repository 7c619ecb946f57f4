# The router's processor: 32-bit ARM, hard-float, with Debian's cross toolchain
# (g++-arm-linux-gnueabihf). Programs built with it run here under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(FOTA_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${FOTA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FOTA_CROSS_TRIPLE}-g++)

# Debian's cross C library, and armhf packages installed beside the host's
# (multiarch: /usr/lib/arm-linux-gnueabihf, found through the library
# architecture under the root /).
set(FOTA_CROSS_SYSROOT /usr/${FOTA_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${FOTA_CROSS_SYSROOT} /)
set(CMAKE_LIBRARY_ARCHITECTURE ${FOTA_CROSS_TRIPLE})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${FOTA_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test binaries that run on the host side of the simulated device go through
# the emulator. Their shared libraries are the host's armhf packages (libc6:armhf
# comes with them), at the paths the ARM loader expects: no -L prefix, under
# which children of fork crash in qemu 7.2.
find_program(FOTA_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(FOTA_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FOTA_QEMU_ARM})
endif()

# GCC 12 misreads std::string's inline concatenation for a 32-bit size_t as an
# overlapping copy of 2 GiB (a known false -Wrestrict); the host build keeps the
# warning for our own code.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
