#include "vozd/src/apfs/apfs_crypto.h"

#include <string.h>  // explicit_bzero

#include <cstring>

#include "core/api/cipher.h"
#include "hash/api/hash.h"
#include "vozd/src/apfs/apfs_object.h"

namespace VOZD::apfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/apfs/apfs_crypto";
constexpr size_t kMaxSaltLength = 128;
constexpr size_t kMaxWrappedBlocks = 8;  // 64-bit blocks of key data
constexpr uint32_t kTraceRefusal = 2;

Result LogError(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

uint64_t Be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

void PutBe64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}

// The entry at `offset` of a keybag of `length` bytes; false when its
// header or data run past the end.
bool EntryAt(const uint8_t* bag, size_t length, size_t offset, KeybagEntry* out) {
    if (offset > length || length - offset < kKeybagEntryHeader) {
        return false;
    }
    const uint8_t* e = bag + offset;
    const uint16_t n = Le16(e + kKeybagEntryLength);
    if (length - offset - kKeybagEntryHeader < n) {
        return false;
    }
    *out = {e, e, Le16(e + kKeybagEntryTag), n, e + kKeybagEntryHeader};
    return true;
}

size_t NextEntry(size_t offset, uint16_t length) {
    return offset + ((kKeybagEntryHeader + length + 15) & ~size_t(15));
}

// Parses a blob as header plus key section; the key's parse is one of the
// two below.
bool ParseVekBlob(api::IBaseLog* log, const uint8_t* blob, size_t length,
                  apfs_blob_header_t* header, apfs_vek* vek) {
    CApfsBlobParser parser(log, blob, length);
    return parser.ParseBlobHeader(header) && parser.ParseVekBlob(vek);
}

bool ParseKekBlob(api::IBaseLog* log, const uint8_t* blob, size_t length,
                  apfs_blob_header_t* header, apfs_kek* kek) {
    CApfsBlobParser parser(log, blob, length);
    return parser.ParseBlobHeader(header) && parser.ParseKekBlob(kek);
}

void TraceRefusedBlob(api::IBaseLog* log, uint16_t tag, size_t length) {
    if (log != nullptr) {
        log->Trace(kTraceRefusal, 0, "Key blob of keybag tag %u (0x%zx bytes) refused",
                   unsigned(tag), length);
    }
}

}  // namespace

void WipeKey(void* data, size_t length) {
    if (data != nullptr && length != 0) {
        explicit_bzero(data, length);
    }
}

void FreeWiped(api::IBaseMemoryManager* mm, void* block, size_t length) {
    if (block == nullptr) {
        return;
    }
    WipeKey(block, length);
    mm->Free(block);
}

Result PBKDF2_HMAC_SHA256(api::ICipherFactory* factory, api::IBaseLog* log, const void* password,
                          size_t passwordLength, const uint8_t* salt, size_t saltLength,
                          uint64_t iterations, uint8_t* out, size_t outLength) {
    if (factory == nullptr || (password == nullptr && passwordLength != 0) ||
        (salt == nullptr && saltLength != 0) || saltLength > kMaxSaltLength || out == nullptr ||
        outLength == 0 || iterations == 0 || passwordLength > UINT32_MAX) {
        return LogError(log, api::kErrInvalid, __LINE__);
    }
    static const uint8_t kEmpty[1] = {0};
    const void* key = passwordLength != 0 ? password : kEmpty;
    uint8_t block[kMaxSaltLength + 4];
    if (saltLength != 0) {
        std::memcpy(block, salt, saltLength);
    }
    CKeyBuffer<api::kCipherSha256Size> u;
    CKeyBuffer<api::kCipherSha256Size> next;
    CKeyBuffer<api::kCipherSha256Size> t;
    size_t done = 0;
    for (uint32_t index = 1; done < outLength; ++index) {
        block[saltLength] = uint8_t(index >> 24);
        block[saltLength + 1] = uint8_t(index >> 16);
        block[saltLength + 2] = uint8_t(index >> 8);
        block[saltLength + 3] = uint8_t(index);
        Result rc = factory->ComputeHmac(api::kCipherHashSha256, key, uint32_t(passwordLength),
                                         block, saltLength + 4, u.Data());
        if (rc != api::kOk) {
            return LogError(log, rc, __LINE__);
        }
        std::memcpy(t.Data(), u.Data(), t.Size());
        for (uint64_t i = 1; i < iterations; ++i) {
            rc = factory->ComputeHmac(api::kCipherHashSha256, key, uint32_t(passwordLength),
                                      u.Data(), u.Size(), next.Data());
            if (rc != api::kOk) {
                return LogError(log, rc, __LINE__);
            }
            for (size_t k = 0; k < t.Size(); ++k) {
                t.Data()[k] ^= next.Data()[k];
            }
            std::memcpy(u.Data(), next.Data(), u.Size());
        }
        const size_t n = outLength - done < t.Size() ? outLength - done : t.Size();
        std::memcpy(out + done, t.Data(), n);
        done += n;
    }
    return api::kOk;
}

