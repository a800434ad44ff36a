// The password-field cipher: a password as lower-case hexadecimal text and
// back, salted so that one password never gives the same text twice.
//
// Both forms rest on key material built into the engine, which the script
// interpreter shares: this keeps passwords out of plain sight in scripts,
// it does not protect them from anyone who holds the engine.
#pragma once

#include <cstddef>
#include <cstdint>

class CBlockEncryption;

namespace pwcipher {

// The text field of acts 372 and 374, and of every caller's buffer.
inline constexpr size_t kFieldSize = 4096;
// The longest password the long form carries: its text fills the field.
inline constexpr size_t kMaxLongPassword = 2037;
// The short form's 16-byte block holds 3 salt bytes and 13 password bytes.
inline constexpr size_t kMaxShortPassword = 13;
inline constexpr size_t kSaltBytes = 3;

// Key material and IV of the long form, first byte first.
inline constexpr uint8_t kKeyMaterial[8] = {0x5a, 0x17, 0xc3, 0xe8, 0x0b, 0x6d, 0x29, 0xf4};
inline constexpr uint8_t kIV[8] = {0xc4, 0xe1, 0x9b, 0x07, 0x36, 0xa2, 0x5f, 0xd8};

// Runs the keyed cipher chained over the first length bytes (a multiple of
// its block size) of buffer, in place. 0 or the cipher's status.
uint32_t Chained(CBlockEncryption& cipher, uint8_t* buffer, uint32_t length, bool encipher);

}  // namespace pwcipher

// Enciphers or deciphers the first n bytes, rounded up to a multiple of 8,
// of buffer in place: the engine's Blowfish keyed with the MD5 of the key
// material, chained from the IV.
void EncryptDecryptPasswordExCore(uint8_t* buffer, uint32_t n, bool encipher);
