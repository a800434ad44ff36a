// The keys of encrypted volumes: keybags, PBKDF2, RFC 3394 key unwrap, the
// unlock chain from a password to a volume's key, and AES-XTS over 512-byte
// units. Every cipher comes from the caller's factory; device reads stay
// with the caller. Buffers that held key material are wiped before they go.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "vozd/src/apfs/apfs_blob.h"

namespace api {
class ICipher;
class ICipherFactory;
}  // namespace api

namespace VOZD::apfs {

// Encrypted data is cut into 512-byte units; a unit's tweak is its number
// (block × block size / 512 for the first unit of a block).
inline constexpr uint32_t kCryptoUnitSize = 512;
inline constexpr uint32_t kCryptoUnitShift = 9;
inline constexpr uint64_t kRfc3394Iv = 0xA6A6A6A6A6A6A6A6ull;
inline constexpr size_t kVolumeKeySize = 32;
// More blocks than this for a volume keybag, or PBKDF2 iterations beyond
// this, are taken for damage.
inline constexpr uint64_t kMaxKeybagBlocks = 16;
inline constexpr uint64_t kMaxPbkdf2Iterations = 1ull << 24;

// Keybag object: after the object header, the locker.
inline constexpr size_t kKeybagVersion = 32;  // u16
inline constexpr size_t kKeybagCount = 34;    // u16, entries
inline constexpr size_t kKeybagBytes = 36;    // u32
inline constexpr size_t kKeybagEntries = 48;
// Entry: UUID, tag u16, key length u16, 4 reserved bytes, key data; the
// next entry starts 16-byte aligned.
inline constexpr size_t kKeybagEntryTag = 16;
inline constexpr size_t kKeybagEntryLength = 18;
inline constexpr size_t kKeybagEntryHeader = 24;
inline constexpr uint16_t kKeybagVersionValue = 2;
// Tags: the wrapped volume key (container keybag); the volume keybag's
// place, a block range (container keybag), or a wrapped key-encryption key
// (volume keybag); the passphrase hint.
inline constexpr uint16_t kKeybagTagVolumeKey = 2;
inline constexpr uint16_t kKeybagTagUnlockRecords = 3;
inline constexpr uint16_t kKeybagTagPassphraseHint = 4;

// Wipes key material; the compiler may not leave it out.
void WipeKey(void* data, size_t length);
// Wipes a block of the memory manager, then frees it.
void FreeWiped(api::IBaseMemoryManager* mm, void* block, size_t length);

// Key bytes on the stack, wiped when they go.
template <size_t N>
class CKeyBuffer {
public:
    CKeyBuffer() = default;
    ~CKeyBuffer() { WipeKey(m_data, N); }
    CKeyBuffer(const CKeyBuffer&) = delete;
    CKeyBuffer& operator=(const CKeyBuffer&) = delete;

