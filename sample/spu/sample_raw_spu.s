# The sample title's raw SPU program: it writes one value to its outbound interrupt
# mailbox and stops with 0x101. Built in this folder with exactly these names (the
# linker records the output name in the file), its bytes are kRawSpuElf of
# sample/step_raw_spu.h:
#   spu-elf-as -o sample_raw_spu.o sample_raw_spu.s
#   spu-elf-ld -Ttext=0x200 -e _start -s -o sample_raw_spu.elf sample_raw_spu.o
.text
.global _start
_start:
  ilhu  $3, 0x80C0
  iohl  $3, 0xFFEE
  wrch  $ch30, $3
  stop  0x101
