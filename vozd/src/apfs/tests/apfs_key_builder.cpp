/*
 * Turns a KeyChainSpec into encrypted keybags that a test can put in an image. BuildVolumeKeys
 * drives the work: the blob builders wrap one key with another, encode the fields as DER and hand
 * the section to WrapKeySection for its HMAC; the blobs become keybag entries, BuildKeybag lays
 * the entries out and checksums the object, and EncryptWithUuid encrypts it in place. The checksum
 * is made over plain bytes, so it has to come before the encryption. ExpectedVek gives the key a
 * reader should end up with. No state is kept between calls, and a step that Check finds failed
 * ends in an exception.
 */
#include "vozd/src/apfs/tests/apfs_key_builder.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <iterator>
#include <stdexcept>

#include "vozd/src/apfs/apfs_blob.h"
#include "vozd/src/apfs/apfs_crypto.h"
#include "vozd/src/apfs/apfs_object.h"

namespace apfs_test {

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

// RFC 3394 wrap with libcrypto's own key wrap.
Bytes Wrap(const uint8_t* kek, size_t kekLength, const uint8_t* key, size_t keyLength) {
    // A length other than 16 or 24 selects AES-256, so `kek` must then have 32 readable bytes.
    const EVP_CIPHER* cipher = kekLength == 16   ? EVP_aes_128_wrap()
                               : kekLength == 24 ? EVP_aes_192_wrap()
                                                 : EVP_aes_256_wrap();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Check(ctx != nullptr, "EVP_CIPHER_CTX_new");
    // libcrypto's EVP interface wants this flag on the context before a wrap-mode cipher is
    // initialised.
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // The wrapped key is 8 bytes longer than the key; the further 16 are slack for the update and
    // final calls and are cut off below. A 16-byte key gets a 40-byte buffer and a 24-byte result.
    Bytes out(keyLength + 8 + 16);
    int n = 0;
    int tail = 0;
    const bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, kek, nullptr) == 1 &&
                    EVP_EncryptUpdate(ctx, out.data(), &n, key, int(keyLength)) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) == 1;
    // The context is freed before Check, because Check throws and nothing else would release it.
    EVP_CIPHER_CTX_free(ctx);
    Check(ok && size_t(n + tail) == keyLength + 8, "key wrap");
    out.resize(keyLength + 8);
    return out;
}

Bytes Pbkdf2(const std::string& password, const uint8_t* salt, size_t saltLength,
             uint64_t iterations, size_t length) {
    Bytes out(length);
    // The count and the lengths pass through int, so `iterations` has to fit in one.
    Check(PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt, int(saltLength),
                            int(iterations), EVP_sha256(), int(length), out.data()) == 1,
          "PBKDF2");
    return out;
}

void AesEncryptBlocks(const uint8_t* key, uint8_t* data, size_t length) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Check(ctx != nullptr, "EVP_CIPHER_CTX_new");
    int n = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1;
    // Without padding, whole blocks come out of the update call at their own length, so no final
    // call is made and the data can be encrypted in place. The comparison of `n` with `length`
    // catches a length that is not a multiple of 16.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ok = ok && EVP_EncryptUpdate(ctx, data, &n, data, int(length)) == 1 && size_t(n) == length;
    EVP_CIPHER_CTX_free(ctx);
    Check(ok, "AES-ECB");
}

Bytes Sha256(const Bytes& data) {
    Bytes digest(32);
    unsigned int n = 0;
    Check(EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr) == 1 &&
              n == 32,
          "SHA-256");
    return digest;
}

