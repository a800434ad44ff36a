#include "stub1/arc/arc.h"

#include <cstdlib>
#include <cstring>

#include "core/api/result_codes.h"

CArchive::CArchive(CModelRoot* manager, CBackupIndexBlock* index, uint32_t kind)
    : CBaseObj(int(kind)), m_pIndexBlock(index) {
    m_pStubMan = manager;
}

CArchive::~CArchive() {
    FreeInfo();
    std::free(m_pIndexPartRecord);
    std::free(m_pRef);
    std::free(m_pBackupInfo);
    delete m_pRestoreInfo;
    std::free(m_pHeader);
    FreeChildren();
    delete m_pExtended;
    delete[] m_pObjDesc;
}

void CArchive::FreeChildren() {
    for (uint32_t i = 0; m_pChildren != nullptr && i < m_childrenCount; ++i) {
        if (m_pChildren[i] != nullptr && m_pChildren[i]->m_pParent == this) {
            m_pChildren[i]->m_pParent = nullptr;
        }
    }
    delete[] m_pChildren;
    m_pChildren = nullptr;
    m_childrenCount = 0;
}

bool CArchive::Valid() const {
    return CBaseObj::Valid(this) && (m_kind == kObjArchive || m_kind == kObjVhdArchive ||
                                     m_kind == kObjNewArchive || m_kind == kObjVhdxArchive);
}

uint32_t CArchive::GetID(ObjID_tag* id) {
    if (id == nullptr) {
        return api::kEngBadParam;
    }
    id->kind = m_kind;
    id->serial = uint32_t(m_objectNumber);
    return 0;
}

uint32_t CArchive::Create(CPartition*, const imgref_* ref, const char*, const _NetCredentials*) {
    return ref == nullptr ? api::kEngBadParam : api::kEngBadOpCode;
}

uint32_t CArchive::Open(int, uint32_t) {
    return api::kEngBadOpCode;
}

uint32_t CArchive::Close(int) {
    return 0;
}

uint32_t CArchive::CloseFiles() {
    Close(1);
    return 0;
}

uint32_t CArchive::CreateRWBlock(CArcRWBlock** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kEngBadOpCode;
}

uint32_t CArchive::SequenceWriteBlock(imgblk_*, void*, uint8_t*, _PROGRESS_RW_STATISTIC*,
                                      uint32_t*) {
    return api::kEngBadOpCode;
}

uint32_t CArchive::SequenceReadBlock(imgblk_*, uint8_t**, void*, _PROGRESS_RW_STATISTIC*,
                                     uint32_t*) {
    return api::kEngBadOpCode;
}

const imgref_* CArchive::GetArchiveRef() {
    if (m_pRef != nullptr) {
        return m_pRef;
    }
    return m_pParent != nullptr ? m_pParent->GetArchiveRef() : nullptr;
}

const char* CArchive::GetArchiveName() {
    const imgref_* ref = GetArchiveRef();
    return ref != nullptr ? imgRef_GetFileName(ref) : nullptr;
}

const char* CArchive::GetIndexName() {
    const imgref_* ref = GetArchiveRef();
    return ref != nullptr ? imgRef_GetIdxFName(ref) : nullptr;
}

bool CArchive::UseNetStoredFile() {
    const imgref_* ref = GetArchiveRef();
    return ref != nullptr && (imgRef_IsFileNameSmb(ref) != 0 || imgRef_IsFileNameFtp(ref) != 0 ||
                              imgRef_IsFileNameSFtp(ref) != 0 || imgRef_IsFileNamePipe(ref) != 0);
}

CNewArchive::CNewArchive(CModelRoot* manager, CBackupIndexBlock* index)
    : CArchive(manager, index, kObjNewArchive) {}

CNewArchive::~CNewArchive() {
    while (m_openCount > 0) {
        Close(0);
    }
    std::free(m_pBaseRef);
}

bool CNewArchive::Valid() const {
    return CBaseObj::Valid(this) && m_kind == kObjNewArchive;
}

IMGHDR* CNewArchive::ReadHeader() {
    return m_pHeader;
}

uint32_t CNewArchive::Open(int, uint32_t) {
    return api::kEngBadOpCode;
}

uint32_t CNewArchive::Close(int) {
    return 0;
}

uint32_t CNewArchive::CreateRWBlock(CArcRWBlock** out) {
    return CArchive::CreateRWBlock(out);
}

uint32_t CNewArchive::SequenceWriteBlock(imgblk_*, void*, uint8_t*, _PROGRESS_RW_STATISTIC*,
                                         uint32_t*) {
    return api::kEngBadParam;
}

uint32_t CNewArchive::SequenceReadBlock(imgblk_*, uint8_t**, void*, _PROGRESS_RW_STATISTIC*,
                                        uint32_t*) {
    return api::kEngBadParam;
}

uint32_t CNewArchive::ResetSequenceReadWrite() {
    return api::kEngBadOpCode;
}

CNAFile* CNewArchive::GetFile() {
    return nullptr;
}
