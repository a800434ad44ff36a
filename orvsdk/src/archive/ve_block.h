// The block calls of the engine's stream cipher: XOR a buffer in place with
// the keystream of a key and an IV from a given keystream byte on, so that
// a long stream can be enciphered or deciphered in slices. Enciphering
// and deciphering are the same operation. The keystream is the engine's one
// stream cipher (crypto::CVeskCipher); these calls only drive it.
//
// The format's cipher keeps out a casual reader only: one keystream serves
// a whole archive and the key blob is checked by a CRC.
#pragma once

#include <cstdint>

#include "core/api/orvsdk_api.h"

namespace crypto {
class CVeskCipher;
}
namespace core {
class TMemMgr;
}

inline constexpr uint32_t kVeKeyBytes = 13;
inline constexpr uint32_t kVeIVBytes = 4;
inline constexpr uint32_t kVeKeyBlobBytes = 100;

// A keystream generator with the key and IV it was last set up with, so
// that it can be started again. Made empty; Ready() is false when the
// generator could not be made.
struct _CLOUDSTATE {
    _CLOUDSTATE();
    ~_CLOUDSTATE();
    _CLOUDSTATE(const _CLOUDSTATE&) = delete;
    _CLOUDSTATE& operator=(const _CLOUDSTATE&) = delete;
    bool Ready() const { return generator != nullptr; }

    core::TMemMgr* mm = nullptr;
    crypto::CVeskCipher* generator = nullptr;
    uint8_t key[kVeKeyBytes] = {};
    uint8_t iv[kVeIVBytes] = {};
};

// Sets the generator up for (IV, key): 13 key bytes are read, a null IV or
// key counts as zeros.
void Cloud_Init(_CLOUDSTATE* state, const uint8_t* iv, const uint8_t* key);
// The next three keystream bytes.
void Cloud_Step(_CLOUDSTATE* state, uint8_t out[3]);

// Key: 13 bytes are used; IV of four zero bytes. The result carries no
// meaning (0).
ORVSDK_API uint32_t veEncryptBlock(void* data, uint32_t length, const void* key, uint64_t skip);
// The same with the 4-byte IV, or four zero bytes for a null one.
ORVSDK_API uint32_t veDecryptBlock(void* data, uint32_t length, const void* key, uint64_t skip,
                                   const void* iv);

// A 100-byte key blob: 48 little-endian 15-bit random values from the
// system, the CRC-32 of those 96 bytes, all enciphered with the key. 1 when
// made; 0 (blob zeroed) when the system gave no random bytes.
ORVSDK_API uint32_t veMakeKeyBlob(void* blob, const void* key);
// 1 when the blob deciphers under the key to its own CRC-32, else 0. The
// blob is not changed.
ORVSDK_API uint32_t veIsKeyBlobValid(const void* blob, const void* key);

// veDecryptBlock with a key of keyLength bytes (at most 16 are read, the
// rest counts as zeros) and a generator of its own. 0.
uint32_t CryptBlock2(void* data, uint32_t length, const void* iv, const void* key,
                     uint32_t keyLength, uint64_t skip);
// The CRC-32 (zlib's) of the data; 0 for none.
uint32_t Hash2(const void* data, uint32_t length);

// The process-wide rand() generator of ANSI C: the next value, 0 to 0x7FFF.
// Nothing secret may come from it.
uint32_t GetRandomNumber2();
// Replaces its state; answers the low 16 bits of the state before.
uint32_t SetRandomNumber2(uint32_t value);
