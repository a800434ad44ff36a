/*
 * Implements the providers that need more than an engine class: the SHA digests through libcrypto
 * and xxHash32 through its library. LoadEvp opens libcrypto once and fills a table of function
 * pointers that all CHashEvp objects share, while contexts and states belong to each object. Init
 * must succeed before any other hashing call, since those use its pointers unchecked. After that,
 * data goes in through AddData, GetHash can be called at any point without ending the hash, and
 * ReInit starts over.
 */
#include "hash_provider.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <mutex>
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "byte_order.h"

namespace hash {

// libcrypto is opened at the first digest made through it: most runs of the
// engine make none, and its load and binding were a good part of their
// start.
struct Evp {
    // The types come from the OpenSSL declarations through decltype, which names the functions
    // without creating a link-time reference to them.
    decltype(&EVP_MD_fetch) mdFetch = nullptr;
    decltype(&EVP_MD_free) mdFree = nullptr;
    decltype(&EVP_MD_CTX_new) ctxNew = nullptr;
    decltype(&EVP_MD_CTX_free) ctxFree = nullptr;
    decltype(&EVP_MD_CTX_copy_ex) ctxCopy = nullptr;
    decltype(&EVP_DigestInit_ex2) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;
};

namespace {

template <typename F>
bool Bind(void* library, const char* name, F* out) {
    *out = reinterpret_cast<F>(dlsym(library, name));
    return *out != nullptr;
}

// Null when the library or one of its entries is missing.
const Evp* LoadEvp() {
    static Evp evp;
    static bool loaded = false;
    static std::once_flag once;
    // Runs once even when several threads make their first digest together. A failed load is not
    // tried again, so later calls also return null.
    std::call_once(once, [] {
        // The handle is never closed, which keeps the bound pointers valid for the life of the
        // process.
        void* library = dlopen(ORV_LIBCRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return;
        }
        // The chain stops at the first missing entry and loaded stays false, so a partly filled
        // table is never handed out.
        loaded = Bind(library, "EVP_MD_fetch", &evp.mdFetch) &&
                 Bind(library, "EVP_MD_free", &evp.mdFree) &&
                 Bind(library, "EVP_MD_CTX_new", &evp.ctxNew) &&
                 Bind(library, "EVP_MD_CTX_free", &evp.ctxFree) &&
                 Bind(library, "EVP_MD_CTX_copy_ex", &evp.ctxCopy) &&
                 Bind(library, "EVP_DigestInit_ex2", &evp.init) &&
                 Bind(library, "EVP_DigestUpdate", &evp.update) &&
                 Bind(library, "EVP_DigestFinal_ex", &evp.final);
    });
    return loaded ? &evp : nullptr;
}

}  // namespace

// Discards whatever was added before, and leaves the new data in the state, so a later AddData
// continues from it. The providers' AddData refuses a length of 0, so empty input returns
// kErrInvalid and the digest is not written.
api::Result CHash::CalcHash(const void* data, uint64_t length, void* digest) {
    api::Result r = ReInit();
    if (r == api::kOk) {
        r = AddData(data, length);
    }
    if (r == api::kOk) {
        r = GetHash(digest);
    }
    return r;
}

const char* CHashSHA3::Algorithm(SHA3::Bits bits) {
    switch (bits) {
        case SHA3::k224:
            return "SHA3-224";
        case SHA3::k384:
            return "SHA3-384";
        case SHA3::k512:
            return "SHA3-512";
        default:
            return "SHA3-256";
    }
}

// A failure may leave some members set; the destructor releases those, so the caller only has to
// destroy the object.
api::Result CHashEvp::Init() {
    m_evp = LoadEvp();
    if (m_evp == nullptr) {
        return api::kErrNotSupported;
    }
    m_md = m_evp->mdFetch(nullptr, m_algorithm, nullptr);
    if (m_md == nullptr) {
        return api::kErrNotSupported;
    }
    m_ctx = m_evp->ctxNew();
    m_final = m_evp->ctxNew();
    if (m_ctx == nullptr || m_final == nullptr) {
        return api::kErrNoMemory;
    }
    // A new context has no algorithm yet; this binds m_md to it so that AddData can follow
    // directly.
    return ReInit();
}

// A null m_evp means Init got nothing to release. Otherwise members may still be null after a
// partial Init, which the libcrypto free functions accept.
CHashEvp::~CHashEvp() {
    if (m_evp != nullptr) {
        m_evp->ctxFree(m_final);
        m_evp->ctxFree(m_ctx);
        m_evp->mdFree(m_md);
    }
}

api::Result CHashEvp::ReInit() {
    // Fails only when the algorithm's own state cannot be allocated.
    return m_evp->init(m_ctx, m_md, nullptr) == 1 ? api::kOk : api::kErrNoMemory;
}

api::Result CHashEvp::AddData(const void* data, uint64_t length) {
    if (data == nullptr || length == 0) {
        return api::kErrInvalid;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // Where size_t has 32 bits, 5 GiB goes in as 4294967295 bytes and then 1073741825; with 64
        // bits there is a single piece.
        size_t piece = length > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(length);
        if (m_evp->update(m_ctx, p, piece) != 1) {
            return api::kErrFailed;
        }
        p += piece;
        length -= piece;
    }
    return api::kOk;
}

api::Result CHashEvp::GetHash(void* digest) {
    if (digest == nullptr) {
        return api::kErrInvalid;
    }
    // The copy duplicates the algorithm's state, the one allocation here.
    if (m_evp->ctxCopy(m_final, m_ctx) != 1) {
        return api::kErrNoMemory;
    }
    unsigned int n = 0;
    // The size check holds the library to what GetKeySize told the caller. It comes after the
    // digest has been written, so the caller's buffer must not be used on failure.
    if (m_evp->final(m_final, static_cast<unsigned char*>(digest), &n) != 1 || n != m_digestSize) {
        return api::kErrFailed;
    }
    return api::kOk;
}

api::Result CxxHash::Init() {
    m_state = static_cast<XXH32_state_s*>(m_pMemMgr->Malloc(sizeof(XXH32_state_t), uint32_t{0}));
    if (m_state == nullptr) {
        return api::kErrNoMemory;
    }
    // Malloc'd memory holds no valid state until this reset; the seed is 0 here and in ReInit, so
    // both start the same hash.
    XXH32_reset(m_state, 0);
    return api::kOk;
}

CxxHash::~CxxHash() {
    if (m_state != nullptr) {
        m_pMemMgr->Free(m_state);
    }
}

api::Result CxxHash::ReInit() {
    XXH32_reset(m_state, 0);
    return api::kOk;
}

api::Result CxxHash::AddData(const void* data, uint64_t length) {
    if (data == nullptr || length == 0) {
        return api::kErrInvalid;
    }
    // The library takes size_t; on a 32-bit target feed the length in parts.
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        size_t piece = length > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(length);
        XXH32_update(m_state, p, piece);
        p += piece;
        length -= piece;
    }
    return api::kOk;
}

api::Result CxxHash::GetHash(void* digest) {
    if (digest == nullptr) {
        return api::kErrInvalid;
    }
    // Stored in little-endian order, unlike the library's canonical form, which is big-endian.
    // XXH32_digest does not change the state, so no copy is needed before adding more data.
    StoreLe32(static_cast<uint8_t*>(digest), XXH32_digest(m_state));
    return api::kOk;
}

}  // namespace hash
