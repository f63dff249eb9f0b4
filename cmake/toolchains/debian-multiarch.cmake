# Cross build for a Debian multiarch target: clang compiles for the
# target triple and lld links, against the target's C and C++ libraries
# and FFmpeg installed beside the host's (dpkg --add-architecture; packages
# NAME:ARCH). The including file sets KAVO_TRIPLE and KAVO_QEMU first.
#
# Debian's g++-<triple> cross compilers would do as well, but they
# conflict with g++-multilib, which the 32-bit checks of the test suite
# need; clang reaches every target from one installation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${KAVO_TRIPLE})

find_program(KAVO_CLANG NAMES clang-14 clang REQUIRED)
find_program(KAVO_CLANGXX NAMES clang++-14 clang++ REQUIRED)
set(CMAKE_C_COMPILER ${KAVO_CLANG})
set(CMAKE_CXX_COMPILER ${KAVO_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${KAVO_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${KAVO_TRIPLE})
set(CMAKE_ASM_COMPILER_TARGET ${KAVO_TRIPLE})
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld")
endforeach()

# The target's libraries live in /usr/lib/<triple> and its headers in
# /usr/include/<triple> beside the shared /usr/include; programs (ffmpeg,
# javac) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/lib/${KAVO_TRIPLE} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KAVO_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Target programs (the tests, their discovery) run under qemu-user, which
# finds the target's loader and libraries where multiarch put them.
find_program(KAVO_QEMU_PROGRAM NAMES ${KAVO_QEMU})
if(KAVO_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVO_QEMU_PROGRAM})
endif()
