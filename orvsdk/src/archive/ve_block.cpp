#include "ve_block.h"

#include <atomic>
#include <cstring>

#include "base/byte_order.h"
#include "base/crc32.h"
#include "core/mem_mgr.h"
#include "crypto/os_random.h"
#include "crypto/vesk_cipher.h"

_CLOUDSTATE::_CLOUDSTATE() {
    mm = new core::TMemMgr(nullptr, 0);
    generator = api::MemNew<crypto::CVeskCipher>(mm, nullptr, mm);
}

_CLOUDSTATE::~_CLOUDSTATE() {
    if (generator != nullptr) {
        generator->Destroy();
    }
    crypto::Wipe(key, sizeof(key));
    crypto::Wipe(iv, sizeof(iv));
    mm->Release();
}

void Cloud_Init(_CLOUDSTATE* state, const uint8_t* iv, const uint8_t* key) {
    if (state == nullptr || !state->Ready()) {
        return;
    }
    std::memset(state->key, 0, sizeof(state->key));
    std::memset(state->iv, 0, sizeof(state->iv));
    if (key != nullptr) {
        std::memcpy(state->key, key, sizeof(state->key));
    }
    if (iv != nullptr) {
        std::memcpy(state->iv, iv, sizeof(state->iv));
    }
    state->generator->CloudInit(state->key, state->iv);
}

void Cloud_Step(_CLOUDSTATE* state, uint8_t out[3]) {
    if (state == nullptr || !state->Ready()) {
        std::memset(out, 0, 3);
        return;
    }
    state->generator->CloudStep(out);
}

namespace {

// The common core of the block calls: the keystream of (key, IV) from byte
// skip on, XORed into the data.
void XorKeystream(_CLOUDSTATE& state, uint8_t* data, uint32_t length, const uint8_t* key,
                  const uint8_t* iv, uint64_t skip) {
    Cloud_Init(&state, iv, key);
    uint8_t ks[3];
    for (uint64_t s = skip / 3; s > 0; --s) {
        Cloud_Step(&state, ks);
    }
    uint32_t at = uint32_t(skip % 3);
    if (at != 0) {
        Cloud_Step(&state, ks);
    }
    for (uint32_t j = 0; j < length; ++j) {
        if (at == 0) {
            Cloud_Step(&state, ks);
        }
        data[j] ^= ks[at];
        at = (at + 1) % 3;
    }
    crypto::Wipe(ks, sizeof(ks));
}

constexpr uint32_t kBlobValues = 48;
constexpr uint32_t kBlobCrcAt = 2 * kBlobValues;

}  // namespace

uint32_t veDecryptBlock(void* data, uint32_t length, const void* key, uint64_t skip,
                        const void* iv) {
    if (data == nullptr || key == nullptr || length == 0) {
        return 0;
    }
    // A generator per call: callers on different threads share nothing.
    _CLOUDSTATE state;
    if (state.Ready()) {
        XorKeystream(state, static_cast<uint8_t*>(data), length, static_cast<const uint8_t*>(key),
                     static_cast<const uint8_t*>(iv), skip);
    }
    return 0;
}

uint32_t veEncryptBlock(void* data, uint32_t length, const void* key, uint64_t skip) {
    return veDecryptBlock(data, length, key, skip, nullptr);
}

uint32_t veMakeKeyBlob(void* blob, const void* key) {
    if (blob == nullptr || key == nullptr) {
        return 0;
    }
    auto* b = static_cast<uint8_t*>(blob);
    // The values must not be guessable: they come from the system, not
    // from the seeded rand() generator.
    uint8_t drawn[kBlobCrcAt];
    if (!crypto::FillFromOs(drawn, sizeof(drawn))) {
        std::memset(b, 0, kVeKeyBlobBytes);
        return 0;
    }
    for (uint32_t i = 0; i < kBlobValues; ++i) {
        base::StoreLe16(b + 2 * i, uint16_t(base::LoadLe16(drawn + 2 * i) & 0x7FFF));
    }
    crypto::Wipe(drawn, sizeof(drawn));
    base::StoreLe32(b + kBlobCrcAt, Hash2(b, kBlobCrcAt));
    _CLOUDSTATE state;
    if (!state.Ready()) {
        std::memset(b, 0, kVeKeyBlobBytes);
        return 0;
    }
    XorKeystream(state, b, kVeKeyBlobBytes, static_cast<const uint8_t*>(key), nullptr, 0);
    return 1;
}

uint32_t veIsKeyBlobValid(const void* blob, const void* key) {
    if (blob == nullptr || key == nullptr) {
        return 0;
    }
    uint8_t plain[kVeKeyBlobBytes];
    std::memcpy(plain, blob, sizeof(plain));
    _CLOUDSTATE state;
    if (!state.Ready()) {
        return 0;
    }
    XorKeystream(state, plain, sizeof(plain), static_cast<const uint8_t*>(key), nullptr, 0);
    const bool valid = Hash2(plain, kBlobCrcAt) == base::LoadLe32(plain + kBlobCrcAt);
    crypto::Wipe(plain, sizeof(plain));
    return valid ? 1 : 0;
}

uint32_t CryptBlock2(void* data, uint32_t length, const void* iv, const void* key,
                     uint32_t keyLength, uint64_t skip) {
    if (data == nullptr || length == 0) {
        return 0;
    }
    uint8_t k[16] = {};
    if (key != nullptr) {
        std::memcpy(k, key, keyLength < sizeof(k) ? keyLength : sizeof(k));
    }
    _CLOUDSTATE state;
    if (state.Ready()) {
        XorKeystream(state, static_cast<uint8_t*>(data), length, k, static_cast<const uint8_t*>(iv),
                     skip);
    }
    crypto::Wipe(k, sizeof(k));
    return 0;
}

uint32_t Hash2(const void* data, uint32_t length) {
    if (data == nullptr || length == 0) {
        return 0;
    }
    return base::Crc32(0, data, length);
}

namespace {

// Our fixed starting state of the rand() generator.
std::atomic<uint32_t> g_randomState{0x4F525631};

constexpr uint32_t NextRandomState(uint32_t s) {
    return s * 1103515245u + 12345u;
}

}  // namespace

uint32_t GetRandomNumber2() {
    uint32_t before = g_randomState.load(std::memory_order_relaxed);
    uint32_t after = NextRandomState(before);
    while (!g_randomState.compare_exchange_weak(before, after, std::memory_order_relaxed)) {
        after = NextRandomState(before);
    }
    return (after >> 16) & 0x7FFF;
}

uint32_t SetRandomNumber2(uint32_t value) {
    return g_randomState.exchange(value, std::memory_order_relaxed) & 0xFFFF;
}