Result Rfc3394_KeyUnwrap(api::ICipherFactory* factory, api::IBaseLog* log, uint8_t* out,
                         const uint8_t* wrapped, size_t wrappedLength, const uint8_t* key,
                         uint32_t kind, uint64_t* integrity) {
    const uint32_t keyLength = kind == api::kCipherAes128   ? 16
                               : kind == api::kCipherAes192 ? 24
                               : kind == api::kCipherAes256 ? 32
                                                            : 0;
    if (factory == nullptr || out == nullptr || wrapped == nullptr || key == nullptr ||
        integrity == nullptr || keyLength == 0 || wrappedLength % 8 != 0 || wrappedLength < 24 ||
        wrappedLength > 8 * (kMaxWrappedBlocks + 1)) {
        return LogError(log, api::kErrInvalid, __LINE__);
    }
    api::ICipher* cipher = nullptr;
    Result rc = factory->CreateCipher(kind, &cipher);
    if (rc != api::kOk || cipher == nullptr) {
        return LogError(log, rc != api::kOk ? rc : api::kErrNotSupported, __LINE__);
    }
    rc = cipher->SetKey(key, keyLength);
    if (rc != api::kOk) {
        cipher->Destroy();
        return LogError(log, rc, __LINE__);
    }
    const size_t n = wrappedLength / 8 - 1;
    CKeyBuffer<8 * kMaxWrappedBlocks> r;
    CKeyBuffer<16> b;
    std::memcpy(r.Data(), wrapped + 8, 8 * n);
    uint64_t a = Be64(wrapped);
    for (int j = 5; j >= 0 && rc == api::kOk; --j) {
        for (size_t i = n; i >= 1; --i) {
            PutBe64(b.Data(), a ^ (uint64_t(n) * uint64_t(j) + i));
            std::memcpy(b.Data() + 8, r.Data() + 8 * (i - 1), 8);
            rc = cipher->DecryptUnit(b.Data(), 16, b.Data(), 0, nullptr);
            if (rc != api::kOk) {
                break;
            }
            a = Be64(b.Data());
            std::memcpy(r.Data() + 8 * (i - 1), b.Data() + 8, 8);
        }
    }
    cipher->Destroy();
    if (rc != api::kOk) {
        return LogError(log, rc, __LINE__);
    }
    std::memcpy(out, r.Data(), 8 * n);
    *integrity = a;
    return api::kOk;
}

void MakeXtsTweak(uint64_t unit, uint8_t tweak[16]) {
    std::memset(tweak, 0, 16);
    Put64(tweak, unit);
}

Result DecryptSectors(api::ICipher* cipher, uint64_t firstUnit, void* buffer, uint64_t units,
                      api::IBaseLog* log) {
    if (cipher == nullptr || (buffer == nullptr && units != 0) || units > UINT64_MAX - firstUnit ||
        units > SIZE_MAX / kCryptoUnitSize) {
        return LogError(log, api::kErrInvalid, __LINE__);
    }
    auto* p = static_cast<uint8_t*>(buffer);
    uint8_t tweak[api::kCipherTweakSize];
    for (uint64_t i = 0; i < units; ++i) {
        MakeXtsTweak(firstUnit + i, tweak);
        uint8_t* unit = p + i * kCryptoUnitSize;
        const Result rc = cipher->DecryptUnit(unit, kCryptoUnitSize, unit, 0, tweak);
        if (rc != api::kOk) {
            return LogError(log, rc, __LINE__);
        }
    }
    return api::kOk;
}

