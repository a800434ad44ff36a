/*
 * Backs the volume code's cipher, hash and HMAC interfaces with libcrypto and can make them run
 * out of memory on demand. The factory creates the objects, and each keeps a plain pointer back to
 * it, so the factory has to outlive them. Calls that create, key, decrypt or hash go through the
 * factory's Fails, which numbers them in one sequence across all objects and decides whether this
 * one fails. Destroy reports to Gone before the object deletes itself, which keeps the live count
 * right.
 */
#include "vozd/src/apfs/tests/openssl_cipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace apfs_test {

namespace {

// Decrypts only. SetKey must succeed before DecryptUnit; the context then keeps cipher and key
// from one unit to the next.
class COpenSslCipher final : public api::ICipher {
public:
    COpenSslCipher(COpenSslCipherFactory* owner, uint32_t kind)
        : m_pOwner(owner), m_kind(kind), m_pCtx(EVP_CIPHER_CTX_new()) {}

    // A constructor cannot return an error, so the factory asks this before it hands the object
    // out.
    bool Valid() const { return m_pCtx != nullptr; }

    api::Result SetKey(const void* key, uint32_t length) override {
        if (m_pOwner->Fails()) {
            return api::kErrNoMemory;
        }
        const EVP_CIPHER* cipher = nullptr;
        uint32_t want = 0;
        switch (m_kind) {
            case api::kCipherAes128:
                cipher = EVP_aes_128_ecb();
                want = 16;
                break;
            case api::kCipherAes192:
                cipher = EVP_aes_192_ecb();
                want = 24;
                break;
            case api::kCipherAes256:
                cipher = EVP_aes_256_ecb();
                want = 32;
                break;
            case api::kCipherAesXts:
                cipher = EVP_aes_128_xts();
                // XTS takes two AES-128 keys in a row, one for the data and one for the tweak,
                // hence 32 bytes.
                want = 32;
                break;
            default:
                return api::kErrNotSupported;
        }
        if (key == nullptr || length != want ||
            EVP_DecryptInit_ex(m_pCtx, cipher, nullptr, static_cast<const uint8_t*>(key),
                               nullptr) != 1) {
            // A refused key also drops the one before it, so DecryptUnit cannot go on with an old
            // key.
            m_keyed = false;
            return api::kErrInvalid;
        }
        // With padding on, libcrypto holds the last block back: 16 bytes in would give 0 out, and
        // DecryptUnit's length check would fail. It follows the init because the context needs its
        // cipher first.
        EVP_CIPHER_CTX_set_padding(m_pCtx, 0);
        m_keyed = true;
        return api::kOk;
    }

    api::Result DecryptUnit(const void* input, uint32_t length, void* output, uint32_t flags,
                            const void* tweak) override {
        if (m_pOwner->Fails()) {
            return api::kErrNoMemory;
        }
        const bool xts = m_kind == api::kCipherAesXts;
        if (!m_keyed || input == nullptr || output == nullptr || flags != 0 || length == 0 ||
            length % 16 != 0 || (xts && tweak == nullptr)) {
            return api::kErrInvalid;
        }
        // Null cipher and key keep those from SetKey, and only the 16-byte tweak is replaced. ECB
        // blocks do not depend on each other, so they need no restart.
        if (xts && EVP_DecryptInit_ex(m_pCtx, nullptr, nullptr, nullptr,
                                      static_cast<const uint8_t*>(tweak)) != 1) {
            return api::kErrInvalid;
        }
        int done = 0;
        if (EVP_DecryptUpdate(m_pCtx, static_cast<uint8_t*>(output), &done,
                              static_cast<const uint8_t*>(input), int(length)) != 1 ||
            uint32_t(done) != length) {
            return api::kErrInvalid;
        }
        return api::kOk;
    }

    // The destructor is private, so this is the way to end the object; Gone must run first, while
    // m_pOwner can still be read.
    void Destroy() override {
        m_pOwner->Gone();
        delete this;
    }

private:
    ~COpenSslCipher() override { EVP_CIPHER_CTX_free(m_pCtx); }

    COpenSslCipherFactory* m_pOwner;
    uint32_t m_kind;
    EVP_CIPHER_CTX* m_pCtx;
    bool m_keyed = false;
};

class COpenSslSha256 final : public api::IHash {
public:
    explicit COpenSslSha256(COpenSslCipherFactory* owner)
        : m_pOwner(owner), m_pCtx(EVP_MD_CTX_new()) {
        // A context that cannot be started is freed and set to null, so Valid covers both
        // failures. Otherwise the hash is ready for AddData without a ReInit.
        if (m_pCtx != nullptr && EVP_DigestInit_ex(m_pCtx, EVP_sha256(), nullptr) != 1) {
            EVP_MD_CTX_free(m_pCtx);
            m_pCtx = nullptr;
        }
    }

    bool Valid() const { return m_pCtx != nullptr; }

