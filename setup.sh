#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, only those missing
# (libclang-rt-14-dev: clang's libFuzzer and sanitizer runtimes, which clang only recommends),
# and builds the spu-elf tools once (tools/spu_elf_tools.sh; a second run costs nothing).
# As root it installs them; otherwise it prints the command to run.
set -eu
pkgs=(cmake ninja-build g++ clang libgtest-dev libgmock-dev googletest libbenchmark-dev
      binutils-powerpc64-linux-gnu binutils tzdata binutils-source flex bison texinfo libmpfr-dev
      glslang-tools spirv-tools glslang-dev python3-numpy socat openssl libsdl2-dev sox
      libstb-dev libjpeg62-turbo-dev zlib1g-dev libfreetype-dev python3-pil python3-fonttools libjpeg-turbo-progs
      giflib-tools pngcheck fonts-dejavu-core libsdl2-ttf-dev fonts-ipafont-gothic dnsmasq-base iproute2
      libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers libxxhash-dev libavcodec-dev ffmpeg pkg-config
      libgl-dev mingw-w64-common libswscale-dev libimgui-dev libfontconfig-dev fonts-nanum
      xvfb x11-utils libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
spu_tools() { "$(dirname "$0")/tools/spu_elf_tools.sh"; }
if [ ${#missing[@]} -eq 0 ]; then
  spu_tools
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
  spu_tools
else
  echo "missing packages; run as root:"
  echo "  apt-get update && apt-get install -y ${missing[*]}"
  exit 1
fi
