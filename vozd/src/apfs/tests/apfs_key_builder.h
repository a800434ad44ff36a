// Makes the keys of an encrypted volume as they lie on disk, for tests: the
// key-encryption key wrapped by the password's PBKDF2 key, the volume key
// wrapped by the key-encryption key, their blobs with HMACs, and the
// container and volume keybags encrypted with their UUIDs. The key wrap,
// PBKDF2, HMAC and encryption are libcrypto's (XTS over its single-block
// AES), not the driver's, so that the two check each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace apfs_test {

using Bytes = std::vector<uint8_t>;
using Uuid = std::array<uint8_t, 16>;

// One volume's key chain.
struct KeyChainSpec {
    std::string password = "correct horse";
    std::array<uint8_t, 32> vek = {};  // flags 2: only the first 16 bytes are wrapped
    std::array<uint8_t, 32> kek = {};  // flags 2: only the first 16 bytes
    std::array<uint8_t, 16> kekSalt = {};
    uint64_t iterations = 1000;
    std::optional<uint64_t> writtenIterations;  // the count the blob states, if not `iterations`
    uint32_t vekFlags = 0;                      // 0 or 2 (128-bit)
    uint32_t kekFlags = 0;                      // 0, 2 (128-bit) or 16
    Uuid volumeUuid = {};
    Uuid userUuid = {};  // of the key-encryption key's entry and blob
    std::array<uint8_t, 8> vekHmacSalt = {};
    std::array<uint8_t, 8> kekHmacSalt = {};
};

// A key chain of distinct, fixed bytes.
KeyChainSpec SampleKeyChain();

// The DER element tag, length, content.
Bytes Der(uint8_t tag, const Bytes& content);
// An integer element as DER writes it (shortest, a leading 0 before a high bit).
Bytes DerInteger(uint8_t tag, uint64_t value);

// The blob of the container keybag's tag-2 entry: the volume key wrapped by
// the key-encryption key.
Bytes BuildVekBlob(const KeyChainSpec& spec);
// The blob of a volume keybag's tag-3 entry: the key-encryption key wrapped
// by PBKDF2-HMAC-SHA-256 of the password.
Bytes BuildKekBlob(const KeyChainSpec& spec);
// The blob's header around a key section (already encoded with tag 0xA3):
// the HMAC over the section's content.
Bytes WrapKeySection(const Bytes& section, const std::array<uint8_t, 8>& hmacSalt);
// The 32-byte volume key the driver must find (flags 2: SHA-256 gives the
// second half).
std::array<uint8_t, 32> ExpectedVek(const KeyChainSpec& spec);

struct KeybagItem {
    Uuid uuid;
    uint16_t tag;
    Bytes data;
};

// A keybag object of `blocks` blocks, not encrypted: object id 0, the
// transaction id, the type ('keys' or 'recs'), the locker and its entries,
// the checksum.
Bytes BuildKeybag(uint32_t type, uint64_t xid, const std::vector<KeybagItem>& items,
                  uint32_t blockSize, uint32_t blocks = 1);
// The data of a container keybag's tag-3 entry: where the volume keybag lies.
Bytes UnlockRecordData(uint64_t block, uint64_t count);
// A keybag entry as the container hands it over: header and data.
Bytes KeybagEntryBytes(const KeybagItem& item);

// XTS-AES-128 encryption of whole 512-byte units in place, numbered from
// `firstUnit`, with a 32-byte key (data key, tweak key). The halves may be
// equal, as they are for keybags.
void XtsEncrypt(const uint8_t key[32], uint64_t firstUnit, uint8_t* data, size_t length);
// One unit of any length from 16 bytes on (multiple of 16), for test vectors.
void XtsEncryptUnit(const uint8_t key[32], const uint8_t tweak[16], uint8_t* data, size_t length);
// Encrypts whole blocks lying at `block` as a keybag is: `uuid` twice as the key.
void EncryptWithUuid(Bytes* blocks, const Uuid& uuid, uint64_t block, uint32_t blockSize);

// The keys of one encrypted volume of a container, both keybags encrypted.
struct VolumeKeys {
    Bytes containerKeybag;  // at containerKeybagBlock
    Bytes volumeKeybag;     // at volumeKeybagBlock
    Bytes vekEntry;         // the container keybag's entries, as handed over
    Bytes unlockEntry;
};
VolumeKeys BuildVolumeKeys(const KeyChainSpec& spec, const Uuid& containerUuid,
                           uint64_t containerKeybagBlock, uint64_t volumeKeybagBlock,
                           uint32_t blockSize, uint64_t xid);

}  // namespace apfs_test
