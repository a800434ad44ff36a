#include "stream_cipher.h"

#include <cstring>

#include "ctr_cipher.h"
#include "os_random.h"
#include "vesk_cipher.h"

namespace crypto {

namespace {

api::Result Report(api::ILog* log, api::Result code, int line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), __FILE__, static_cast<uint64_t>(line));
    }
    return code;
}

}  // namespace

CStreamCipher::CStreamCipher(api::ILog* log, api::IMemoryManager* mm, uint32_t keySize,
                             uint32_t ivSize)
    : api::CMemBased<CStreamCipher>(mm),
      m_log(log),
      m_keySize(keySize <= kMaxKey ? keySize : kMaxKey),
      m_ivSize(ivSize <= kMaxIV ? ivSize : kMaxIV) {}

CStreamCipher::~CStreamCipher() {
    Wipe(m_key, sizeof(m_key));
    Wipe(m_iv, sizeof(m_iv));
}

api::Result CStreamCipher::Init() {
    api::Result r = InternalInit();
    if (r == api::kOk) {
        r = SetKey(nullptr);
    }
    if (r == api::kOk) {
        r = SetIV(nullptr);
    }
    return r;
}

api::Result CStreamCipher::SetKey(const void* key) {
    if (key == nullptr) {
        std::memset(m_key, 0, sizeof(m_key));
    } else {
        std::memcpy(m_key, key, m_keySize);
    }
    return ReinitKey();
}

api::Result CStreamCipher::SetIV(const void* iv) {
    if (iv == nullptr) {
        std::memset(m_iv, 0, sizeof(m_iv));
    } else {
        std::memcpy(m_iv, iv, m_ivSize);
    }
    return ReinitIV();
}

api::Result CreateStreamCipher(api::ILog* log, api::IMemoryManager* mm, uint32_t type,
                               IStreamCipher** out) {
    if (log == nullptr || mm == nullptr || out == nullptr) {
        return Report(log, api::kErrInvalid, __LINE__);
    }
    if (type != 1) {
        return Report(log, api::kErrNotSupported, __LINE__);
    }
    CVeskCipher* cipher = api::MemNew<CVeskCipher>(mm, log, mm);
    if (cipher == nullptr) {
        return Report(log, api::kErrNoMemory, __LINE__);
    }
    api::Result r = cipher->Init();
    if (r != api::kOk) {
        cipher->Destroy();
        return r;
    }
    *out = cipher;
    return api::kOk;
}

api::Result CreateCtrModeStreamCipher(api::ILog* log, api::IMemoryManager* mm, IBlockCipher* cipher,
                                      IStreamCipher** out) {
    if (log == nullptr || mm == nullptr || cipher == nullptr || out == nullptr) {
        return Report(log, api::kErrInvalid, __LINE__);
    }
    if (cipher->GetBlockSize() < 4) {
        return Report(log, api::kErrUndefined, __LINE__);
    }
    CCtrCipher* ctr = api::MemNew<CCtrCipher>(mm, log, mm, cipher);
    if (ctr == nullptr) {
        return Report(log, api::kErrNoMemory, __LINE__);
    }
    api::Result r = ctr->Init();
    if (r != api::kOk) {
        ctr->Release();  // gives the block cipher back to the caller
        return Report(log, r, __LINE__);
    }
    *out = ctr;
    return api::kOk;
}

}  // namespace crypto