Bytes FlagBytes(uint32_t flags) {
    // The field is 8 bytes wide: the flags little-endian in the first four, zeros in the rest.
    // Flags 2 give 02 00 00 00 00 00 00 00.
    Bytes b(8, 0);
    for (int i = 0; i < 4; ++i) {
        b[i] = uint8_t(flags >> (8 * i));
    }
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

template <size_t N>
Bytes Of(const std::array<uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

}  // namespace

KeyChainSpec SampleKeyChain() {
    KeyChainSpec s;
    // The patterns give each array different bytes, so swapped fields show up in a comparison. The
    // last byte of `kekSalt` wraps: 0x11 * 15 + 1 is 256, stored as 0.
    for (size_t i = 0; i < 32; ++i) {
        s.vek[i] = uint8_t(0xA0 + i);
        s.kek[i] = uint8_t(0x40 + 3 * i);
    }
    for (size_t i = 0; i < 16; ++i) {
        s.kekSalt[i] = uint8_t(0x11 * i + 1);
        s.volumeUuid[i] = uint8_t(0xC0 | i);
        s.userUuid[i] = uint8_t(0x70 + i);
    }
    for (size_t i = 0; i < 8; ++i) {
        s.vekHmacSalt[i] = uint8_t(0x21 + i);
        s.kekHmacSalt[i] = uint8_t(0x91 + i);
    }
    return s;
}

Bytes Der(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const size_t n = content.size();
    // Lengths below 0x80 take one byte. Longer ones take a byte 0x80 | count, then the length in
    // `count` big-endian bytes: 200 becomes 81 C8, 300 becomes 82 01 2C.
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else {
        Bytes len;
        for (size_t v = n; v != 0; v >>= 8) {
            len.insert(len.begin(), uint8_t(v));
        }
        out.push_back(uint8_t(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes DerInteger(uint8_t tag, uint64_t value) {
    Bytes content;
    // The loop runs at least once, so zero is encoded as one 00 byte and content[0] exists below.
    // 1000 gives 03 E8; 128 gives 80, whose high bit would read as a sign, so a 00 goes in front.
    do {
        content.insert(content.begin(), uint8_t(value));
        value >>= 8;
    } while (value != 0);
    if (content[0] & 0x80) {
        content.insert(content.begin(), 0);
    }
    return Der(tag, content);
}

Bytes WrapKeySection(const Bytes& section, const std::array<uint8_t, 8>& hmacSalt) {
    // The section's content: past its tag and length.
    size_t header = 2;
    // In the long form the low 7 bits say how many length bytes follow. The volume-key section has
    // 73 content bytes, so its header is 2; a section of 200 bytes would have a header of 3.
    if (section[1] & 0x80) {
        header += section[1] & 0x7F;
    }
    // The HMAC key is the SHA-256 of the fixed prefix followed by the salt. The salt is stored in
    // the blob next to the HMAC, so a reader can derive the same key.
    Bytes keyInput(std::begin(VOZD::apfs::kBlobHmacPrefix), std::end(VOZD::apfs::kBlobHmacPrefix));
    keyInput.insert(keyInput.end(), hmacSalt.begin(), hmacSalt.end());
    const Bytes key = Sha256(keyInput);
    Bytes mac(32);
    unsigned int n = 0;
    Check(HMAC(EVP_sha256(), key.data(), int(key.size()), section.data() + header,
               section.size() - header, mac.data(), &n) != nullptr,
          "HMAC");
    return Der(0x30, Cat({DerInteger(0x80, 0), Der(0x81, mac), Der(0x82, Of(hmacSalt)), section}));
}

Bytes BuildVekBlob(const KeyChainSpec& spec) {
    const bool shortVek = spec.vekFlags == VOZD::apfs::kKeyFlagsAes128;
    Bytes wrapped = shortVek ? Wrap(spec.kek.data(), 16, spec.vek.data(), 16)
                             : Wrap(spec.kek.data(), 32, spec.vek.data(), 32);
    // The field has one size for both key lengths. Wrapping 16 bytes gives 24, and zeros fill the
    // remaining 16; wrapping 32 bytes gives 40 already.
    wrapped.resize(40, 0);
    const Bytes section = Der(0xA3, Cat({DerInteger(0x80, 0), Der(0x81, Of(spec.volumeUuid)),
                                         Der(0x82, FlagBytes(spec.vekFlags)), Der(0x83, wrapped)}));
    return WrapKeySection(section, spec.vekHmacSalt);
}

Bytes BuildKekBlob(const KeyChainSpec& spec) {
    const bool shortKek = spec.kekFlags == VOZD::apfs::kKeyFlagsAes128;
    // 32 bytes are derived in either case; with the 128-bit flag the first 16 of them serve as the
    // wrapping key.
    const Bytes derived =
        Pbkdf2(spec.password, spec.kekSalt.data(), spec.kekSalt.size(), spec.iterations, 32);
    Bytes wrapped = shortKek ? Wrap(derived.data(), 16, spec.kek.data(), 16)
                             : Wrap(derived.data(), 32, spec.kek.data(), 32);
    wrapped.resize(40, 0);
    // The count written may differ from the one used for `derived`. With `writtenIterations` set,
    // a reader that trusts the blob derives another key and the unwrap does not match.
    const Bytes section = Der(
        0xA3,
        Cat({DerInteger(0x80, 0), Der(0x81, Of(spec.userUuid)), Der(0x82, FlagBytes(spec.kekFlags)),
             Der(0x83, wrapped), DerInteger(0x84, spec.writtenIterations.value_or(spec.iterations)),
             Der(0x85, Of(spec.kekSalt))}));
    return WrapKeySection(section, spec.kekHmacSalt);
}

std::array<uint8_t, 32> ExpectedVek(const KeyChainSpec& spec) {
    std::array<uint8_t, 32> vek = spec.vek;
    // With the 128-bit flag the second half is the start of SHA-256(first 16 key bytes, volume
    // UUID). Bytes 16 to 31 of spec.vek play no part, just as BuildVekBlob leaves them out of the
    // wrap.
    if (spec.vekFlags == VOZD::apfs::kKeyFlagsAes128) {
        Bytes input(spec.vek.begin(), spec.vek.begin() + 16);
        input.insert(input.end(), spec.volumeUuid.begin(), spec.volumeUuid.end());
        const Bytes digest = Sha256(input);
        std::memcpy(vek.data() + 16, digest.data(), 16);
    }
    return vek;
}

Bytes KeybagEntryBytes(const KeybagItem& item) {
    // The entry starts as zeros, so header bytes that no field covers stay 0. The length field
    // counts the data alone and has 16 bits.
    Bytes e(VOZD::apfs::kKeybagEntryHeader + item.data.size(), 0);
    std::memcpy(e.data(), item.uuid.data(), 16);
    VOZD::apfs::Put16(e.data() + VOZD::apfs::kKeybagEntryTag, item.tag);
    VOZD::apfs::Put16(e.data() + VOZD::apfs::kKeybagEntryLength, uint16_t(item.data.size()));
    std::memcpy(e.data() + VOZD::apfs::kKeybagEntryHeader, item.data.data(), item.data.size());
    return e;
}

Bytes BuildKeybag(uint32_t type, uint64_t xid, const std::vector<KeybagItem>& items,
                  uint32_t blockSize, uint32_t blocks) {
    using namespace VOZD::apfs;
    Bytes bag(size_t(blockSize) * blocks, 0);
    Put64(bag.data() + kObjXid, xid);
    Put32(bag.data() + kObjType, type);
    Put16(bag.data() + kKeybagVersion, kKeybagVersionValue);
    Put16(bag.data() + kKeybagCount, uint16_t(items.size()));
    size_t offset = kKeybagEntries;
    for (const KeybagItem& item : items) {
        const Bytes e = KeybagEntryBytes(item);
        // The bound is checked before the copy, so too many items end in an exception and not in a
        // write past the bag.
        Check(offset + e.size() <= bag.size(), "keybag too small");
        std::memcpy(bag.data() + offset, e.data(), e.size());
        // Entries start on 16-byte boundaries: one of 50 bytes moves the offset by 64. The padding
        // stays zero and is not part of the entry's own length, but it does count in the locker's
        // total.
        offset += (e.size() + 15) & ~size_t(15);
    }
    // The locker's byte count takes in its own 16-byte header.
    Put32(bag.data() + kKeybagBytes, uint32_t(offset - kKeybagVersion));
    // Last of all, since the checksum covers the fields written above, the byte count included.
    CreateFSum(bag.data(), bag.size());
    return bag;
}

Bytes UnlockRecordData(uint64_t block, uint64_t count) {
    Bytes d(16);
    VOZD::apfs::Put64(d.data(), block);
    VOZD::apfs::Put64(d.data() + 8, count);
    return d;
}

void XtsEncryptUnit(const uint8_t key[32], const uint8_t tweak[16], uint8_t* data, size_t length) {
    Check(length >= 16 && length % 16 == 0, "XTS unit length");
    uint8_t t[16];
    std::memcpy(t, tweak, 16);
    // The second key half encrypts the tweak, the first half the data. Each 16-byte block is XORed
    // with the running tweak before and after its encryption.
    AesEncryptBlocks(key + 16, t, 16);
    for (size_t off = 0; off < length; off += 16) {
        uint8_t* b = data + off;
        for (int i = 0; i < 16; ++i) {
            b[i] ^= t[i];
        }
        AesEncryptBlocks(key, b, 16);
        for (int i = 0; i < 16; ++i) {
            b[i] ^= t[i];
        }
        // The next tweak: times x in GF(2^128), little-endian.
        const uint8_t carry = t[15] >> 7;
        // Runs from the top byte down so that t[i - 1] is still unshifted when its high bit moves
        // up. `carry` was saved beforehand for the same reason: a tweak with nothing but its top
        // bit set becomes 87 followed by zeros.
        for (int i = 15; i > 0; --i) {
            t[i] = uint8_t(t[i] << 1 | t[i - 1] >> 7);
        }
        t[0] = uint8_t(t[0] << 1) ^ (carry != 0 ? 0x87 : 0);
    }
}

void XtsEncrypt(const uint8_t key[32], uint64_t firstUnit, uint8_t* data, size_t length) {
    Check(length % VOZD::apfs::kCryptoUnitSize == 0, "XTS length");
    // Each unit starts a fresh tweak from its own number, little-endian in the low 8 bytes with
    // the upper 8 zero. Units can therefore be encrypted separately, as long as `firstUnit`
    // matches where the data lies.
    for (size_t i = 0; i * VOZD::apfs::kCryptoUnitSize < length; ++i) {
        uint8_t tweak[16] = {};
        for (int b = 0; b < 8; ++b) {
            tweak[b] = uint8_t((firstUnit + i) >> (8 * b));
        }
        XtsEncryptUnit(key, tweak, data + i * VOZD::apfs::kCryptoUnitSize,
                       VOZD::apfs::kCryptoUnitSize);
    }
}

void EncryptWithUuid(Bytes* blocks, const Uuid& uuid, uint64_t block, uint32_t blockSize) {
    uint8_t key[32];
    std::memcpy(key, uuid.data(), 16);
    std::memcpy(key + 16, uuid.data(), 16);
    // Units are counted from the start of the container, not of the keybag. With 4096-byte blocks
    // and 512-byte units, block 20 starts at unit 160; encrypting for another block number gives
    // bytes that do not decrypt in place.
    XtsEncrypt(key, block * (blockSize / VOZD::apfs::kCryptoUnitSize), blocks->data(),
               blocks->size());
}

VolumeKeys BuildVolumeKeys(const KeyChainSpec& spec, const Uuid& containerUuid,
                           uint64_t containerKeybagBlock, uint64_t volumeKeybagBlock,
                           uint32_t blockSize, uint64_t xid) {
    VolumeKeys keys;
    const KeybagItem vekItem{spec.volumeUuid, VOZD::apfs::kKeybagTagVolumeKey, BuildVekBlob(spec)};
    // The count of 1 matches BuildKeybag's default of one block for the volume keybag made below.
    const KeybagItem unlockItem{spec.volumeUuid, VOZD::apfs::kKeybagTagUnlockRecords,
                                UnlockRecordData(volumeKeybagBlock, 1)};
    // The entries are returned in plain form, separate from the keybags, which are encrypted in
    // place afterwards.
    keys.vekEntry = KeybagEntryBytes(vekItem);
    keys.unlockEntry = KeybagEntryBytes(unlockItem);
    keys.containerKeybag =
        BuildKeybag(VOZD::apfs::kTypeContainerKeybag, xid, {unlockItem, vekItem}, blockSize);
    EncryptWithUuid(&keys.containerKeybag, containerUuid, containerKeybagBlock, blockSize);
    const std::string hint = "the usual";
    // The key chain crosses the two keybags: the password opens this entry of the volume keybag,
    // and the key in it opens `vekItem` of the container keybag.
    const KeybagItem kekItem{spec.userUuid, VOZD::apfs::kKeybagTagUnlockRecords,
                             BuildKekBlob(spec)};
    const KeybagItem hintItem{spec.volumeUuid, VOZD::apfs::kKeybagTagPassphraseHint,
                              Bytes(hint.begin(), hint.end())};
    keys.volumeKeybag =
        BuildKeybag(VOZD::apfs::kTypeVolumeKeybag, xid, {kekItem, hintItem}, blockSize);
    EncryptWithUuid(&keys.volumeKeybag, spec.volumeUuid, volumeKeybagBlock, blockSize);
    return keys;
}

}  // namespace apfs_test
