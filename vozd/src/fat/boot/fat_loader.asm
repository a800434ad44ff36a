; The boot program of the volumes we write (FAT16 and FAT32 boot sectors,
; the FAT32 second boot sector and their backups). The volume holds no
; system to load: the program prints the text that follows it, waits for a
; key and hands the machine back to the BIOS (int 19h).
;
; Real mode. It runs at any offset of the sector and under either
; 0000:7C00 or 07C0:0000, so it finds its text from its own address.
        bits 16
        org 0

start:  cli
        xor ax, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld
        push cs
        pop ds
        call here
here:   pop si
        add si, text - here
next:   lodsb
        test al, al
        jz wait_key
        mov ah, 0x0E
        mov bx, 7
        int 0x10
        jmp short next
wait_key:
        xor ax, ax
        int 0x16
        int 0x19
hang:   hlt
        jmp short hang
text:                           ; the message, NUL-terminated, follows
