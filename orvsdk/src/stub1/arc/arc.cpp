#include "stub1/arc/arc.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/arc_parts.h"
#include "archive/hd_archive.h"
#include "archive/na_api.h"
#include "core/api/result_codes.h"
#include "runtime/error_text.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/log_host.h"
#include "stub1/part.h"

namespace {

// Header bytes the archive object reads beyond the named fields.
constexpr uint8_t kHdrFlagOldFormat = 0x40;
constexpr uint8_t kHdrFlagMedia = 0x20;
constexpr uint8_t kHdrKindVhdFirst = 11;
constexpr uint8_t kHdrKindVhdLast = 13;

// Backup parameter bits.
constexpr uint32_t kBackupOneToOne = 0x40;  // flags word at 28
constexpr uint8_t kBackupBurnBit = 0x02;    // byte 29
constexpr uint8_t kBackupNullBit = 0x08;    // byte 30
constexpr uint8_t kBackupNoSignBit = 0x10;  // byte 30
constexpr uint8_t kBackupNoLibBit = 0x01;   // byte 31

// Copies a reference record: exactly its length, which must cover its head.
imgref_* CopyRef(const imgref_* ref) {
    if (ref == nullptr || ref->length < imgref_::kOffTexts) {
        return nullptr;
    }
    auto* copy = static_cast<imgref_*>(std::malloc(ref->length));
    if (copy != nullptr) {
        std::memcpy(copy, ref, ref->length);
    }
    return copy;
}

// Drops a leading drive letter and colon from the file name of `ref` in
// place; the index name moves with it and the freed bytes become zero.
void DropDriveLetter(imgref_* ref) {
    const char* name = imgRef_GetFileName(ref);
    const char* index = imgRef_GetIdxFName(ref);
    if (name == nullptr || index == nullptr) {
        return;
    }
    const unsigned char c = static_cast<unsigned char>(name[0]);
    if (!((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || name[1] != ':') {
        return;
    }
    char* n = const_cast<char*>(name);
    const size_t span = size_t(index + std::strlen(index) + 1 - n);
    std::memmove(n, n + 2, span - 2);
    n[span - 2] = '\0';
    n[span - 1] = '\0';
}

}  // namespace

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
    // Children the engine's list took in outlive their parent.
    if (CArcList* list = CArcList::Engine()) {
        list->ForgetParent(this);
    }
    delete m_pExtended;
    delete[] m_pObjDesc;
    if (m_indexBlockArray) {
        delete[] m_pIndexBlock;
    } else {
        delete m_pIndexBlock;
    }
    std::memset(m_password, 0, sizeof m_password);
    std::memset(&m_credentials, 0, sizeof m_credentials);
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

bool CArchive::StorePassword(const char* password) {
    const char* p = password != nullptr ? password : "";
    if (std::strlen(p) > kArcKeyPasswordMax) {
        return false;
    }
    std::memset(m_password, 0, sizeof m_password);
    std::memcpy(m_password, p, std::strlen(p));
    return true;
}

uint32_t CArchive::Create(CPartition* host, const imgref_* ref, const char* password,
                          const _NetCredentials* credentials) {
    if (ref == nullptr || (password != nullptr && std::strlen(password) > kArcKeyPasswordMax)) {
        return api::kEngBadParam;
    }
    imgref_* copy = CopyRef(ref);
    if (copy == nullptr) {
        return ref->length < imgref_::kOffTexts ? uint32_t(api::kEngBadParam)
                                                : uint32_t(api::kEngNoMemory);
    }
    auto* record = static_cast<uint8_t*>(std::calloc(1, kArcIndexPartRecordSize));
    if (record == nullptr) {
        std::free(copy);
        return api::kEngNoMemory;
    }
    std::free(m_pRef);
    m_pRef = copy;
    if (host != nullptr) {
        m_pHostPart = host;
        m_pRef->media = kRefLocPartition;
        DropDriveLetter(m_pRef);
        if (m_pStubMan != nullptr) {
            host->GetID(&m_pRef->holder);
        }
        m_pRef->holder.start64 = host->GetStart();
        m_pRef->holder.flags |= kObjIdStart64;
    }
    std::memcpy(m_splitCounter, "000", 4);
    if (password != nullptr) {
        StorePassword(password);
    }
    if (credentials != nullptr) {
        m_credentials = *credentials;
    }
    std::free(m_pIndexPartRecord);
    m_pIndexPartRecord = record;
    return 0;
}

uint32_t CArchive::Open(int, uint32_t) {
    return api::kEngBadOpCode;
}

uint32_t CArchive::Close(int force) {
    if (m_openCount == 0) {
        return 0;
    }
    m_openCount = force != 0 ? 0 : m_openCount - 1;
    return m_openCount;
}

uint32_t CArchive::CloseFiles() {
    CArchive** children = nullptr;
    uint32_t count = 0;
    const uint32_t rc = GetChildren(&children, &count, 0);
    for (uint32_t i = 0; rc == 0 && children != nullptr && i < count; ++i) {
        CArchive* child = children[i];
        if (child == nullptr || child->GetArchiveType() != kArcTypeExtended) {
            continue;
        }
        CArchive** grand = nullptr;
        uint32_t n = 0;
        if (child->GetChildren(&grand, &n, 0) == 0) {
            for (uint32_t j = 0; grand != nullptr && j < n; ++j) {
                if (grand[j] != nullptr) {
                    grand[j]->Close(1);
                }
            }
        }
        delete[] grand;
    }
    for (uint32_t i = 0; rc == 0 && children != nullptr && i < count; ++i) {
        if (children[i] != nullptr) {
            children[i]->Close(1);
        }
    }
    delete[] children;
    Close(1);
    return rc;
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

uint32_t CArchive::UpdateHeader(IMGHDR*) {
    return api::kEngBadOpCode;
}

uint32_t CArchive::AddReference(imgref_*) {
    return api::kEngBadOpCode;
}

uint32_t CArchive::SetBackupInfo(const _BACKUP_INFO* info) {
    if (info == nullptr) {
        return api::kEngBadParam;
    }
    size_t length = info->u32(_BACKUP_INFO::kOffRecordLength);
    if (length < sizeof(_BACKUP_INFO)) {
        length = sizeof(_BACKUP_INFO);
    }
    char password[_BACKUP_INFO::kPasswordSize];
    info->Text(_BACKUP_INFO::kOffPassword, sizeof password, password);
    const bool hasPassword = password[0] != '\0';
    if (hasPassword && std::strlen(password) > kArcKeyPasswordMax) {
        explicit_bzero(password, sizeof password);
        return api::kEngBadParam;
    }
    auto* copy = static_cast<_BACKUP_INFO*>(std::malloc(length));
    if (copy == nullptr) {
        explicit_bzero(password, sizeof password);
        return api::kEngNoMemory;
    }
    std::memcpy(copy, info, length);
    if (m_pBackupInfo != nullptr) {
        explicit_bzero(m_pBackupInfo, m_backupInfoLength);
        std::free(m_pBackupInfo);
    }
    m_pBackupInfo = copy;
    m_backupInfoLength = length;
    if (hasPassword) {
        StorePassword(password);
    }
    explicit_bzero(password, sizeof password);
    std::memcpy(&m_credentials, info->raw + _BACKUP_INFO::kOffCredentials, sizeof m_credentials);
    return 0;
}

uint32_t CArchive::SetRestoreInfo(const _RESTORE_INFO* info) {
    if (info == nullptr) {
        return api::kEngBadParam;
    }
    auto* copy = new (std::nothrow) _RESTORE_INFO(*info);
    if (copy == nullptr) {
        return api::kEngNoMemory;
    }
    delete m_pRestoreInfo;
    m_pRestoreInfo = copy;
    return 0;
}

void CArchive::SetArchiveRef(const imgref_* ref) {
    imgref_* copy = CopyRef(ref);
    if (copy == nullptr && ref != nullptr) {
        return;
    }
    std::free(m_pRef);
    m_pRef = copy;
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

const imgref_* CArchive::GetParentRef() const {
    return m_pParent != nullptr ? m_pParent->GetArchiveRef() : nullptr;
}

const uint8_t* CArchive::GetObjDescriptor(uint64_t* length) const {
    if (length != nullptr) {
        *length = m_objDescLength;
    }
    return m_pObjDesc;
}

const uint8_t* CArchive::GetObjHandle(int mode, uint64_t* length) {
    if (m_pObjDesc == nullptr) {
        if (const uint32_t rc = Open(mode, 1); rc != 0) {
            SetLastError(rc);
        } else {
            SetLastError(GetInfo(nullptr, mode));
            Close(0);
        }
    }
    return GetObjDescriptor(length);
}

void CArchive::SetObjHandle(const void* data, uint64_t size) {
    if (data == nullptr || size == 0) {
        return;
    }
    auto* copy = new (std::nothrow) uint8_t[size];
    if (copy == nullptr) {
        return;
    }
    std::memcpy(copy, data, size);
    delete[] m_pObjDesc;
    m_pObjDesc = copy;
    m_objDescLength = size;
}

void CArchive::SetImageGUID(ARCHIV_GUID guid) {
    if (m_pHeader == nullptr) {
        constexpr uint32_t kLength = IMGHDR::kFixedSize + 1;
        auto* h = static_cast<IMGHDR*>(std::calloc(1, kLength));
        if (h == nullptr) {
            return;
        }
        h->headerLength = kLength;
        m_pHeader = h;
    }
    m_pHeader->guid = guid;
}

uint64_t CArchive::GetImageGUID() const {
    if (m_pHeader == nullptr) {
        return 0;
    }
    uint64_t v = 0;
    std::memcpy(&v, &m_pHeader->guid, sizeof v);
    return v;
}

bool CArchive::TypeIs(int32_t type) {
    if (m_archiveType == kArcTypeUnknown) {
        GetInfo(nullptr, 1);
    }
    return m_archiveType == type;
}

uint32_t CArchive::CheckType(uint32_t objectKind) {
    bool fits = false;
    if (objectKind >= kObjBasicVolume && objectKind <= kObjExtended) {
        fits = IsArcPart() || IsArcExtended();
    } else if (objectKind == kObjDisk) {
        fits = IsArcDisk() || IsArcMbr() || IsArcFirstTrack();
    } else if (objectKind == kObjComputer) {
        fits = IsArcComplex();
    }
    return fits ? 0 : uint32_t(api::kEngObjNotValid);
}

bool CArchive::IsOneToOne() const {
    if (m_pBackupInfo != nullptr) {
        return (m_pBackupInfo->u32(_BACKUP_INFO::kOffBackupFlags) & kBackupOneToOne) != 0;
    }
    return m_pHeader != nullptr && (m_pHeader->archFlags & IMGHDR::kArcFlagOne2One) != 0;
}

void CArchive::SetOneToOne(int on) {
    if (m_pBackupInfo == nullptr) {
        return;
    }
    uint32_t flags = m_pBackupInfo->u32(_BACKUP_INFO::kOffBackupFlags);
    flags = on != 0 ? flags | kBackupOneToOne : flags & ~kBackupOneToOne;
    m_pBackupInfo->set_u32(_BACKUP_INFO::kOffBackupFlags, flags);
}

bool CArchive::IsCompressed() const {
    if (m_pBackupInfo != nullptr) {
        return m_pBackupInfo->u32(_BACKUP_INFO::kOffCompressionLevel) != 0;
    }
    return m_pHeader != nullptr && (m_pHeader->archFlags & IMGHDR::kArcFlagCompressed) != 0;
}

uint32_t CArchive::GetCompressLevel() const {
    if (m_pBackupInfo != nullptr) {
        return m_pBackupInfo->u8(_BACKUP_INFO::kOffCompressionLevel);
    }
    return m_pHeader != nullptr ? m_pHeader->level : 0;
}

bool CArchive::IsBurnToCD() const {
    if (m_pBackupInfo != nullptr) {
        return (m_pBackupInfo->u8(_BACKUP_INFO::kOffBackupFlags + 1) & kBackupBurnBit) != 0;
    }
    return m_pHeader != nullptr && (m_pHeader->archFlags & kHdrFlagMedia) != 0;
}

bool CArchive::IsNULL() const {
    return m_pBackupInfo != nullptr &&
           (m_pBackupInfo->u8(_BACKUP_INFO::kOffBackupFlags + 2) & kBackupNullBit) != 0;
}

bool CArchive::IsSignature() const {
    return m_pBackupInfo == nullptr ||
           (m_pBackupInfo->u8(_BACKUP_INFO::kOffBackupFlags + 2) & kBackupNoSignBit) == 0;
}

bool CArchive::IsBackupArchiveLibraryFiles() const {
    return m_pBackupInfo == nullptr ||
           (m_pBackupInfo->u8(_BACKUP_INFO::kOffBackupFlags + 3) & kBackupNoLibBit) == 0;
}

uint32_t CArchive::GetProcessPriority() const {
    return m_pBackupInfo != nullptr ? m_pBackupInfo->u8(_BACKUP_INFO::kOffProcessPriority) : 0;
}

namespace {

// A text of the backup record at the offset its word at `at` gives: null
// for offset 0, an offset outside the record or an empty text, and for a
// text that does not end inside the record.
const char* RecordText(const _BACKUP_INFO* info, size_t length, size_t at) {
    if (info == nullptr) {
        return nullptr;
    }
    const uint32_t off = info->u32(at);
    if (off == 0 || off >= length) {
        return nullptr;
    }
    const auto* text = reinterpret_cast<const char*>(info->raw) + off;
    if (std::memchr(text, 0, length - off) == nullptr || text[0] == '\0') {
        return nullptr;
    }
    return text;
}

}  // namespace

const char* CArchive::GetExcludeFileList() const {
    return RecordText(m_pBackupInfo, m_backupInfoLength, _BACKUP_INFO::kOffExcludeOffset);
}

const char* CArchive::GetExcludeWritersList() const {
    return RecordText(m_pBackupInfo, m_backupInfoLength, _BACKUP_INFO::kOffWritersOffset);
}

bool CArchive::IsArcHdrTypeVHD() const {
    return m_pHeader != nullptr && m_pHeader->kind >= kHdrKindVhdFirst &&
           m_pHeader->kind <= kHdrKindVhdLast;
}

bool CArchive::IsArcHdrTypeHDD() const {
    return m_pHeader != nullptr && m_pHeader->kind == 3;
}

bool CArchive::IsOldFormat() const {
    return m_pHeader != nullptr && (m_pHeader->archFlags & kHdrFlagOldFormat) != 0;
}

bool CArchive::IsEncrypted() const {
    return m_pHeader != nullptr && (m_pHeader->archFlags & IMGHDR::kArcFlagEncrypted) != 0;
}

bool CArchive::IsArcMedia() {
    if (m_pHeader == nullptr) {
        return false;
    }
    const imgref_* first = naGetFirstRef(m_pHeader);
    return first != nullptr && first->media == kRefLocCd;
}

uint32_t CArchive::IsSplit() const {
    if (m_pHeader == nullptr) {
        return 2;
    }
    if (m_pHeader->kind != 0) {
        return 0;
    }
    if (m_pHeader->version >= 0x30001) {
        return (m_pHeader->partFlags & IMGHDR::kPartFlagFirst) == 0 ? 1 : 0;
    }
    if ((m_pHeader->archFlags & kHdrFlagMedia) != 0) {
        return 2;
    }
    return (m_pHeader->partFlags & IMGHDR::kPartFlagFirstRef) != 0 ? 1 : 0;
}

bool CArchive::IsNotFirstVolume() const {
    if (m_pHeader == nullptr || m_pHeader->kind != 0) {
        return false;
    }
    if (m_pHeader->version >= 0x30001) {
        return (m_pHeader->partFlags & IMGHDR::kPartFlagFirst) == 0;
    }
    return (m_pHeader->archFlags & kHdrFlagMedia) == 0 &&
           (m_pHeader->partFlags & IMGHDR::kPartFlagFirstRef) != 0;
}

double CArchive::GetPredictLevel() {
    CNAFile* file = GetFile();
    const uint64_t size = file != nullptr ? file->GetFileSize() : 0;
    if (size == 0 || size == kNaBadSize || m_bytesSampled == 0) {
        return 1.0;
    }
    return double(size) / double(m_bytesSampled);
}

// CNewArchive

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

void CNewArchive::FillOpenParams(archprms_* params) {
    *params = archprms_{};
    params->ref = m_pRef;
    params->partLimit = archprms_::kNoPartLimit;
    params->callback = &insertDiskCallback;
    params->callbackContext = this;
    params->passwordCallback = &getPasswordCallback;
    params->passwordContext = this;
    // The password always fits the key: longer ones never get stored.
    std::memcpy(params->key, m_password, kArcKeyPasswordMax);
}

uint32_t CNewArchive::CreateArchive(const archprms_* params, IMGHDR* header, CHDArchive* previous,
                                    CHDArchive* parent, CHDArchive** handle) {
    if (handle != nullptr) {
        *handle = nullptr;
    }
    if (params == nullptr || header == nullptr || handle == nullptr || params->ref == nullptr) {
        return api::kEngBadParam;
    }
    header->engineVersion = GetStubVersionValue();
    if (IsSignature()) {
        header->optionFlags |= IMGHDR::kOptSigned;
    }
    imgref_* own = CopyRef(params->ref);
    if (own == nullptr) {
        return api::kEngNoMemory;
    }
    const uint32_t held = m_openCount;
    m_openCount = 1;
    CHDArchive* made = nullptr;
    const uint32_t rc = naCrtArch(params, header, previous, parent, &made);
    m_openCount = held;
    if (rc != 0) {
        std::free(own);
        return MapVozError(int32_t(rc));
    }
    std::free(m_pRef);
    m_pRef = own;
    m_pLib = made;
    ReadHeader();
    ++m_openCount;
    *handle = made;
    return 0;
}

IMGHDR* CNewArchive::ReadHeader() {
    IMGHDR* fresh = nullptr;
    const uint32_t rc = naReadHeader(m_pLib, &fresh);
    SetLastError(rc != 0 ? MapVozError(int32_t(rc)) : 0);
    if (rc == 0 && fresh != nullptr) {
        std::free(m_pHeader);
        m_pHeader = fresh;
    }
    return m_pHeader;
}

uint32_t CNewArchive::UpdateHeader(IMGHDR* header) {
    if (m_pLib == nullptr || header == nullptr) {
        return api::kEngBadParam;
    }
    const uint32_t rc = naUpdtArchHdr(m_pLib, header);
    return rc != 0 ? MapVozError(int32_t(rc)) : 0;
}

uint32_t CNewArchive::AddReference(imgref_* ref) {
    if (ref == nullptr) {
        return api::kEngBadParam;
    }
    if (ReadHeader() == nullptr || m_pLib == nullptr) {
        return GetLastError() != 0 ? GetLastError() : uint32_t(api::kEngBadArchive);
    }
    // A record the reference area has no room for changes nothing.
    if (naInsertFirstRef(m_pHeader, ref) == nullptr) {
        return 0;
    }
    return UpdateHeader(m_pHeader);
}

uint32_t CNewArchive::Open(int mode, uint32_t flags) {
    if (m_openCount > 0 || m_virtual != 0) {
        ++m_openCount;
        return 0;
    }
    std::free(m_pBaseRef);
    m_pBaseRef = nullptr;
    m_pBaseLib = nullptr;
    if (m_pRef == nullptr) {
        return api::kEngBadParam;
    }
    if (const uint32_t rc = UpdateArcRefFromIndexFile(5); rc != 0) {
        return rc;
    }
    archprms_ params;
    FillOpenParams(&params);
    CHDArchive* lib = nullptr;
    const uint32_t rc = naOpenArch(&params, nullptr, &lib, nullptr, flags);
    std::memset(params.key, 0, sizeof params.key);
    if (rc != 0) {
        return MapVozError(int32_t(rc));
    }
    m_pLib = lib;
    ++m_openCount;
    if (ReadHeader() == nullptr || GetLastError() != 0) {
        const uint32_t e = GetLastError();
        if (e != 0) {
            return e;
        }
        return api::kEngBadArchive;
    }
    if ((m_pHeader->archFlags & IMGHDR::kArcFlagIncrement) != 0) {
        m_pBaseLib = m_pLib->GetBaseArchive();
        if (m_pBaseLib != nullptr) {
            m_pBaseRef = CopyRef(m_pBaseLib->GetArchParams()->ref);
        }
    }
    if (IsNotFirstVolume()) {
        Close(1);
        return kArcErrNotMainVolume;
    }
    GetInfo(nullptr, mode);
    return 0;
}

uint32_t CNewArchive::Close(int force) {
    if (m_openCount == 0) {
        return 0;
    }
    if (m_virtual != 0) {
        return --m_openCount;
    }
    m_openCount = force != 0 ? 0 : m_openCount - 1;
    if (m_openCount == 0) {
        // The last volume's end block and header are written here: their
        // result is kept, the library's close would drop it.
        const uint32_t finished = m_pLib != nullptr ? m_pLib->CloseCurrentPart(nullptr) : 0;
        m_closeError = finished != 0 ? MapVozError(int32_t(finished)) : 0;
        naCloseArch(m_pLib);
        m_pLib = nullptr;
        m_pBaseLib = nullptr;
        if (m_pIndexBlock != nullptr && !m_indexBlockArray) {
            m_pIndexBlock->Close();
        }
    }
    return m_openCount;
}

uint32_t CNewArchive::ResetSequenceReadWrite() {
    if (m_pLib == nullptr) {
        return api::kEngBadParam;
    }
    m_pLib->ResetSequenceReadWrite();
    return 0;
}

CNAFile* CNewArchive::GetFile() {
    if (m_pLib == nullptr) {
        return nullptr;
    }
    ArchPart* part = m_pLib->CurrentPart();
    if (part == nullptr && m_pLib->Parts() != nullptr) {
        part = m_pLib->Parts()->Last();
    }
    return part != nullptr ? part->m_file : nullptr;
}

void CNewArchive::SetArchiveErrorFlag() {
    if (m_pLib != nullptr) {
        m_pLib->SetErrorFlag();
    }
}

bool CArchive::UseNetStoredFile() {
    const imgref_* ref = GetArchiveRef();
    return ref != nullptr && (imgRef_IsFileNameSmb(ref) != 0 || imgRef_IsFileNameFtp(ref) != 0 ||
                              imgRef_IsFileNameSFtp(ref) != 0 || imgRef_IsFileNamePipe(ref) != 0);
}
