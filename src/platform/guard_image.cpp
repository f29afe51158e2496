// The guard program's image, carried inside this layer (see guard.cpp). The build makes the
// program first and names it in VANTORIX_GUARD_PROGRAM.
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl vantorix_guard_image\n"
    ".hidden vantorix_guard_image\n"
    "vantorix_guard_image:\n"
    ".incbin \"" VANTORIX_GUARD_PROGRAM "\"\n"
    ".globl vantorix_guard_image_end\n"
    ".hidden vantorix_guard_image_end\n"
    "vantorix_guard_image_end:\n"
    ".previous\n");
