# The sample title's SPU program. r3 = n, r4 = guest address of a 128-byte aligned
# block: +0x000 input, +0x080 output, +0x100 a counter line shared with PPU code.
# It leaves the sum of the squares of 1..n in LS 0x1000, GETs the input into LS
# 0x1080, leaves a checksum of the input in LS 0x1010 (the checksum routine has no
# lifted function: the dispatcher steps and interprets it), PUTs both quadwords to the
# output, writes the sum to the outbound mailbox, adds 1 to the counter's first word n
# times with GETLLAR/PUTLLC (retrying a lost reservation) and stops with 0x102. As a
# thread of an LV2 group it gets a non-zero event value in r3's second word (the low
# half of its first argument): it then sends that event (the sum waiting in the
# outbound mailbox is its data word), polls its inbound mailbox count for the PPU's
# word and leaves word + the kernel's answer as its exit status. Built
# in this folder with exactly these names (the linker records the output name in the
# file), its bytes are kSpuElf of sample/sample_spu_image.h:
#   spu-elf-as -o sample_spu.o sample_spu.s
#   spu-elf-ld -Ttext=0x200 -e _start -s -o sample_spu.elf sample_spu.o
.text
.global _start
_start:
  ori   $7, $4, 0
  il    $4, 0
  ori   $5, $3, 0
loop:
  brsl  $0, square
  a     $4, $4, $6
  ai    $5, $5, -1
  brnz  $5, loop
  stqa  $4, 0x1000
  il    $8, 0x1080
  il    $9, 0
  il    $10, 128
  il    $11, 0x40
  wrch  $ch16, $8
  wrch  $ch17, $9
  wrch  $ch18, $7
  wrch  $ch19, $10
  wrch  $ch20, $9
  wrch  $ch21, $11
  il    $13, 1
  wrch  $ch22, $13
  wrch  $ch23, $9
  rdch  $14, $ch24
  il    $20, 0x1080
  il    $21, 8
  brsl  $0, checksum
summed:
  stqa  $22, 0x1010
  il    $8, 0x1000
  ai    $12, $7, 0x80
  il    $10, 32
  il    $11, 0x20
  wrch  $ch16, $8
  wrch  $ch18, $12
  wrch  $ch19, $10
  wrch  $ch21, $11
  wrch  $ch22, $13
  wrch  $ch23, $9
  rdch  $14, $ch24
  wrch  $ch28, $4
  ai    $12, $7, 0x100
  il    $8, 0x1100
  il    $16, 1
  shlqbyi $16, $16, 12
  ori   $5, $3, 0
atom:
  wrch  $ch16, $8
  wrch  $ch18, $12
  il    $11, 0xD0
  wrch  $ch21, $11
  rdch  $14, $ch27
  lqa   $15, 0x1100
  a     $15, $15, $16
  stqa  $15, 0x1100
  il    $11, 0xB4
  wrch  $ch21, $11
  rdch  $14, $ch27
  brnz  $14, atom
  ai    $5, $5, -1
  brnz  $5, atom
  br    finish
square:
  mpy   $6, $5, $5
  bi    $0
# h = rotl(h, 5) ^ w over the big-endian words of r21 quadwords at LS r20, into r22.
checksum:
  il    $22, 0
csum_loop:
  lqd   $23, 0($20)
  roti  $22, $22, 5
  xor   $22, $22, $23
  rotqbyi $23, $23, 4
  roti  $22, $22, 5
  xor   $22, $22, $23
  rotqbyi $23, $23, 4
  roti  $22, $22, 5
  xor   $22, $22, $23
  rotqbyi $23, $23, 4
  roti  $22, $22, 5
  xor   $22, $22, $23
  ai    $20, $20, 16
  ai    $21, $21, -1
  brnz  $21, csum_loop
  bi    $0
finish:
  rotqbyi $26, $3, 4
  brz   $26, done
  wrch  $ch30, $26
  rdch  $24, $ch29
wait_mb:
  rchcnt $25, $ch29
  brz   $25, wait_mb
  rdch  $25, $ch29
  a     $25, $25, $24
  wrch  $ch28, $25
done:
  stop  0x102
