// The archive library's password scrambler: bytes 0 to 2 of a record stay
// in clear as salt, the rest is enciphered with a key made from the salt
// and the library's key text.
#pragma once

#include <cstdint>

// Scrambles (encrypt non-zero) or unscrambles (0) the record in place; a
// null record or one of 3 bytes or fewer is left as it is. 1 when done, 0
// when the cipher could not be made (the record is then unchanged).
uint32_t naEncryptPwd(uint8_t* record, uint32_t length, uint32_t encrypt);

// The key text the scrambler starts from: a setting of at most 15
// characters, "@@qLvMudoBeTzHw" unless set. Null restores that default.
// Records scrambled under one text unscramble only under the same text.
void naSetPwdKeyText(const char* text);
// The text in use (16 bytes, NUL-padded).
void naGetPwdKeyText(char out[16]);
