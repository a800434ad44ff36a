/*
 * Encrypts data with a key taken from a random blob, and exports or imports that blob wrapped
 * under a password. One stream cipher does both jobs: Wrap keys it with the password for a moment,
 * and KeyWithBlob puts the data key back afterwards. The blob is held unwrapped in m_blob, its
 * last four bytes being a CRC of the rest. Secrets live in buffers that are wiped before they are
 * freed.
 */
#include "crypt_provider.h"

#include <cstring>

#include "hash/byte_order.h"
#include "hash/crc32.h"
#include "os_random.h"

namespace crypto {

namespace {

// Equal to the smallest blob length, so even the shortest blob holds enough bytes for any accepted
// key when KeyWithBlob passes it to the cipher.
constexpr uint32_t kMaxKeySize = 100;

// Covers all but the last four bytes, where the CRC itself is kept: for a blob of 100 bytes, bytes
// 0 to 95. Callers have made sure the length is at least kKeyBlobMin, so the subtraction cannot
// wrap.
uint32_t BlobCrc(const uint8_t* blob, uint32_t blobLength) {
    return hash::Crc32(0, blob, blobLength - 4);
}

}  // namespace

CCrypt::CCrypt(api::ILog* log, api::IMemoryManager* mm, IStreamCipher* cipher)
    : api::CMemBased<CCrypt>(mm), m_log(log), m_cipher(cipher) {}

CCrypt::~CCrypt() {
    // Password copies are one byte longer than the key. The size is read while the cipher still
    // exists, and the cipher is destroyed last.
    uint32_t passwordSize = m_cipher->GetKeySize() + 1;
    FreeSecret(m_blob, m_blobLength);
    FreeSecret(m_password, passwordSize);
    FreeSecret(m_iv, m_ivLength);
    m_cipher->Destroy();
}

api::Result CCrypt::Destroy() {
    delete this;
    return api::kOk;
}

uint8_t* CCrypt::AllocSecret(size_t size) {
    return static_cast<uint8_t*>(m_pMemMgr->Malloc(size, uint32_t{0}));
}

// Takes the pointer by reference and nulls it, so a second call does nothing; a null block is
// accepted, which the error paths rely on.
void CCrypt::FreeSecret(uint8_t*& block, size_t size) {
    if (block != nullptr) {
        Wipe(block, size);
        m_pMemMgr->Free(block);
        block = nullptr;
    }
}

api::Result CCrypt::Fail(api::Result code, int line) {
    m_log->Error(static_cast<int32_t>(code), __FILE__, static_cast<uint64_t>(line));
    return code;
}

api::Result CCrypt::CheckKeySize(int line) {
    uint32_t keySize = m_cipher->GetKeySize();
    return keySize >= 1 && keySize <= kMaxKeySize ? api::kOk : Fail(api::kErrUndefined, line);
}

// Brings a password to the key size. With a 32-byte key, a 40-byte password keeps its first 32
// bytes and a 5-byte one is followed by zeros. Returns null when memory runs out; the caller owns
// the copy.
uint8_t* CCrypt::CopyPassword(const void* password, uint32_t passwordLength) {
    uint32_t keySize = m_cipher->GetKeySize();
    uint8_t* copy = AllocSecret(keySize + 1);
    if (copy != nullptr) {
        std::memset(copy, 0, keySize + 1);
        std::memcpy(copy, password, passwordLength < keySize ? passwordLength : keySize);
    }
    return copy;
}

// A null m_iv, before any SetIV, gives the cipher its zero IV.
api::Result CCrypt::RestoreIV() {
    return m_cipher->SetIV(m_iv);
}

// Wraps and unwraps alike, because XORing the same keystream twice restores the bytes. The CRC at
// the end is left as it is. On return the cipher is still keyed with the password, so callers must
// follow with KeyWithBlob.
api::Result CCrypt::Wrap(const uint8_t* passwordCopy, uint8_t* blob, uint32_t blobLength) {
    api::Result r = m_cipher->SetKey(passwordCopy);
    if (r == api::kOk) {
        // Wrapping uses the null IV whatever IV is set for data, so a blob can be unwrapped
        // without knowing that IV.
        r = m_cipher->SetIV(nullptr);
    }
    if (r == api::kOk) {
        r = m_cipher->AddKeystream(blob, blobLength - 4);
    }
    // Runs after a failure too, so the data IV is back in place; the first error is the one
    // returned.
    api::Result back = RestoreIV();
    return r != api::kOk ? r : back;
}

api::Result CCrypt::KeyWithBlob() {
    if (m_blob == nullptr) {
        // Nothing to hold the data key: the cipher must not stay keyed with
        // a password.
        m_keyed = false;
        return m_cipher->SetKey(nullptr);
    }
    // The cipher takes its key from the start of the blob; the remaining bytes only fill it up.
    api::Result r = m_cipher->SetKey(m_blob);
    m_keyed = r == api::kOk;
    return r;
}

api::Result CCrypt::GenKey(const void* password, uint32_t passwordLength, uint32_t blobLength,
                           uint32_t /*seed*/) {
    if (password == nullptr || passwordLength == 0) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (blobLength == 0) {
        blobLength = api::kKeyBlobMin;
    }
    if (blobLength < api::kKeyBlobMin) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    api::Result r = CheckKeySize(__LINE__);
    if (r != api::kOk) {
        return r;
    }
    // Everything that can fail for lack of memory or random bytes is done on local buffers, so
    // such a failure leaves the current blob and password in place.
    uint8_t* passwordCopy = CopyPassword(password, passwordLength);
    uint8_t* blob = AllocSecret(blobLength);
    if (passwordCopy == nullptr || blob == nullptr) {
        FreeSecret(passwordCopy, m_cipher->GetKeySize() + 1);
        FreeSecret(blob, blobLength);
        return Fail(api::kErrNoMemory, __LINE__);
    }
    // The key material comes from the operating system, not from the seed.
    if (!FillFromOs(blob, blobLength - 4)) {
        FreeSecret(passwordCopy, m_cipher->GetKeySize() + 1);
        FreeSecret(blob, blobLength);
        return Fail(api::kErrFailed, __LINE__);
    }
    // Written after the random bytes it covers; SetBlobKey compares it after unwrapping.
    hash::StoreLe32(blob + blobLength - 4, BlobCrc(blob, blobLength));

    FreeSecret(m_blob, m_blobLength);
    FreeSecret(m_password, m_cipher->GetKeySize() + 1);
    m_blob = blob;
    m_blobLength = blobLength;
    m_password = passwordCopy;
    return KeyWithBlob();
}

api::Result CCrypt::ChangePwd(const void* password, uint32_t passwordLength) {
    if (password == nullptr || passwordLength == 0) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    api::Result r = CheckKeySize(__LINE__);
    if (r != api::kOk) {
        return r;
    }
    uint8_t* passwordCopy = CopyPassword(password, passwordLength);
    if (passwordCopy == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    // The blob and the data key stay the same, so data already encrypted remains readable; only
    // later exports use the new password.
    FreeSecret(m_password, m_cipher->GetKeySize() + 1);
    m_password = passwordCopy;
    return api::kOk;
}

api::Result CCrypt::SetBlobKey(const void* password, uint32_t passwordLength, const void* blob,
                               uint32_t blobLength) {
    if (password == nullptr || passwordLength == 0 || blob == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (blobLength < api::kKeyBlobMin) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    api::Result r = CheckKeySize(__LINE__);
    if (r != api::kOk) {
        return r;
    }
    const uint32_t passwordSize = m_cipher->GetKeySize() + 1;
    uint8_t* passwordCopy = CopyPassword(password, passwordLength);
    uint8_t* plain = AllocSecret(blobLength);
    if (passwordCopy == nullptr || plain == nullptr) {
        FreeSecret(passwordCopy, passwordSize);
        FreeSecret(plain, blobLength);
        return Fail(api::kErrNoMemory, __LINE__);
    }
    // Unwrapping works on a copy, so the caller's blob is not changed.
    std::memcpy(plain, blob, blobLength);
    r = Wrap(passwordCopy, plain, blobLength);
    // A wrong password unwraps to different bytes, whose CRC then fails to match the stored value.
    if (r == api::kOk && BlobCrc(plain, blobLength) != hash::LoadLe32(plain + blobLength - 4)) {
        r = api::kErrUndefined;
    }
    if (r != api::kOk) {
        FreeSecret(passwordCopy, passwordSize);
        FreeSecret(plain, blobLength);
        // The data cipher goes back to the key it had, not the tried
        // password.
        KeyWithBlob();
        return Fail(r, __LINE__);
    }
    // The old blob and password are given up only now that the new blob has passed its check.
    FreeSecret(m_blob, m_blobLength);
    FreeSecret(m_password, passwordSize);
    m_blob = plain;
    m_blobLength = blobLength;
    m_password = passwordCopy;
    return KeyWithBlob();
}

api::Result CCrypt::GetBlobKey(void* buffer, uint32_t bufferLength, uint32_t* blobLength) {
    if (m_blob == nullptr || m_password == nullptr) {
        return Fail(api::kErrNotInitialised, __LINE__);
    }
    api::Result r = api::kOk;
    if (buffer != nullptr) {
        // Fails before anything is copied or the cipher is rekeyed, and without setting
        // *blobLength; a call with a null buffer gives the length needed.
        if (bufferLength < m_blobLength) {
            return Fail(api::kErrInvalid, __LINE__);
        }
        auto* out = static_cast<uint8_t*>(buffer);
        std::memcpy(out, m_blob, m_blobLength);
        r = Wrap(m_password, out, m_blobLength);
        if (r != api::kOk) {
            // Never leave the plain key material in the caller's buffer.
            Wipe(out, m_blobLength);
            Fail(r, __LINE__);
        }
    }
    if (blobLength != nullptr) {
        *blobLength = m_blobLength;
    }
    // Wrap left the cipher keyed with the password; without this the next Encrypt would use it as
    // the data key.
    api::Result back = KeyWithBlob();
    return r != api::kOk ? r : back;
}

api::Result CCrypt::Encrypt(void* buffer, uint32_t length, uint32_t* done) {
    if (buffer == nullptr || length == 0) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    // Set by KeyWithBlob once a blob's key is in the cipher, so GenKey or SetBlobKey must have
    // succeeded first.
    if (!m_keyed) {
        return Fail(api::kErrNotInitialised, __LINE__);
    }
    api::Result r = m_cipher->AddKeystream(buffer, length);
    if (r != api::kOk) {
        return Fail(r, __LINE__);
    }
    if (done != nullptr) {
        *done = length;
    }
    return api::kOk;
}

api::Result CCrypt::Decrypt(void* buffer, uint32_t length, uint32_t* done) {
    // The cipher XORs a keystream that starts from the same IV each time, so encrypting again
    // undoes the encryption.
    return Encrypt(buffer, length, done);
}

api::Result CCrypt::SetIV(const void* iv, uint32_t length) {
    if (iv == nullptr) {
        // The stored copy is cleared as well, or RestoreIV would bring the old IV back after the
        // next wrap.
        if (m_iv != nullptr) {
            std::memset(m_iv, 0, m_ivLength);
        }
        return m_cipher->SetIV(nullptr);
    }
    if (m_iv == nullptr) {
        uint32_t size = m_cipher->GetIVSize();
        // At least one byte is requested, so a null result means only that memory ran out.
        m_iv = AllocSecret(size == 0 ? 1 : size);
        if (m_iv == nullptr) {
            return Fail(api::kErrNoMemory, __LINE__);
        }
        m_ivLength = size;
    }
    // Clearing first pads a short IV with zeros, and extra bytes are ignored: for an IV size of
    // 16, a 12-byte IV is followed by four zeros and a 20-byte one loses its last four.
    std::memset(m_iv, 0, m_ivLength);
    std::memcpy(m_iv, iv, length < m_ivLength ? length : m_ivLength);
    return m_cipher->SetIV(m_iv);
}

}  // namespace crypto
