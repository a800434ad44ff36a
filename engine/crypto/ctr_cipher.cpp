#include "ctr_cipher.h"

#include <cstring>

#include "hash/byte_order.h"
#include "os_random.h"

namespace crypto {

CCtrCipher::CCtrCipher(api::ILog* log, api::IMemoryManager* mm, IBlockCipher* cipher)
    : api::CMemBased<CCtrCipher>(mm),
      m_log(log),
      m_cipher(cipher),
      m_blockSize(cipher->GetBlockSize()) {}

api::Result CCtrCipher::Init() {
    m_counter = static_cast<uint8_t*>(m_pMemMgr->Malloc(m_blockSize, uint32_t{0}));
    m_keystream = static_cast<uint8_t*>(m_pMemMgr->Malloc(m_blockSize, uint32_t{0}));
    if (m_counter == nullptr || m_keystream == nullptr) {
        return api::kErrNoMemory;
    }
    std::memset(m_counter, 0, m_blockSize);
    std::memset(m_keystream, 0, m_blockSize);
    return api::kOk;
}

CCtrCipher::~CCtrCipher() {
    for (uint8_t* block : {m_counter, m_keystream}) {
        if (block != nullptr) {
            Wipe(block, m_blockSize);
            m_pMemMgr->Free(block);
        }
    }
    if (m_cipher != nullptr) {
        m_cipher->Destroy();
    }
}

void CCtrCipher::Release() {
    m_cipher = nullptr;
    delete this;
}

void CCtrCipher::Destroy() {
    delete this;
}

api::Result CCtrCipher::SetIV(const void* iv) {
    if (iv == nullptr) {
        std::memset(m_counter, 0, m_blockSize);
    } else {
        std::memcpy(m_counter, iv, m_blockSize);
    }
    return api::kOk;
}

api::Result CCtrCipher::AddKeystream(void* buffer, uint32_t length) {
    if (buffer == nullptr) {
        return api::kErrInvalid;
    }
    api::Result r = m_cipher->AddCounterKeystream(m_counter, buffer, length);
    if (r != api::kErrNotSupported) {
        if (r != api::kOk) {
            m_log->Error(static_cast<int32_t>(r), __FILE__, __LINE__);
        }
        return r;
    }
    // Block by block through the cipher.
    auto* p = static_cast<uint8_t*>(buffer);
    uint8_t* counterField = m_counter + m_blockSize - 4;
    const uint32_t start = hash::LoadLe32(counterField);
    uint32_t counter = start;
    r = api::kOk;
    while (length > 0) {
        hash::StoreLe32(counterField, ++counter);
        r = m_cipher->Encrypt(m_counter, m_keystream);
        if (r != api::kOk) {
            m_log->Error(static_cast<int32_t>(r), __FILE__, __LINE__);
            break;
        }
        uint32_t n = length < m_blockSize ? length : m_blockSize;
        for (uint32_t i = 0; i < n; ++i) {
            p[i] ^= m_keystream[i];
        }
        p += n;
        length -= n;
    }
    // The IV is the same after every call.
    hash::StoreLe32(counterField, start);
    return r;
}

}  // namespace crypto
