# Boot program of the restart sector: sector 0 while an interrupted move or
# resize is recorded on the disk. Booting the disk then must not start its
# half-moved system, so this tells the user to start from recovery media and
# boots the first floppy drive once one answers with a boot sector.
# The BIOS loads it at 0x7C00; it moves itself to 0x7E00 (linked there) so
# that a loaded sector can take 0x7C00. Exactly 208 bytes, the text from
# byte 103 on; the build cuts them out for restart_boot.cpp.
        .intel_syntax noprefix
        .code16
        .text
        .globl _start
_start:
        cli
        mov     ax, cs
        mov     ss, ax
        mov     sp, 0x7BFF
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, 0x7C00
        mov     di, 0x7E00
        mov     cx, 104                 # 208 bytes
        rep movsw
        ljmp    0x0000, offset relocated
relocated:
        mov     si, offset text
print:
        lodsb
        test    al, al
        jz      waitkey
        mov     ah, 0x0E
        mov     bx, 0x0007
        int     0x10
        jmp     print
waitkey:
        xor     ah, ah
        int     0x16
        mov     di, 3                   # attempts
attempt:
        xor     ax, ax                  # reset drive 0
        xor     dx, dx
        int     0x13
        mov     ax, 0x0201              # read one sector
        mov     bx, 0x7C00
        mov     cx, 0x0001              # cylinder 0, sector 1
        xor     dx, dx                  # head 0, drive 0
        int     0x13
        jnc     loaded
        dec     di
        jnz     attempt
        jmp     relocated
loaded:
        cmp     word ptr [0x7DFE], 0xAA55
        jne     relocated
        ljmp    0x0000, 0x7C00

        .org    103
text:
        .ascii  "\n\rInterrupted operation: Insert the Recovery CD or\n\r"
        .ascii  "other Recovery Media and reboot your PC...        \n\r"
        .byte   0
