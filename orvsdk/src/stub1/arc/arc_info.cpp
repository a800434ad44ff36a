#include <cstdlib>

#include "core/api/result_codes.h"
#include "stub1/arc/arc.h"

uint32_t CArchive::GetInfo(_GET_ARCHIVE_INFO*, int) {
    return api::kEngBadArchive;
}

uint32_t CArchive::GetInfo2(_GET_ARCHIVE_INFO*) {
    return api::kEngBadArchive;
}

uint32_t CArchive::GetInfoFromIndexFile(_GET_ARCHIVE_INFO*) {
    return api::kEngBadArchive;
}

uint32_t CArchive::GetPartFromIndexFile(CPartition**) {
    return kArcErrNoIndexBlock;
}

uint64_t CArchive::GetOverallSize(int) {
    return 0;
}

uint32_t CArchive::GetOverallFiles() {
    return 0;
}

uint64_t CArchive::CountArchiveSplits(IMGHDR* header, uint32_t*, CNAFile*, const char*) {
    std::free(header);
    return 0;
}

uint32_t CArchive::GetChildren(CArchive*** children, uint32_t* count, int) {
    if (children != nullptr) {
        *children = nullptr;
    }
    if (count != nullptr) {
        *count = 0;
    }
    return 0;
}

uint32_t CArchive::GetChildrenNum(uint32_t* count) {
    return GetChildren(nullptr, count, 1);
}

uint32_t CArchive::GetChildArchHandle(const imgref_*, CArchive** out, int) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kEngBadOpCode;
}

uint32_t CArchive::LoadArchive(CArchive*, CArchive** out, int) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kEngBadOpCode;
}

uint32_t CArchive::ReloadArchive(CArchive*, CArchive** out, int) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kEngBadOpCode;
}

uint32_t CArchive::ArcOpenPartitionArchive(CArchive**, int, int) {
    return api::kEngBadOpCode;
}

uint32_t CArchive::ValidateArchive() {
    return 0;
}

char* CArchive::OldExcludesCompatibility_LoadExcludesFile(PtrsList<MaskItem>*) {
    return nullptr;
}

void CArchive::FreeInfo() {
    if (m_pInfo == nullptr) {
        return;
    }
    for (size_t off : {size_t(4330), size_t(4342), size_t(4354)}) {
        delete[] reinterpret_cast<uint8_t*>(m_pInfo->u64(off));
        m_pInfo->set_u64(off, 0);
    }
    delete m_pInfo;
    m_pInfo = nullptr;
}

uint64_t CNewArchive::GetOverallSize(int mode) {
    return CArchive::GetOverallSize(mode);
}

uint32_t CNewArchive::GetOverallFiles() {
    return CArchive::GetOverallFiles();
}

uint32_t CNewArchive::GetChildren(CArchive*** children, uint32_t* count, int mode) {
    return CArchive::GetChildren(children, count, mode);
}

uint8_t* CNewArchive::GetArcPartDependences() {
    return nullptr;
}

uint32_t CNewArchive::CheckIntegrity() {
    return api::kEngBadOpCode;
}

uint32_t CNewArchive::DeleteArchive(int) {
    return api::kEngBadOpCode;
}

char* CNewArchive::OldExcludesCompatibility_LoadExcludesFile(PtrsList<MaskItem>*) {
    return nullptr;
}

uint32_t CNewArchive::DirectAccessInit(CHDArchive*, const imgref_*) {
    return api::kEngBadOpCode;
}

uint32_t CNewArchive::SavePFM(CHDArchive*, const imgref_*, int, int) {
    return 0;
}
