# Cross-builds for arm64 with Debian's cross toolchain (crossbuild-essential-arm64) and
# the :arm64 development packages installed through multiarch. The programs the build
# runs on what it built (JUCE's helpers that write the VST 3 and LV2 manifests, the
# test discovery) run under qemu-user, with the arm64 libraries from multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
