#!/usr/bin/env bash
# Builds the spu-elf assembler, linker, objdump and readelf from Debian's
# binutils-source once into a cache folder; a second run finds them and returns.
# Usage: tools/spu_elf_tools.sh [prefix]   (default: .spu-elf beside the build trees)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-${TW_SPU_ELF_DIR:-$here/.spu-elf}}
bin=$prefix/bin
if [ -x "$bin/spu-elf-as" ] && [ -x "$bin/spu-elf-ld" ] && [ -x "$bin/spu-elf-objdump" ] \
   && [ -x "$bin/spu-elf-readelf" ]; then
  exit 0
fi
tarball=$(ls /usr/src/binutils/binutils-*.tar.* 2>/dev/null | head -n1 || true)
if [ -z "$tarball" ]; then
  echo "spu-elf tools: binutils-source is not installed" >&2
  exit 1
fi
work=$prefix/src
rm -rf "$work"
mkdir -p "$work"
tar -xf "$tarball" -C "$work"
srcdir=$(ls -d "$work"/binutils-*/ | head -n1)
mkdir -p "$work/obj"
cd "$work/obj"
"$srcdir/configure" --target=spu-elf --prefix="$prefix" --disable-nls --disable-werror \
  --disable-gdb --disable-sim --disable-gprof --disable-gold --disable-libctf --disable-gprofng \
  >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log" >&2; exit 1; }
jobs=${TW_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
make -j "$jobs" all-gas all-binutils all-ld >"$work/make.log" 2>&1 || { tail -n 40 "$work/make.log" >&2; exit 1; }
mkdir -p "$bin"
cp gas/as-new "$bin/spu-elf-as"
cp ld/ld-new "$bin/spu-elf-ld"
cp binutils/objdump "$bin/spu-elf-objdump"
cp binutils/readelf "$bin/spu-elf-readelf"
cd "$prefix"
rm -rf "$work"
