// AES through the processor's AES instructions. The round keys are the
// engine's own schedule, each round's four words written big-endian into
// 16 bytes (the order the instructions take the state in); the decryption
// keys are those of the equivalent inverse cipher, which is the form the
// instructions' decryption rounds expect.
#pragma once

#include <cstdint>

namespace crypto::aes_ni {

// False on processors without the instructions (or other than x86), where
// the calls below must not be made.
bool Available();

void EncryptBlock(const uint8_t* keys, uint32_t rounds, const uint8_t* in, uint8_t* out);
void DecryptBlock(const uint8_t* keys, uint32_t rounds, const uint8_t* in, uint8_t* out);

// XORs the counter-mode keystream that follows `counterBlock` into `data`
// (see IBlockCipher::AddCounterKeystream).
void AddCounterKeystream(const uint8_t* keys, uint32_t rounds, const uint8_t* counterBlock,
                         uint8_t* data, uint32_t length);

}  // namespace crypto::aes_ni
