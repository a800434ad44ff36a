// The integrity state of the volume's clusters.
#include "vozd/src/refs/refs3/refs3_integrity.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {
constexpr const char* kSource = "cntrrefs";
}  // namespace

CmsIntegrityState::CmsIntegrityState(api::IBaseMemoryManager* mm, CFileSystemRefs* volume)
    : UMemBased(mm), m_volume(volume) {}

CmsIntegrityState::~CmsIntegrityState() {
    if (m_view != nullptr) {
        m_view->Release();
        m_view = nullptr;
    }
    if (m_uniform != nullptr) {
        m_uniform->DeleteAll();
        delete m_uniform;
        m_uniform = nullptr;
    }
    if (m_table != nullptr) {
        m_table->Release();
        m_table = nullptr;
    }
}

Result CmsIntegrityState::Init(CmsTrCtx* ctx, bool, const LcnWithChecksum*) {
    return REFS_ERROR(ctx != nullptr ? ctx->Log() : nullptr, api::kNtNotSupported, kSource);
}

Result CmsIntegrityState::AttachTable(CmsTrCtx* ctx, CmsTable* table) {
    return REFS_ERROR(ctx != nullptr ? ctx->Log() : nullptr,
                      table == nullptr ? api::kNtInvalidParameter : api::kNtNotSupported, kSource);
}

Result CmsIntegrityState::GetRangeBitmap(CmsTrCtx*, const RANGE& range, uint8_t* bitmap,
                                         uint32_t bitCount) {
    if (bitmap == nullptr) {
        return api::kNtInvalidParameter;
    }
    // Without rows every cluster counts as valid.
    const uint64_t bits = bitCount < range.Length ? bitCount : range.Length;
    std::memset(bitmap, 0xFF, size_t((bits + 7) / 8));
    return api::kOk;
}

Result CmsIntegrityState::SetClearIntegrityState(CmsTrCtx*, const RANGE&, bool, bool* changed,
                                                 bool) {
    if (changed != nullptr) {
        *changed = false;
    }
    return api::kNtNotSupported;
}

Result CmsIntegrityState::SetClearIntegrityStateBitmapRegion(const RANGE&, SmsAllocationRegion*,
                                                             bool, bool* changed) {
    if (changed != nullptr) {
        *changed = false;
    }
    return api::kNtNotSupported;
}

Result CmsIntegrityState::PopulateAndCreateBitmapRegionInFilteredView(CmsTrCtx*, const RANGE&,
                                                                      SmsAllocationRegion** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kNtNotSupported;
}

Result CmsIntegrityState::PopulateAndPinRowInFilteredView(CmsTrCtx*, const RANGE&,
                                                          SmsAllocationRegion** out,
                                                          SmsQuickIndex*) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kNtNotSupported;
}

Result CmsIntegrityState::PreCowForWrite(CmsTrCtx*, SmsPage*) {
    return api::kOk;
}

Result CmsIntegrityState::PersistFilteredView(CmsTrCtx*) {
    return api::kOk;
}

Result CmsIntegrityState::PurgeFilteredView(CmsTrCtx*) {
    return api::kOk;
}

Result CmsIntegrityState::TriageCorruptChildInt(CmsTrCtx*) {
    return api::kNtFailoverFailed;
}

uint32_t CmsIntegrityState::ViewRowCount() const {
    return 0;
}

}  // namespace VOZD
