# The sample title's SPU program: r3 = n; leaves the sum of the squares of 1..n
# in LS 0x1000 and stops with 0x102. Built in this folder with exactly these names
# (the linker records the output name in the file), its bytes are kSpuElf of
# sample/sample_spu_image.h:
#   spu-elf-as -o sample_spu.o sample_spu.s
#   spu-elf-ld -Ttext=0x200 -e _start -s -o sample_spu.elf sample_spu.o
.text
.global _start
_start:
  il    $4, 0
  ori   $5, $3, 0
loop:
  brsl  $0, square
  a     $4, $4, $6
  ai    $5, $5, -1
  brnz  $5, loop
  stqa  $4, 0x1000
  stop  0x102
square:
  mpy   $6, $5, $5
  bi    $0
