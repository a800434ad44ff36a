# Boot program of sector 0. The BIOS loads it at 0x7C00 with the boot drive
# in DL; it moves itself to 0x0600, picks the one active partition, loads
# that partition's first sector to 0x7C00 (extended disk services when the
# BIOS has them, CHS otherwise) and jumps to it with DS:SI on the slot.
# Linked at 0x0600; bytes 437-439 hold each message's offset less 0x100.
# The build assembles it, links it and cuts out its 440 bytes for
# mbr_boot.cpp (see fdisk/CMakeLists.txt).
        .intel_syntax noprefix
        .code16
        .text
        .globl _start
_start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, 0x7C00
        mov     ds, ax
        mov     es, ax
        mov     si, 0x7C00
        mov     di, 0x0600
        mov     cx, 0x100
        cld
        rep movsw
        ljmp    0x0000, offset relocated
relocated:
        sti
        mov     [drive], dl
        mov     si, 0x07BE              # first slot
        mov     bl, 4
find:
        cmp     byte ptr [si], 0x80
        je      found
        cmp     byte ptr [si], 0
        jne     invalid
        add     si, 16
        dec     bl
        jnz     find
        int     0x18                    # nothing active: next boot device
        jmp     missing
found:
        mov     bp, si
rest:
        add     si, 16
        dec     bl
        jz      load
        cmp     byte ptr [si], 0
        je      rest
        jmp     invalid                 # a second active or a bad status
load:
        mov     di, 5                   # attempts
attempt:
        mov     dl, [drive]
        mov     ah, 0x41
        mov     bx, 0x55AA
        int     0x13
        jc      chs
        cmp     bx, 0xAA55
        jne     chs
        test    cl, 1
        jz      chs
        mov     dl, [drive]
        push    0
        push    0
        push    word ptr [bp + 10]
        push    word ptr [bp + 8]
        push    0
        push    0x7C00
        push    1
        push    0x10
        mov     si, sp
        mov     ah, 0x42
        int     0x13
        lea     sp, [si + 16]
        jnc     loaded
        jmp     again
chs:
        mov     dl, [drive]
        mov     dh, [bp + 1]
        mov     cx, [bp + 2]
        mov     bx, 0x7C00
        mov     ax, 0x0201
        int     0x13
        jnc     loaded
again:
        mov     dl, [drive]
        xor     ah, ah
        int     0x13                    # reset before the next attempt
        dec     di
        jnz     attempt
        mov     al, [messages + 1]
        jmp     print
loaded:
        cmp     word ptr [0x7DFE], 0xAA55
        jne     missing
        mov     si, bp
        mov     dl, [drive]
        ljmp    0x0000, 0x7C00
invalid:
        mov     al, [messages]
        jmp     print
missing:
        mov     al, [messages + 2]
print:
        xor     ah, ah
        add     ax, 0x0700
        mov     si, ax
next_char:
        lodsb
        test    al, al
        jz      halt
        mov     ah, 0x0E
        mov     bx, 7
        int     0x10
        jmp     next_char
halt:
        hlt
        jmp     halt
drive:
        .byte   0

        .org    0x100
text_invalid:
        .asciz  "Invalid partition table"
text_load:
        .asciz  "Error loading operating system"
text_missing:
        .asciz  "Missing operating system"

        .org    437
messages:
        .byte   text_invalid - _start - 0x100, text_load - _start - 0x100, text_missing - _start - 0x100
