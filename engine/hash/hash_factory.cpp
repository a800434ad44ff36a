/*
 * Turns a method id into a ready hash provider. The id is checked first, then split into the
 * algorithm in its low 16 bits and the variant in its high 16 bits. Providers that need a second
 * setup step get it here, so a caller never receives a half-built one. Failures go through Report,
 * which logs the code if there is a log and returns it, and they leave *out unwritten.
 */
#include "hash_factory.h"

#include "hash_provider.h"

namespace hash {

namespace {

api::Result Report(api::ILog* log, api::Result code, int line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), __FILE__, static_cast<uint64_t>(line));
    }
    return code;
}

}  // namespace

// Variant 0 is accepted for each algorithm and stands for its default. CreateProvider relies on
// these upper limits when it uses the variant as an index.
bool IsHashMethodAccepted(uint32_t method) {
    uint32_t algorithm = method & 0xFFFF;
    uint32_t variant = method >> 16;
    if (algorithm < 1 || algorithm > 8) {
        return false;
    }
    switch (algorithm) {
        case api::kHashCrc32:
        case api::kHashCrc32c:
            return variant <= 6;
        case api::kHashSha3:
            return variant <= 4;
        default:
            return variant == 0;
    }
}

api::Result CHashFactory::Fail(api::Result code, int line) {
    return Report(m_log, code, line);
}

api::Result CHashFactory::CreateProvider(uint32_t method, api::IHash** out) {
    if (out == nullptr) {
        return Fail(api::kErrInvalid, __LINE__);
    }
    if (!IsHashMethodAccepted(method)) {
        return Fail(api::kErrNotSupported, __LINE__);
    }
    api::IMemoryManager* mm = m_pMemMgr;
    CHash* provider = nullptr;
    switch (method & 0xFFFF) {
        case api::kHashMd5:
            provider = api::MemNew<CHashMD5>(mm, m_log, mm, method);
            break;
        case api::kHashCrc32:
        case api::kHashCrc32c: {
            // Variant 0 selects the fast method: 0x00002 becomes 0x60002. The provider is given
            // the completed id, so GetMethod returns that and not the id that was asked for.
            uint32_t mode = (method >> 16) == 0 ? method | 0x60000 : method;
            provider = api::MemNew<CHashCRC32>(mm, m_log, mm, mode);
            break;
        }
        case api::kHashSha1:
        case api::kHashSha256:
        case api::kHashSha3: {
            CHashEvp* evp = nullptr;
            if ((method & 0xFFFF) == api::kHashSha1) {
                evp = api::MemNew<CHashSHA1>(mm, m_log, mm, method);
            } else if ((method & 0xFFFF) == api::kHashSha256) {
                evp = api::MemNew<CHashSHA256>(mm, m_log, mm, method);
            } else {
                static constexpr SHA3::Bits kBits[] = {SHA3::k224, SHA3::k256, SHA3::k384,
                                                       SHA3::k512};
                // Variants 1 to 4 pick 224, 256, 384 and 512 bits, and 0 is taken as 2. For
                // variant 0 the index is 1, which gives SHA3::k256, and the stored id carries 2 in
                // its high half.
                uint32_t variant = (method >> 16) == 0 ? 2 : method >> 16;
                evp = api::MemNew<CHashSHA3>(mm, m_log, mm, variant << 16 | api::kHashSha3,
                                             kBits[variant - 1]);
            }
            if (evp != nullptr) {
                // Init can fail for want of the library as well as of memory, so its own code is
                // passed on.
                api::Result r = evp->Init();
                if (r != api::kOk) {
                    evp->Destroy();
                    return Fail(r, __LINE__);
                }
            }
            provider = evp;
            break;
        }
        case api::kHashMurmur3:
            provider = api::MemNew<CHashMurmur3>(mm, m_log, mm, method);
            break;
        case api::kHashXxHash32: {
            CxxHash* xx = api::MemNew<CxxHash>(mm, m_log, mm, method);
            // Init fails here only when its allocation does, so the null provider's kErrNoMemory
            // below is the right code.
            if (xx != nullptr && xx->Init() != api::kOk) {
                xx->Destroy();
                xx = nullptr;
            }
            provider = xx;
            break;
        }
        default:
            break;
    }
    if (provider == nullptr) {
        return Fail(api::kErrNoMemory, __LINE__);
    }
    *out = provider;
    return api::kOk;
}

api::Result CreateHashFactory(api::ILog* log, api::IMemoryManager* mm, api::IHashFactory** out) {
    if (mm == nullptr || out == nullptr) {
        return Report(log, api::kErrInvalid, __LINE__);
    }
    CHashFactory* factory = api::MemNew<CHashFactory>(mm, log, mm);
    if (factory == nullptr) {
        return Report(log, api::kErrNoMemory, __LINE__);
    }
    *out = factory;
    return api::kOk;
}

}  // namespace hash
