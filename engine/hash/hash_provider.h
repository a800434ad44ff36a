// Hash providers: one class per algorithm over the hash engine classes.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "crc32.h"
#include "hash/api/hash.h"
#include "md5.h"
#include "murmur3.h"
#include "sha3.h"

struct XXH32_state_s;
struct evp_md_st;
struct evp_md_ctx_st;

namespace hash {

struct Evp;

class CHash : public api::IHash, public api::CMemBased<CHash> {
public:
    CHash(api::ILog* log, api::IMemoryManager* mm, uint32_t method)
        : api::CMemBased<CHash>(mm), m_log(log), m_method(method) {}

    api::Result CalcHash(const void* data, uint64_t length, void* digest) override;
    uint32_t GetMethod() override { return m_method; }
    void Destroy() override { delete this; }

protected:
    ~CHash() override = default;

    api::ILog* m_log;  // not owned; may be null
    uint32_t m_method;
};

// The shape shared by the providers over an engine class with reset, add
// and getHash.
template <class Engine, uint32_t kDigest>
class CHashOver : public CHash {
public:
    template <class... Args>
    CHashOver(api::ILog* log, api::IMemoryManager* mm, uint32_t method, Args... args)
        : CHash(log, mm, method), m_engine(args...) {}

    api::Result ReInit() override {
        m_engine.reset();
        return api::kOk;
    }
    api::Result AddData(const void* data, uint64_t length) override {
        if (data == nullptr || length == 0) {
            return api::kErrInvalid;
        }
        m_engine.add(data, length);
        return api::kOk;
    }
    api::Result GetHash(void* digest) override {
        if (digest == nullptr) {
            return api::kErrInvalid;
        }
        m_engine.getHash(static_cast<uint8_t*>(digest));
        return api::kOk;
    }
    uint32_t GetKeySize() override { return kDigest; }

protected:
    Engine m_engine;
};

class CHashMD5 final : public CHashOver<MD5, 16> {
public:
    using CHashOver::CHashOver;
};

class CHashCRC32 final : public CHashOver<CRC32, 4> {
public:
    // The mode is the method id; `cpu` lets tests compare the portable path.
    CHashCRC32(api::ILog* log, api::IMemoryManager* mm, uint32_t method,
               CRC32::Cpu cpu = CRC32::Cpu::kDetect)
        : CHashOver(log, mm, method, method, cpu) {}
};

// A digest through libcrypto, which takes the processor's SHA instructions
// where it has them. Each object fetches its own algorithm and holds its own
// contexts, made by Init; GetHash finishes a copy, so the hash goes on.
class CHashEvp : public CHash {
public:
    CHashEvp(api::ILog* log, api::IMemoryManager* mm, uint32_t method, const char* algorithm,
             uint32_t digestSize)
        : CHash(log, mm, method), m_algorithm(algorithm), m_digestSize(digestSize) {}

    api::Result Init();
    api::Result ReInit() override;
    api::Result AddData(const void* data, uint64_t length) override;
    api::Result GetHash(void* digest) override;
    uint32_t GetKeySize() override { return m_digestSize; }

protected:
    ~CHashEvp() override;

private:
    const char* m_algorithm;
    uint32_t m_digestSize;
    const Evp* m_evp = nullptr;
    evp_md_st* m_md = nullptr;
    evp_md_ctx_st* m_ctx = nullptr;
    evp_md_ctx_st* m_final = nullptr;  // the copy GetHash finishes
};

class CHashSHA1 final : public CHashEvp {
public:
    CHashSHA1(api::ILog* log, api::IMemoryManager* mm, uint32_t method)
        : CHashEvp(log, mm, method, "SHA1", 20) {}
};

class CHashSHA256 final : public CHashEvp {
public:
    CHashSHA256(api::ILog* log, api::IMemoryManager* mm, uint32_t method)
        : CHashEvp(log, mm, method, "SHA2-256", 32) {}
};

// SHA-3 through libcrypto as well (its Keccak is the faster one); the
// engine's own SHA3 class gives the same digests.
class CHashSHA3 final : public CHashEvp {
public:
    CHashSHA3(api::ILog* log, api::IMemoryManager* mm, uint32_t method, SHA3::Bits bits)
        : CHashEvp(log, mm, method, Algorithm(bits), bits / 8) {}

private:
    static const char* Algorithm(SHA3::Bits bits);
};

class CHashMurmur3 final : public CHashOver<Murmurhash3, 4> {
public:
    using CHashOver::CHashOver;
};

// xxHash32 through the library; the state lives in the provider's memory
// manager and is made by Init.
class CxxHash final : public CHash {
public:
    CxxHash(api::ILog* log, api::IMemoryManager* mm, uint32_t method) : CHash(log, mm, method) {}

    api::Result Init();
    api::Result ReInit() override;
    api::Result AddData(const void* data, uint64_t length) override;
    api::Result GetHash(void* digest) override;
    uint32_t GetKeySize() override { return 4; }

private:
    ~CxxHash() override;

    XXH32_state_s* m_state = nullptr;
};

}  // namespace hash
