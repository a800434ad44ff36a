/*
 * Builds cipher providers by type number. CreateProvider makes a stream cipher, either the
 * engine's own or AES wrapped in counter mode, and hands it to a new CCrypt, which then owns it.
 * Each step that fails destroys what was built before it, and *out is written only on success.
 */
#include "crypt_factory.h"

#include "block_cipher.h"
#include "crypt_provider.h"
#include "stream_cipher.h"

namespace crypto {

namespace {

// Callers pass their own __LINE__ so the log names the failing spot. The log may be null, since
// CreateCryptFactory reports a missing log through here.
api::Result Report(api::ILog* log, api::Result code, int line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), __FILE__, static_cast<uint64_t>(line));
    }
    return code;
}

}  // namespace

api::Result CCryptFactory::Destroy() {
    delete this;
    return api::kOk;
}

api::Result CCryptFactory::CreateProvider(uint32_t type, api::ICrypt** out) {
    if (out == nullptr) {
        return Report(m_log, api::kErrInvalid, __LINE__);
    }
    api::IMemoryManager* mm = m_pMemMgr;
    IStreamCipher* cipher = nullptr;
    api::Result r;
    // A type of 0x00050002 selects the same cipher as 2.
    switch (type & 0xFFFF) {
        case api::kCryptVesk:
            r = CreateStreamCipher(m_log, mm, 1, &cipher);
            break;
        case api::kCryptAes128:
        case api::kCryptAes192:
        case api::kCryptAes256: {
            IBlockCipher* block = nullptr;
            // Types 2, 3 and 4 become block cipher types 1, 2 and 3, for 16, 24 and 32 key bytes.
            r = CreateBlockCipher(m_log, mm, (type & 0xFFFF) - 1, &block);
            if (r == api::kOk) {
                r = CreateCtrModeStreamCipher(m_log, mm, block, &cipher);
                if (r != api::kOk) {
                    // No stream cipher exists to hold the block cipher, so it is destroyed here.
                    block->Destroy();
                }
            }
            break;
        }
        default:
            return Report(m_log, api::kErrNotSupported, __LINE__);
    }
    if (r != api::kOk) {
        return Report(m_log, r, __LINE__);
    }
    CCrypt* provider = api::MemNew<CCrypt>(mm, m_log, mm, cipher);
    if (provider == nullptr) {
        // Without a provider nothing else would destroy the cipher.
        cipher->Destroy();
        return Report(m_log, api::kErrNoMemory, __LINE__);
    }
    *out = provider;
    return api::kOk;
}

api::Result CCryptFactory::GetRandomNumber(void*, uint64_t, uint64_t) {
    // Never filled anything; saying so keeps a caller from taking the
    // untouched buffer for random bytes.
    return api::kErrNotImplemented;
}

api::Result CreateCryptFactory(api::ILog* log, api::IMemoryManager* mm, api::ICryptFactory** out) {
    if (log == nullptr || mm == nullptr || out == nullptr) {
        return Report(log, api::kErrInvalid, __LINE__);
    }
    CCryptFactory* factory = api::MemNew<CCryptFactory>(mm, log, mm);
    if (factory == nullptr) {
        return Report(log, api::kErrNoMemory, __LINE__);
    }
    *out = factory;
    return api::kOk;
}

}  // namespace crypto