Result DecryptWithContainerKey(api::ICipherFactory* factory, const uint8_t* keyMaterial,
                               uint64_t firstUnit, void* buffer, uint64_t units,
                               api::IBaseLog* log) {
    if (factory == nullptr || keyMaterial == nullptr) {
        return LogError(log, api::kErrInvalid, __LINE__);
    }
    api::ICipher* cipher = nullptr;
    Result rc = factory->CreateCipher(api::kCipherAesXts, &cipher);
    if (rc != api::kOk || cipher == nullptr) {
        return LogError(log, rc != api::kOk ? rc : api::kErrNotSupported, __LINE__);
    }
    CKeyBuffer<32> key;
    std::memcpy(key.Data(), keyMaterial, 16);
    std::memcpy(key.Data() + 16, keyMaterial, 16);
    rc = cipher->SetKey(key.Data(), uint32_t(key.Size()));
    if (rc != api::kOk) {
        cipher->Destroy();
        return LogError(log, rc, __LINE__);
    }
    rc = DecryptSectors(cipher, firstUnit, buffer, units, log);
    cipher->Destroy();
    return rc;
}

Result CreateVolumeCipher(api::ICipherFactory* factory, api::IBaseLog* log,
                          const uint8_t vek[kVolumeKeySize], api::ICipher** out) {
    if (factory == nullptr || vek == nullptr || out == nullptr) {
        return LogError(log, api::kErrInvalid, __LINE__);
    }
    *out = nullptr;
    api::ICipher* cipher = nullptr;
    Result rc = factory->CreateCipher(api::kCipherAesXts, &cipher);
    if (rc != api::kOk || cipher == nullptr) {
        return LogError(log, rc != api::kOk ? rc : api::kErrNotSupported, __LINE__);
    }
    rc = cipher->SetKey(vek, kVolumeKeySize);
    if (rc != api::kOk) {
        cipher->Destroy();
        return LogError(log, rc, __LINE__);
    }
    *out = cipher;
    return api::kOk;
}

Result CheckKeyBag(api::IBaseLog* log, const uint8_t* keybag, size_t length, uint32_t type,
                   uint64_t maxXid) {
    if (keybag == nullptr || length < kKeybagEntries || length % 4 != 0) {
        return LogError(log, api::kErrInvalid, __LINE__);
    }
    if (!CheckFSum(keybag, length) || Le32(keybag + kObjType) != type ||
        ObjectXid(keybag) > maxXid) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrInconsistent), kSource, uint64_t(__LINE__),
                       "Wrong checksum or checkpoint (0x%llx) or block type (0x%x) in KeyBag block",
                       static_cast<unsigned long long>(ObjectXid(keybag)),
                       unsigned(Le32(keybag + kObjType)));
        }
        return api::kErrInconsistent;
    }
    if (ObjectId(keybag) != 0 || ObjectSubtype(keybag) != 0) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrNotRecognised), kSource, uint64_t(__LINE__),
                       "Wrong KeyBag header");
        }
        return api::kErrNotRecognised;
    }
    const uint16_t version = Le16(keybag + kKeybagVersion);
    if (version != kKeybagVersionValue) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrNotSupported), kSource, uint64_t(__LINE__),
                       "Unsupported KeyBag version %u", unsigned(version));
        }
        return api::kErrNotSupported;
    }
    if (Le32(keybag + kKeybagBytes) > length - kKeybagVersion) {
        return LogError(log, api::kErrInconsistent, __LINE__);
    }
    const uint16_t count = Le16(keybag + kKeybagCount);
    size_t offset = kKeybagEntries;
    for (uint16_t i = 0; i < count; ++i) {
        KeybagEntry entry;
        if (!EntryAt(keybag, length, offset, &entry)) {
            if (log != nullptr) {
                log->Error(int32_t(api::kErrInconsistent), kSource, uint64_t(__LINE__),
                           "KeyBag entry %u of %u runs past the KeyBag", unsigned(i),
                           unsigned(count));
            }
            return api::kErrInconsistent;
        }
        offset = NextEntry(offset, entry.length);
    }
    return api::kOk;
}