    uint8_t* Data() { return m_data; }
    const uint8_t* Data() const { return m_data; }
    static constexpr size_t Size() { return N; }

private:
    uint8_t m_data[N] = {};
};

// PBKDF2 (RFC 8018) with HMAC-SHA-256 from the factory; a salt of at most
// 128 bytes.
Result PBKDF2_HMAC_SHA256(api::ICipherFactory* factory, api::IBaseLog* log, const void* password,
                          size_t passwordLength, const uint8_t* salt, size_t saltLength,
                          uint64_t iterations, uint8_t* out, size_t outLength);

// RFC 3394 key unwrap of `wrappedLength` bytes (3 to 9 64-bit blocks) into
// wrappedLength - 8 bytes at `out`, with the AES cipher of `kind`
// (api::kCipherAes128/192/256) keyed by `key`. The integrity value comes
// back in `integrity`: the key is right only when it is kRfc3394Iv.
Result Rfc3394_KeyUnwrap(api::ICipherFactory* factory, api::IBaseLog* log, uint8_t* out,
                         const uint8_t* wrapped, size_t wrappedLength, const uint8_t* key,
                         uint32_t kind, uint64_t* integrity);

// The XTS tweak of a unit: its number, little-endian, in 16 bytes.
void MakeXtsTweak(uint64_t unit, uint8_t tweak[16]);

// AES-XTS over 512-byte units in place, the tweak counting from firstUnit.
Result DecryptSectors(api::ICipher* cipher, uint64_t firstUnit, void* buffer, uint64_t units,
                      api::IBaseLog* log);
// The same with the key made of 16 bytes of key material twice: the
// container's UUID for its keybag, a volume's UUID for the volume keybag.
Result DecryptWithContainerKey(api::ICipherFactory* factory, const uint8_t* keyMaterial,
                               uint64_t firstUnit, void* buffer, uint64_t units,
                               api::IBaseLog* log);
// An AES-XTS cipher keyed by a volume's key.
Result CreateVolumeCipher(api::ICipherFactory* factory, api::IBaseLog* log,
                          const uint8_t vek[kVolumeKeySize], api::ICipher** out);

// One keybag entry, pointing into the keybag.
struct KeybagEntry {
    const uint8_t* entry;  // its header
    const uint8_t* uuid;
    uint16_t tag;
    uint16_t length;
    const uint8_t* data;
};

// Checks a keybag read and decrypted (`length` bytes, its whole blocks):
// checksum, `type` (kTypeContainerKeybag or kTypeVolumeKeybag),
// transaction id at most maxXid, object id and subtype 0, version 2 and
// every entry inside the keybag.
Result CheckKeyBag(api::IBaseLog* log, const uint8_t* keybag, size_t length, uint32_t type,
                   uint64_t maxXid);
// The first entry from index `*index` on with `tag` and, unless `uuid` is
// null, that UUID; its index in `*index`. kErrNothing when there is none,
// kErrInconsistent when an entry runs past the keybag.
Result FindKeybagEntry(const uint8_t* keybag, size_t length, const uint8_t* uuid, uint16_t tag,
                       uint32_t* index, KeybagEntry* out);
// An entry handed over whole (header and data); kErrInconsistent when it
// does not fit in `length`.
Result ParseKeybagEntry(const uint8_t* entry, size_t length, KeybagEntry* out);
// Where the volume keybag lies, from the container keybag's tag-3 entry.
Result GetUnlockRecordRange(api::IBaseLog* log, const KeybagEntry& entry, uint64_t* block,
                            uint64_t* count);

// The volume key from the blobs and the password: the key-encryption key
// unwrapped with the PBKDF2 key, the volume key with it. kErrInvalid for a
// wrong password, kErrNotSupported for flags it does not know,
// kErrInconsistent when the keys do not fit each other.
Result CalculateVek(api::ICipherFactory* factory, api::IBaseLog* log, const apfs_vek& vek,
                    const apfs_kek& kek, const char* password, size_t passwordLength,
                    uint8_t out[kVolumeKeySize]);

// The volume key from the container keybag's wrapped-key blob and the
// volume keybag (decrypted and checked), trying every key-encryption key of
// the volume keybag. kErrInvalid when the password opens none of them,
// kErrInconsistent for damaged blobs, kErrNothing when the volume keybag
// has none. `vek` is zero unless it succeeds.
Result UnlockVolumeKey(api::ICipherFactory* factory, api::IBaseLog* log, const uint8_t* vekBlob,
                       size_t vekBlobLength, const uint8_t* volumeKeybag, size_t keybagLength,
                       const char* password, size_t passwordLength, uint8_t vek[kVolumeKeySize]);

// How the unlock reads the volume keybag: raw blocks of the container.
struct KeybagSource {
    uint32_t blockSize;
    uint64_t maxXid;  // the mounted checkpoint's
    // Reads `count` blocks from `block` as they lie on the device.
    Result (*read)(void* context, uint64_t block, uint64_t count, void* buffer);
    void* context;
};

// The whole unlock from the container keybag's entries of one volume (each
// with its header): reads the volume keybag where the tag-3 entry says,
// decrypts it with that entry's UUID, checks it and unlocks the volume key.
Result UnlockVolume(api::ICipherFactory* factory, api::IBaseLog* log, api::IBaseMemoryManager* mm,
                    const KeybagSource& source, const uint8_t* vekEntry, size_t vekEntryLength,
                    const uint8_t* unlockEntry, size_t unlockEntryLength, const char* password,
                    size_t passwordLength, uint8_t vek[kVolumeKeySize]);

}  // namespace VOZD::apfs
