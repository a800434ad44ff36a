#include "na_pwd.h"

#include <cstring>

#include "core/mem_mgr.h"
#include "crypto/os_random.h"
#include "crypto/vesk_cipher.h"

namespace {

// The library's key text: 15 characters and a NUL. Records written with
// another text unscramble to other bytes.
constexpr char kKeyText[16] = "@@qLvMudoBeTzHw";

// XORs the keystream of (key, zero IV), from its first byte, into data.
bool AddKeystream(core::TMemMgr* mm, const uint8_t key[16], uint8_t* data, uint32_t length) {
    auto* cipher = api::MemNew<crypto::CVeskCipher>(mm, nullptr, mm);
    if (cipher == nullptr) {
        return false;
    }
    bool ok = cipher->SetKey(key) == api::kOk && cipher->SetIV(nullptr) == api::kOk &&
              cipher->AddKeystream(data, length) == api::kOk;
    cipher->Destroy();
    return ok;
}

}  // namespace

uint32_t naEncryptPwd(uint8_t* record, uint32_t length, uint32_t encrypt) {
    // The stream cipher XORs, so scrambling and unscrambling are one
    // operation; the flag only tells the caller's intent.
    (void)encrypt;
    if (record == nullptr || length <= 3) {
        return 1;
    }
    auto* mm = new core::TMemMgr(nullptr, 0);
    uint8_t key[16];
    std::memcpy(key, kKeyText, sizeof(key));
    std::memcpy(key, record, 3);
    uint8_t working[16];
    std::memcpy(working, key, sizeof(working));
    const bool done = AddKeystream(mm, key, working, sizeof(working)) &&
                      AddKeystream(mm, working, record + 3, length - 3);
    crypto::Wipe(key, sizeof(key));
    crypto::Wipe(working, sizeof(working));
    mm->Release();
    return done ? 1 : 0;
}