Result FindKeybagEntry(const uint8_t* keybag, size_t length, const uint8_t* uuid, uint16_t tag,
                       uint32_t* index, KeybagEntry* out) {
    if (keybag == nullptr || index == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    if (length < kKeybagEntries) {
        return api::kErrInconsistent;
    }
    const uint16_t count = Le16(keybag + kKeybagCount);
    size_t offset = kKeybagEntries;
    for (uint32_t i = 0; i < count; ++i) {
        KeybagEntry entry;
        if (!EntryAt(keybag, length, offset, &entry)) {
            return api::kErrInconsistent;
        }
        if (i >= *index && entry.tag == tag &&
            (uuid == nullptr || std::memcmp(entry.uuid, uuid, 16) == 0)) {
            *index = i;
            *out = entry;
            return api::kOk;
        }
        offset = NextEntry(offset, entry.length);
    }
    return api::kErrNothing;
}

Result ParseKeybagEntry(const uint8_t* entry, size_t length, KeybagEntry* out) {
    if (entry == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    return EntryAt(entry, length, 0, out) ? api::kOk : api::kErrInconsistent;
}

Result GetUnlockRecordRange(api::IBaseLog* log, const KeybagEntry& entry, uint64_t* block,
                            uint64_t* count) {
    if (entry.tag != kKeybagTagUnlockRecords || entry.length != 16 || entry.data == nullptr) {
        return LogError(log, api::kErrInconsistent, __LINE__);
    }
    *block = Le64(entry.data);
    *count = Le64(entry.data + 8);
    if (*count == 0 || *count > kMaxKeybagBlocks) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrInconsistent), kSource, uint64_t(__LINE__),
                       "Volume keybag of 0x%llx blocks at 0x%llx",
                       static_cast<unsigned long long>(*count),
                       static_cast<unsigned long long>(*block));
        }
        return api::kErrInconsistent;
    }
    return api::kOk;
}

