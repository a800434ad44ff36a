/*
 * Holds the key handling shared by the block ciphers and the function that builds an AES cipher.
 * Creation constructs the object, then Init allocates the key buffer, sets up the concrete cipher
 * and keys it. Later SetKey calls overwrite that buffer and rebuild the schedule from it.
 */
#include "block_cipher.h"

#include <cstring>

#include "aes_cipher.h"
#include "os_random.h"

namespace crypto {

api::Result CBlockCipher::Init() {
    m_key = static_cast<uint8_t*>(m_pMemMgr->Malloc(m_keySize, uint32_t{0}));
    if (m_key == nullptr) {
        m_log->Error(static_cast<int32_t>(api::kErrNoMemory), __FILE__, __LINE__);
        return api::kErrNoMemory;
    }
    api::Result r = InternalInit();
    if (r != api::kOk) {
        return r;
    }
    // Comes last because SetKey writes into m_key and then calls the concrete cipher's ReinitKey.
    return SetKey(nullptr);
}

CBlockCipher::~CBlockCipher() {
    // The buffer is null when Init could not allocate it.
    if (m_key != nullptr) {
        Wipe(m_key, m_keySize);
        m_pMemMgr->Free(m_key);
    }
}

api::Result CBlockCipher::SetKey(const void* key) {
    if (key == nullptr) {
        std::memset(m_key, 0, m_keySize);
    } else {
        std::memcpy(m_key, key, m_keySize);
    }
    return ReinitKey();
}

api::Result CreateBlockCipher(api::ILog* log, api::IMemoryManager* mm, uint32_t type,
                              IBlockCipher** out) {
    if (log == nullptr || mm == nullptr || out == nullptr) {
        if (log != nullptr) {
            log->Error(static_cast<int32_t>(api::kErrInvalid), __FILE__, __LINE__);
        }
        return api::kErrInvalid;
    }
    if (type < 1 || type > 3) {
        log->Error(static_cast<int32_t>(api::kErrNotSupported), __FILE__, __LINE__);
        return api::kErrNotSupported;
    }
    // The key size follows from the type: 1 gives 16 bytes, 2 gives 24 and 3 gives 32.
    CAesCipher* aes = api::MemNew<CAesCipher>(mm, log, mm, 8 + 8 * type);
    if (aes == nullptr) {
        log->Error(static_cast<int32_t>(api::kErrNoMemory), __FILE__, __LINE__);
        return api::kErrNoMemory;
    }
    api::Result r = aes->Init();
    if (r != api::kOk) {
        aes->Destroy();
        return r;
    }
    *out = aes;
    return api::kOk;
}

}  // namespace crypto
