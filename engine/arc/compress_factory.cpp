/*
 * Builds the compression factory and, from a type number, the provider that does the work. Both
 * are allocated through the caller's memory manager and handed over as interface pointers that the
 * caller ends with Destroy(). Failures are logged with their source line and returned as the same
 * code, and the output pointer is written only on success.
 */
#include "compress_factory.h"

#include "compress_provider.h"
#include "core/api/result.h"
#include "lz4_provider.h"
#include "rlep_provider.h"
#include "zlib_provider.h"

namespace arc {

namespace {

// Returns the code it logs, so a caller can report and leave in one statement. The null test
// matters because CreateCompressFactory also reports a missing log through here.
uint32_t Report(api::ILog* log, api::Result code, int line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), __FILE__, static_cast<uint64_t>(line));
    }
    return code;
}

}  // namespace

uint32_t CCompressFactory::CreateProvider(uint32_t type, api::ICompress** out) {
    if (out == nullptr) {
        return Report(m_log, api::kErrInvalid, __LINE__);
    }
    api::IMemoryManager* mm = m_pMemMgr;
    CCompress* provider = nullptr;
    switch (type) {
        case api::kCompressNone:
            provider = api::MemNew<CCompressNone>(mm, m_log, mm);
            break;
        case api::kCompressZlib:
            provider = api::MemNew<CCompressZlib>(mm, m_log, mm);
            break;
        case api::kCompressLz4:
            provider = api::MemNew<CCompressLz4>(mm, m_log, mm);
            break;
        case api::kCompressRlep:
            provider = api::MemNew<CCompressRlep>(mm, m_log, mm);
            break;
        case api::kCompressLz4HC:
            provider = api::MemNew<CCompressLz4HC>(mm, m_log, mm);
            break;
        default:
            return Report(m_log, api::kErrNotSupported, __LINE__);
    }
    // One test covers the five allocations above, since each leaves provider null when it fails.
    if (provider == nullptr) {
        return Report(m_log, api::kErrNoMemory, __LINE__);
    }
    *out = provider;
    return api::kOk;
}

uint32_t CreateCompressFactory(api::ILog* log, api::IMemoryManager* mm,
                               api::ICompressFactory** out) {
    if (log == nullptr || mm == nullptr || out == nullptr) {
        return Report(log, api::kErrInvalid, __LINE__);
    }
    CCompressFactory* factory = api::MemNew<CCompressFactory>(mm, log, mm);
    if (factory == nullptr) {
        return Report(log, api::kErrNoMemory, __LINE__);
    }
    *out = factory;
    return api::kOk;
}

}  // namespace arc