Result CalculateVek(api::ICipherFactory* factory, api::IBaseLog* log, const apfs_vek& vek,
                    const apfs_kek& kek, const char* password, size_t passwordLength,
                    uint8_t out[kVolumeKeySize]) {
    if (factory == nullptr || out == nullptr || (password == nullptr && passwordLength != 0)) {
        return LogError(log, api::kErrInvalid, __LINE__);
    }
    if (kek.iterations == 0 || kek.iterations > kMaxPbkdf2Iterations) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrInconsistent), kSource, uint64_t(__LINE__),
                       "PBKDF2 iteration count 0x%llx of a key-encryption key",
                       static_cast<unsigned long long>(kek.iterations));
        }
        return api::kErrInconsistent;
    }
    if (kek.flags != kKeyFlagsNone && kek.flags != kKeyFlagsAes128 &&
        kek.flags != kKeyFlagsHardware) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrNotSupported), kSource, uint64_t(__LINE__),
                       "Wrong value of kek_data->unk_82.unk82_00=0x%x", unsigned(kek.flags));
        }
        return api::kErrNotSupported;
    }
    if (vek.flags != kKeyFlagsNone && vek.flags != kKeyFlagsAes128) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrNotSupported), kSource, uint64_t(__LINE__),
                       "Wrong value of vek_data->unk_82.unk82_00=0x%x", unsigned(vek.flags));
        }
        return api::kErrNotSupported;
    }
    const bool shortKek = kek.flags == kKeyFlagsAes128;
    const bool shortVek = vek.flags == kKeyFlagsAes128;
    if (shortKek && !shortVek) {
        // A 128-bit key-encryption key cannot have wrapped a 256-bit key.
        if (log != nullptr) {
            log->Error(int32_t(api::kErrNotSupported), kSource, uint64_t(__LINE__),
                       "Wrong value of vek_data->unk_82.unk82_00=0x%x", unsigned(vek.flags));
        }
        return api::kErrNotSupported;
    }
    CKeyBuffer<32> derived;
    Result rc = PBKDF2_HMAC_SHA256(factory, log, password, passwordLength, kek.salt, kKekSaltSize,
                                   kek.iterations, derived.Data(), derived.Size());
    if (rc != api::kOk) {
        return rc;
    }
    CKeyBuffer<32> kekKey;
    uint64_t integrity = 0;
    rc = Rfc3394_KeyUnwrap(factory, log, kekKey.Data(), kek.wrapped, shortKek ? 24 : 40,
                           derived.Data(), shortKek ? api::kCipherAes128 : api::kCipherAes256,
                           &integrity);
    if (rc != api::kOk) {
        return rc;
    }
    if (integrity != kRfc3394Iv) {
        if (log != nullptr) {
            log->Trace(kTraceRefusal, 0,
                       "Wrong initialization vector value for kek 0x%llx, should be 0x%llx",
                       static_cast<unsigned long long>(integrity),
                       static_cast<unsigned long long>(kRfc3394Iv));
        }
        return api::kErrInvalid;
    }
    CKeyBuffer<kVolumeKeySize> key;
    rc = Rfc3394_KeyUnwrap(factory, log, key.Data(), vek.wrapped, shortVek ? 24 : 40, kekKey.Data(),
                           shortVek ? api::kCipherAes128 : api::kCipherAes256, &integrity);
    if (rc != api::kOk) {
        return rc;
    }
    if (integrity != kRfc3394Iv) {
        // The password opened the key-encryption key, so this is damage.
        if (log != nullptr) {
            log->Error(int32_t(api::kErrInconsistent), kSource, uint64_t(__LINE__),
                       "Wrong initialization vector value for vek 0x%llx, should be 0x%llx",
                       static_cast<unsigned long long>(integrity),
                       static_cast<unsigned long long>(kRfc3394Iv));
        }
        return api::kErrInconsistent;
    }
    if (shortVek) {
        // The second half: SHA-256 over the 128-bit key and the blob's UUID.
        api::IHash* hash = nullptr;
        rc = factory->CreateHash(api::kCipherHashSha256, &hash);
        if (rc != api::kOk || hash == nullptr) {
            return LogError(log, rc != api::kOk ? rc : api::kErrNotSupported, __LINE__);
        }
        CKeyBuffer<api::kCipherSha256Size> digest;
        rc = hash->ReInit();
        if (rc == api::kOk) {
            rc = hash->AddData(key.Data(), 16);
        }
        if (rc == api::kOk) {
            rc = hash->AddData(vek.uuid, kBlobUuidSize);
        }
        if (rc == api::kOk) {
            rc = hash->GetHash(digest.Data());
        }
        hash->Destroy();
        if (rc != api::kOk) {
            return LogError(log, rc, __LINE__);
        }
        std::memcpy(key.Data() + 16, digest.Data(), 16);
    }
    std::memcpy(out, key.Data(), kVolumeKeySize);
    return api::kOk;
}

Result UnlockVolumeKey(api::ICipherFactory* factory, api::IBaseLog* log, const uint8_t* vekBlob,
                       size_t vekBlobLength, const uint8_t* volumeKeybag, size_t keybagLength,
                       const char* password, size_t passwordLength, uint8_t vek[kVolumeKeySize]) {
    if (vek == nullptr) {
        return LogError(log, api::kErrInvalid, __LINE__);
    }
    WipeKey(vek, kVolumeKeySize);
    if (factory == nullptr) {
        if (log != nullptr) {
            log->Error(int32_t(api::kErrInvalid), kSource, uint64_t(__LINE__),
                       "Cipher factory not specified");
        }
        return api::kErrInvalid;
    }
    if (vekBlob == nullptr || volumeKeybag == nullptr ||
        (password == nullptr && passwordLength != 0)) {
        return LogError(log, api::kErrInvalid, __LINE__);
    }
    apfs_blob_header_t vekHeader;
    apfs_vek vekData;
    if (!ParseVekBlob(log, vekBlob, vekBlobLength, &vekHeader, &vekData)) {
        TraceRefusedBlob(log, kKeybagTagVolumeKey, vekBlobLength);
        return api::kErrInconsistent;
    }
    Result rc = VerifyBlobHmac(factory, log, vekBlob, vekBlobLength, vekHeader, vekData.section);
    if (rc != api::kOk) {
        return rc;
    }
    // Every key-encryption key of the volume is tried (users, recovery
    // keys): the best answer wins, wrong password before damage.
    Result outcome = api::kErrNothing;
    uint32_t index = 0;
    for (;; ++index) {
        KeybagEntry entry;
        rc = FindKeybagEntry(volumeKeybag, keybagLength, nullptr, kKeybagTagUnlockRecords, &index,
                             &entry);
        if (rc == api::kErrNothing) {
            break;
        }
        if (rc != api::kOk) {
            return LogError(log, rc, __LINE__);
        }
        apfs_blob_header_t kekHeader;
        apfs_kek kekData;
        if (!ParseKekBlob(log, entry.data, entry.length, &kekHeader, &kekData)) {
            TraceRefusedBlob(log, entry.tag, entry.length);
            outcome = outcome == api::kErrNothing ? api::kErrInconsistent : outcome;
            continue;
        }
        rc = VerifyBlobHmac(factory, log, entry.data, entry.length, kekHeader, kekData.section);
        if (rc == api::kOk) {
            rc = CalculateVek(factory, log, vekData, kekData, password, passwordLength, vek);
        }
        if (rc == api::kOk) {
            return api::kOk;
        }
        if (rc == api::kErrInvalid) {
            outcome = api::kErrInvalid;
        } else if (rc == api::kErrInconsistent || rc == api::kErrNotSupported) {
            if (outcome != api::kErrInvalid) {
                outcome = rc;
            }
        } else {
            return rc;
        }
    }
    WipeKey(vek, kVolumeKeySize);
    if (outcome == api::kErrNothing && log != nullptr) {
        log->Error(int32_t(api::kErrNothing), kSource, uint64_t(__LINE__),
                   "No key-encryption key in the volume keybag");
    }
    return outcome;
}

