#include "password_cipher.h"

#include <cstring>
#include <memory>

#include "archive/na_pwd.h"
#include "base/hex.h"
#include "crypto/engine_blowfish.h"
#include "crypto/md5_digest.h"
#include "crypto/os_random.h"
#include "crypto/stub_random.h"
#include "stub1man.h"

namespace pwcipher {

uint32_t Chained(CBlockEncryption& cipher, uint8_t* buffer, uint32_t length, bool encipher) {
    // Into a work area first, so that a refused call leaves the buffer whole.
    auto work = std::make_unique<uint8_t[]>(length + 1);
    std::memset(work.get(), 0, length + 1);
    cipher.SetMode(CBlockEncryption::kModeChained);
    uint32_t r = encipher ? cipher.Encrypt(buffer, work.get(), length)
                          : cipher.Decrypt(buffer, work.get(), length);
    if (r == CBlockEncryption::kOk) {
        std::memcpy(buffer, work.get(), length);
    }
    crypto::Wipe(work.get(), length + 1);
    return r;
}

}  // namespace pwcipher

namespace {

using pwcipher::kFieldSize;
using pwcipher::kSaltBytes;

// Salt and filler: bit 7 set, so that a decipher stops at the first of
// them and the cipher carries 7-bit text only.
uint8_t RandomByte(CStubRandom& random) {
    return static_cast<uint8_t>((random.GetRandom4() % 127) | 0x80);
}

bool SevenBit(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if ((static_cast<uint8_t>(text[i]) & 0x80) != 0) {
            return false;
        }
    }
    return true;
}

// One pair of characters as a number of at most two hexadecimal digits; a
// pair that does not begin with a digit gives 0.
uint8_t ReadPair(const char* pair) {
    int high = base::HexDigitValue(pair[0]);
    if (high < 0) {
        return 0;
    }
    int low = base::HexDigitValue(pair[1]);
    return static_cast<uint8_t>(low < 0 ? high : high * 16 + low);
}

void WriteHex(const uint8_t* bytes, size_t count, char* text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    text[2 * count] = '\0';
}

// Copies the carried password bytes out of a deciphered block: up to the
// first salt or filler byte.
void CopyCarried(const uint8_t* from, size_t count, char* text) {
    size_t i = 0;
    for (; i < count && (from[i] & 0x80) == 0; ++i) {
        text[i] = static_cast<char>(from[i]);
    }
    text[i] = '\0';
}

// The text's length, or kFieldSize when it is not NUL-terminated within
// the field.
size_t FieldLength(const char* text) {
    return strnlen(text, kFieldSize);
}

}  // namespace

void EncryptDecryptPasswordExCore(uint8_t* buffer, uint32_t n, bool encipher) {
    const uint32_t length = (n + 7) & ~7u;
    if (buffer == nullptr || length == 0) {
        return;
    }
    uint8_t material[8];
    uint8_t iv[8];
    uint8_t digest[16];
    std::memcpy(material, pwcipher::kKeyMaterial, sizeof(material));
    std::memcpy(iv, pwcipher::kIV, sizeof(iv));
    CMd5 md5;
    md5.AddBuff(material, sizeof(material));
    md5.GetHash(digest);
    {
        CBlowfish cipher(sizeof(digest));
        cipher.SetKey(digest);
        cipher.SetIV(iv);
        pwcipher::Chained(cipher, buffer, length, encipher);
    }
    crypto::Wipe(material, sizeof(material));
    crypto::Wipe(iv, sizeof(iv));
    crypto::Wipe(digest, sizeof(digest));
}

uint32_t CStubMan::EncryptDecryptPasswordEx(bool encrypt, void* record) {
    if (record == nullptr) {
        return 0;
    }
    auto* text = static_cast<char*>(record);
    const size_t n = FieldLength(text);
    if (n == kFieldSize) {
        return 0;
    }
    uint8_t work[kFieldSize] = {};
    if (encrypt) {
        // A longer password would not fit the field as text; a byte with
        // bit 7 set would end the password early when it is deciphered.
        if (n > pwcipher::kMaxLongPassword || !SevenBit(text, n)) {
            return 0;
        }
        CStubRandom random;
        for (size_t i = 0; i < n + kSaltBytes; ++i) {
            work[i] = RandomByte(random);
        }
        std::memcpy(work + kSaltBytes, text, n);
        const uint32_t plain = static_cast<uint32_t>(n + kSaltBytes);
        EncryptDecryptPasswordExCore(work, plain, true);
        const size_t length = (plain + 7) & ~size_t{7};
        WriteHex(work, length, text);
    } else {
        if (n % 2 != 0) {
            return 0;
        }
        const size_t count = n / 2;
        for (size_t i = 0; i < count; ++i) {
            work[i] = ReadPair(text + 2 * i);
        }
        EncryptDecryptPasswordExCore(work, static_cast<uint32_t>(count), false);
        std::memset(text, 0, count + 1);
        CopyCarried(work + kSaltBytes, count > kSaltBytes ? count - kSaltBytes : 0, text);
    }
    crypto::Wipe(work, sizeof(work));
    return 1;
}

uint32_t CStubMan::EncryptDecryptPassword(bool encrypt, void* record) {
    if (record == nullptr) {
        return 0;
    }
    auto* text = static_cast<char*>(record);
    const size_t n = FieldLength(text);
    uint8_t block[16];
    if (encrypt) {
        // Refused rather than cut: a cut password would be a wrong one.
        if (n > pwcipher::kMaxShortPassword || !SevenBit(text, n)) {
            return 0;
        }
        CStubRandom random;
        for (auto& b : block) {
            b = RandomByte(random);
        }
        std::memcpy(block + kSaltBytes, text, n);
        if (naEncryptPwd(block, sizeof(block), 1) == 0) {
            crypto::Wipe(block, sizeof(block));
            return 0;
        }
        std::memset(text, 0, 33);
        WriteHex(block, sizeof(block), text);
    } else {
        if (n != 32) {
            return 0;
        }
        for (size_t i = 0; i < sizeof(block); ++i) {
            block[i] = ReadPair(text + 2 * i);
        }
        if (naEncryptPwd(block, sizeof(block), 0) == 0) {
            crypto::Wipe(block, sizeof(block));
            return 0;
        }
        std::memset(text, 0, 14);
        CopyCarried(block + kSaltBytes, sizeof(block) - kSaltBytes, text);
    }
    crypto::Wipe(block, sizeof(block));
    return 1;
}
