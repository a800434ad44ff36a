#include "ve_block.h"

#include <cstring>

#include "core/mem_mgr.h"
#include "crypto/vesk_cipher.h"

uint32_t veDecryptBlock(void* data, uint32_t length, const void* key, uint64_t skip,
                        const void* iv) {
    if (data == nullptr || key == nullptr || length == 0) {
        return 0;
    }
    uint8_t k[crypto::CVeskCipher::kKeySize] = {};
    std::memcpy(k, key, crypto::CVeskCipher::kKeyBytesUsed);
    uint8_t v[crypto::CVeskCipher::kIVSize] = {};
    if (iv != nullptr) {
        std::memcpy(v, iv, sizeof(v));
    }
    auto* mm = new core::TMemMgr(nullptr, 0);
    // A fresh state per call: no state is shared between callers.
    auto* cipher = api::MemNew<crypto::CVeskCipher>(mm, nullptr, mm);
    if (cipher != nullptr) {
        cipher->CloudInit(k, v);
        uint8_t ks[3];
        for (uint64_t s = skip / 3; s > 0; --s) {
            cipher->CloudStep(ks);
        }
        uint32_t at = uint32_t(skip % 3);
        if (at != 0) {
            cipher->CloudStep(ks);
        }
        auto* p = static_cast<uint8_t*>(data);
        for (uint32_t j = 0; j < length; ++j) {
            if (at == 0) {
                cipher->CloudStep(ks);
            }
            p[j] ^= ks[at];
            at = (at + 1) % 3;
        }
        std::memset(ks, 0, sizeof(ks));
        cipher->Destroy();
    }
    std::memset(k, 0, sizeof(k));
    mm->Release();
    return 0;
}

uint32_t veEncryptBlock(void* data, uint32_t length, const void* key, uint64_t skip) {
    return veDecryptBlock(data, length, key, skip, nullptr);
}