    // Counts as up to three calls in Fails, one for each step, so a set failure can strike between
    // them. Empty data is refused by AddData.
    api::Result CalcHash(const void* data, uint64_t length, void* digest) override {
        api::Result rc = ReInit();
        if (rc == api::kOk) {
            rc = AddData(data, length);
        }
        if (rc == api::kOk) {
            rc = GetHash(digest);
        }
        return rc;
    }
    api::Result ReInit() override {
        if (m_pOwner->Fails()) {
            return api::kErrNoMemory;
        }
        return EVP_DigestInit_ex(m_pCtx, EVP_sha256(), nullptr) == 1 ? api::kOk : api::kErrInvalid;
    }
    api::Result AddData(const void* data, uint64_t length) override {
        if (m_pOwner->Fails()) {
            return api::kErrNoMemory;
        }
        if (data == nullptr || length == 0) {
            return api::kErrInvalid;
        }
        return EVP_DigestUpdate(m_pCtx, data, size_t(length)) == 1 ? api::kOk : api::kErrInvalid;
    }
    api::Result GetHash(void* digest) override {
        if (m_pOwner->Fails()) {
            return api::kErrNoMemory;
        }
        if (digest == nullptr) {
            return api::kErrInvalid;
        }
        // The hash goes on: finish a copy.
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        unsigned int n = 0;
        // Finishing ends a context, so the digest is taken from the copy and more data can still
        // be added to m_pCtx afterwards.
        const bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, m_pCtx) == 1 &&
                        EVP_DigestFinal_ex(copy, static_cast<uint8_t*>(digest), &n) == 1;
        EVP_MD_CTX_free(copy);
        return ok ? api::kOk : api::kErrInvalid;
    }
    uint32_t GetKeySize() override { return api::kCipherSha256Size; }
    uint32_t GetMethod() override { return api::kHashSha256; }
    void Destroy() override {
        m_pOwner->Gone();
        delete this;
    }

private:
    ~COpenSslSha256() override { EVP_MD_CTX_free(m_pCtx); }

    COpenSslCipherFactory* m_pOwner;
    EVP_MD_CTX* m_pCtx;
};

}  // namespace

bool COpenSslCipherFactory::Fails() {
    // Counted before the comparison, so FailFrom(3) lets calls 1 and 2 pass and fails from the
    // third on. Calls are counted with no failure set too, so a plain run tells how many points
    // there are to fail at.
    ++m_calls;
    return m_failFrom != 0 && m_calls >= m_failFrom;
}

api::Result COpenSslCipherFactory::CreateCipher(uint32_t kind, api::ICipher** out) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    if (Fails()) {
        return api::kErrNoMemory;
    }
    // Relies on the AES kinds being consecutive values; one in the range that SetKey has no case
    // for is refused there.
    if (kind < api::kCipherAes128 || kind > api::kCipherAesXts) {
        return api::kErrNotSupported;
    }
    auto* cipher = new COpenSslCipher(this, kind);
    // Raised before the Valid check, because Destroy lowers it again through Gone.
    ++m_live;
    if (!cipher->Valid()) {
        cipher->Destroy();
        return api::kErrNoMemory;
    }
    *out = cipher;
    return api::kOk;
}

api::Result COpenSslCipherFactory::CreateHash(uint32_t kind, api::IHash** out) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    if (Fails()) {
        return api::kErrNoMemory;
    }
    if (kind != api::kCipherHashSha256) {
        return api::kErrNotSupported;
    }
    auto* hash = new COpenSslSha256(this);
    // As in CreateCipher, counted first so that Destroy on the failure path brings the count back
    // to where it was.
    ++m_live;
    if (!hash->Valid()) {
        hash->Destroy();
        return api::kErrNoMemory;
    }
    *out = hash;
    return api::kOk;
}

api::Result COpenSslCipherFactory::ComputeHmac(uint32_t kind, const void* key, uint32_t keyLength,
                                               const void* data, uint64_t dataLength, void* out) {
    if (Fails()) {
        return api::kErrNoMemory;
    }
    if (kind != api::kCipherHashSha256) {
        return api::kErrNotSupported;
    }
    // A null key or null data is accepted only with length 0.
    if ((key == nullptr && keyLength != 0) || (data == nullptr && dataLength != 0) ||
        out == nullptr) {
        return api::kErrInvalid;
    }
    // Takes the place of a null pointer of length 0, since libcrypto's HMAC calls can read a null
    // key as "keep the current key". The byte itself is not used, as the length stays 0.
    static const uint8_t kNothing[1] = {0};
    unsigned int n = 0;
    if (HMAC(EVP_sha256(), key != nullptr ? key : kNothing, int(keyLength),
             data != nullptr ? static_cast<const uint8_t*>(data) : kNothing, size_t(dataLength),
             static_cast<uint8_t*>(out), &n) == nullptr ||
        n != api::kCipherSha256Size) {
        return api::kErrInvalid;
    }
    return api::kOk;
}

}  // namespace apfs_test
