#include "na_pwd.h"

#include <cstring>

#include "core/mem_mgr.h"
#include "crypto/os_random.h"
#include "crypto/vesk_cipher.h"

namespace {

// The library's default key text: 15 characters and a NUL.
constexpr char kKeyText[16] = "@@qLvMudoBeTzHw";

// The setting in use; set once from the settings before any password is
// scrambled.
char g_keyText[16] = "@@qLvMudoBeTzHw";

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
    std::memcpy(key, g_keyText, sizeof(key));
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

void naSetPwdKeyText(const char* text) {
    std::memset(g_keyText, 0, sizeof(g_keyText));
    if (text == nullptr) {
        std::memcpy(g_keyText, kKeyText, sizeof(g_keyText));
        return;
    }
    std::strncpy(g_keyText, text, sizeof(g_keyText) - 1);
}

void naGetPwdKeyText(char out[16]) {
    std::memcpy(out, g_keyText, sizeof(g_keyText));
}
