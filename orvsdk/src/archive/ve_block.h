// The block calls of the engine's stream cipher: XOR a buffer in place with
// the keystream of a key and an IV from a given keystream byte on, so that
// a long stream can be enciphered or deciphered piece by piece. Enciphering
// and deciphering are the same operation.
#pragma once

#include <cstdint>

// Key: 13 bytes are used; IV of four zero bytes. The result carries no
// meaning (0).
uint32_t veEncryptBlock(void* data, uint32_t length, const void* key, uint64_t skip);
// The same with the 4-byte IV, or four zero bytes for a null one.
uint32_t veDecryptBlock(void* data, uint32_t length, const void* key, uint64_t skip,
                        const void* iv);
