// A catalog record with its key on its own: the hard links of an open file
// record.
#include <algorithm>
#include <cstring>

#include "vozd/src/hfs/hfs_fs.h"

namespace VOZD {

namespace {

constexpr const char kSource[] = "rechfs";

}  // namespace

Result CHfsRecord::SetKey(const HfsCatalogKey* key) {
    if (m_pKey == nullptr) {
        // The largest key: later keys always fit.
        m_pKey =
            static_cast<HfsCatalogKey*>(m_pMM->Malloc(sizeof(HfsCatalogKey), api::kMallocZero));
        if (m_pKey == nullptr) {
            return api::kErrNoMemory;
        }
    }
    const uint32_t bytes = std::min<uint32_t>(key->keyLength, 516) + 2;
    std::memset(m_pKey, 0, sizeof(HfsCatalogKey));
    std::memcpy(m_pKey, key, bytes);
    return api::kOk;
}

void CHfsRecord::FreeKey() {
    if (m_pKey != nullptr) {
        m_pMM->Free(m_pKey);
        m_pKey = nullptr;
    }
}

Result CHfsRecord::Init(uint32_t id) {
    HfsCatalogRec rec;
    HfsCatalogKey key;
    Result r = m_pFs->GetCatalogRecById(id, &rec, &key);
    if (r != api::kOk) {
        return m_pFs->LogError(r, __LINE__, kSource);
    }
    r = SetKey(&key);
    if (r != api::kOk) {
        return r;
    }
    std::memset(&m_rec, 0, sizeof(m_rec));
    std::memcpy(&m_rec, &rec, rec.recordType == kHfsFileRecord ? 248 : 88);
    m_changed = false;
    return api::kOk;
}

}  // namespace VOZD