Result UnlockVolume(api::ICipherFactory* factory, api::IBaseLog* log, api::IBaseMemoryManager* mm,
                    const KeybagSource& source, const uint8_t* vekEntry, size_t vekEntryLength,
                    const uint8_t* unlockEntry, size_t unlockEntryLength, const char* password,
                    size_t passwordLength, uint8_t vek[kVolumeKeySize]) {
    if (vek == nullptr) {
        return LogError(log, api::kErrInvalid, __LINE__);
    }
    WipeKey(vek, kVolumeKeySize);
    if (mm == nullptr || source.read == nullptr || source.blockSize < kCryptoUnitSize ||
        source.blockSize % kCryptoUnitSize != 0) {
        return LogError(log, api::kErrInvalid, __LINE__);
    }
    KeybagEntry vekKey;
    KeybagEntry unlock;
    Result rc = ParseKeybagEntry(vekEntry, vekEntryLength, &vekKey);
    if (rc == api::kOk) {
        rc = ParseKeybagEntry(unlockEntry, unlockEntryLength, &unlock);
    }
    if (rc != api::kOk) {
        return LogError(log, rc, __LINE__);
    }
    if (vekKey.tag != kKeybagTagVolumeKey) {
        return LogError(log, api::kErrInvalid, __LINE__);
    }
    uint64_t block = 0;
    uint64_t count = 0;
    rc = GetUnlockRecordRange(log, unlock, &block, &count);
    if (rc != api::kOk) {
        return rc;
    }
    const uint64_t unitsPerBlock = source.blockSize / kCryptoUnitSize;
    if (block > (UINT64_MAX / unitsPerBlock) - count) {
        return LogError(log, api::kErrInconsistent, __LINE__);
    }
    const size_t bytes = size_t(count) * source.blockSize;
    auto* bag = static_cast<uint8_t*>(mm->Malloc(bytes));
    if (bag == nullptr) {
        return LogError(log, api::kErrNoMemory, __LINE__);
    }
    rc = source.read(source.context, block, count, bag);
    if (rc != api::kOk) {
        LogError(log, rc, __LINE__);
    }
    if (rc == api::kOk) {
        rc = DecryptWithContainerKey(factory, unlock.uuid, block * unitsPerBlock, bag,
                                     count * unitsPerBlock, log);
    }
    if (rc == api::kOk) {
        rc = CheckKeyBag(log, bag, bytes, kTypeVolumeKeybag, source.maxXid);
    }
    if (rc == api::kOk) {
        rc = UnlockVolumeKey(factory, log, vekKey.data, vekKey.length, bag, bytes, password,
                             passwordLength, vek);
    }
    FreeWiped(mm, bag, bytes);
    return rc;
}

}  // namespace VOZD::apfs
