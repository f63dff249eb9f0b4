# Linux on 32-bit ARM with hardware floating point (Android's
# armeabi-v7a: ARMv7-A, VFPv3, NEON), run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR armv7)
set(KAVO_TRIPLE arm-linux-gnueabihf)
set(KAVO_QEMU qemu-arm)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=neon -mfloat-abi=hard")
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
