# Linux on 64-bit ARM (Android's arm64-v8a), run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KAVO_TRIPLE aarch64-linux-gnu)
set(KAVO_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
