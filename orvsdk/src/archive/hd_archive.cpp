#include "archive/hd_archive.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/arc_compress.h"
#include "archive/arc_sign.h"
#include "archive/na_lib.h"
#include "archive/ve_block.h"

namespace {

constexpr uint32_t kAccessNoBuffering = 0x1000;
// No archive this engine writes has a header near this size; a larger
// length field is damage and must not size an allocation.
constexpr uint32_t kMaxHeaderLength = 16u << 20;
// Beyond the file's end a header may claim only a little (the rest reads as
// zeros).
constexpr uint32_t kMaxHeaderPastEnd = 64u << 10;
constexpr uint8_t kMaxSectorShift = 16;

uint32_t Log2OrNone(uint32_t v) {
    if (v == 0) {
        return 0xFFFFFFFF;
    }
    uint32_t s = 0;
    while (s < 31 && (v >> (s + 1)) != 0) {
        ++s;
    }
    return s;
}

uint32_t Access(bool readOnly) {
    return (readOnly ? kNaRead : kNaReadWrite) | (HDarcAccessFlags != 0 ? kAccessNoBuffering : 0);
}

// The header's first sector as the given version stores it.
uint64_t FirstSectorOf(const IMGHDR* h, uint32_t versionForOffset) {
    if (versionForOffset <= 0x20010) {
        return h->legacyFirstSector == 0xFFFFFFFF ? IMGHDR::kNoRange : h->legacyFirstSector;
    }
    return h->firstSector;
}

}  // namespace

bool ArcBuffer::Reserve(uint64_t n) {
    if (n <= capacity) {
        return true;
    }
    if (n > 0xFFFFFFFFu) {
        return false;
    }
    auto* p = static_cast<uint8_t*>(std::realloc(data, size_t(n)));
    if (p == nullptr) {
        return false;
    }
    data = p;
    capacity = uint32_t(n);
    return true;
}

void ArcBuffer::Free() {
    std::free(data);
    data = nullptr;
    capacity = 0;
}

CHDArchive::CHDArchive() = default;

CHDArchive::~CHDArchive() {
    if (m_curPart != nullptr && m_curPart->m_file != nullptr &&
        (m_written != 0 || m_newlyCreated != 0)) {
        CloseCurrentPart(nullptr);
    }
    ResetToEmpty();
}

void CHDArchive::ResetToEmpty() {
    if (m_child != nullptr) {
        m_child->m_base = nullptr;
        m_child = nullptr;
    }
    if (m_base != nullptr) {
        if (m_base->m_child == this) {
            m_base->m_child = nullptr;
        }
        if (m_ownsBase != 0) {
            delete m_base;
        }
        m_base = nullptr;
    }
    m_ownsBase = 0;
    m_childReadsOwn = 0;
    delete m_parts;
    m_parts = nullptr;
    m_curPart = nullptr;
    m_firstPart = nullptr;
    m_blockPart = nullptr;
    delete m_signature;
    m_signature = nullptr;
    std::free(m_header);
    m_header = nullptr;
    std::free(m_lzrwWork);
    m_lzrwWork = nullptr;
    std::memset(&m_params, 0, sizeof(m_params));
    m_paramsRef.Free();
    m_open = m_directReady = m_encrypted = m_written = m_newlyCreated = 0;
    m_errorFlag = 0;
    m_blockLoaded = 0;
    m_dataLength = 0;
    m_acceptMismatch = 0;
    m_chunkHeaderSize = 9;
    m_blockShift = 0xFFFFFFFF;
    std::memset(&m_block, 0, sizeof(m_block));
    m_blockOffset = m_blockSize = 0;
}

uint32_t CHDArchive::MapFileError(uint32_t error, uint32_t fallback) {
    if (error == 0) {
        return 0;
    }
    if (error == kNaFileCancelled || error == kNaCancelled) {
        return kNaCancelled;
    }
    if ((error >= 0x10000 && error <= 0x1FFFF) || (error > 0xA0000100 && error <= 0xA00001FE)) {
        return error;
    }
    return fallback;
}

void CHDArchive::CipherPiece(void* data, uint32_t length, uint64_t skip) {
    if (m_encrypted != 0 && data != nullptr && length != 0) {
        veEncryptBlock(data, length, m_params.key, skip);
    }
}

uint32_t CHDArchive::SectorSize() const {
    uint32_t shift = m_header != nullptr && m_header->sectorShift != 0 ? m_header->sectorShift : 9;
    return 1u << shift;
}

uint64_t CHDArchive::UnitBytes(const imgblk_& block) const {
    return uint64_t{block.SectorsPerUnit()} * SectorSize();
}

uint32_t CHDArchive::Callback(uint32_t code, void* arg, void* result, void* extra) {
    if (m_params.callback == nullptr) {
        return 0;
    }
    return m_params.callback(code, arg, m_params.callbackContext, result, extra);
}

bool CHDArchive::IsNewIncrement() const {
    return m_header != nullptr && (m_header->archFlags & IMGHDR::kArcFlagIncrement) != 0 &&
           m_header->version >= 0x20000;
}

int64_t CHDArchive::ReferenceAreaRoom() const {
    if (m_header == nullptr) {
        return -1;
    }
    return int64_t{m_header->headerLength} - m_header->varLength - m_header->tailLength -
           IMGHDR::kFixedSize;
}

imgref_* CHDArchive::FirstReference() const {
    if (m_header == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<imgref_*>(reinterpret_cast<uint8_t*>(m_header) + IMGHDR::kFixedSize +
                                      m_header->varLength);
}

void CHDArchive::CipherVariableArea(IMGHDR* header) {
    if (m_encrypted != 0 && header != nullptr && header->varLength != 0) {
        CipherPiece(reinterpret_cast<uint8_t*>(header) + IMGHDR::kFixedSize, header->varLength, 0);
    }
}

bool CHDArchive::TakeHeader(const void* h, uint32_t n) {
    auto* copy = static_cast<IMGHDR*>(std::malloc(n));
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, h, n);
    std::free(m_header);
    m_header = copy;
    return true;
}

uint8_t* CHDArchive::LzrwWork() {
    if (m_lzrwWork == nullptr) {
        m_lzrwWork = static_cast<uint8_t*>(std::malloc(arc::kLzrw3WorkSize));
    }
    return m_lzrwWork;
}

bool CHDArchive::TakeParams(const archprms_* params) {
    const imgref_* ref = params->ref;
    if (ref == nullptr || ref->length < sizeof(imgref_)) {
        return false;
    }
    if (!m_paramsRef.Reserve(ref->length)) {
        return false;
    }
    m_params = *params;
    std::memcpy(m_paramsRef.data, ref, ref->length);
    m_params.ref = reinterpret_cast<imgref_*>(m_paramsRef.data);
    return true;
}

CNAFile* CHDArchive::CreateFile(const imgref_* ref, uint32_t kind, uint32_t* error, uint32_t flag) {
    uint32_t dummy = 0;
    uint32_t* err = error != nullptr ? error : &dummy;
    if (ref == nullptr) {
        *err = kNaBadParam;
        return nullptr;
    }
    CNAFile* file = nullptr;
    uint32_t f = flag;
    uint32_t r = Callback(kind, const_cast<imgref_*>(ref), &file, &f);
    if (r != 0 || file == nullptr) {
        delete file;
        *err = r != 0 ? r : kNaOpenFailed;
        return nullptr;
    }
    *err = 0;
    return file;
}

uint32_t CHDArchive::CreateArchive(const archprms_* params, const IMGHDR* header,
                                   CHDArchive* parent, CHDArchive* base) {
    if (params == nullptr || header == nullptr || header->headerLength < IMGHDR::kFixedSize) {
        return kNaBadParam;
    }
    if (m_open != 0 || m_header != nullptr) {
        return kNaOpenFailed;
    }
    // The areas must fit the length the caller gives, or the reference area
    // would have negative room.
    if (uint64_t{IMGHDR::kFixedSize} + header->varLength + header->tailLength >
            header->headerLength ||
        header->headerLength > kMaxHeaderLength || header->sectorShift > kMaxSectorShift) {
        return kNaBadParam;
    }
    uint32_t r = CreateArchiveSteps(params, header, parent, base);
    if (r != 0) {
        ResetToEmpty();
    }
    return r;
}

uint32_t CHDArchive::CreateArchiveSteps(const archprms_* params, const IMGHDR* header,
                                        CHDArchive* parent, CHDArchive* base) {
    if ((header->optionFlags & IMGHDR::kOptSigned) != 0) {
        m_signature = new CCrc32Sign;
    }
    if (!TakeParams(params)) {
        return kNaBadParam;
    }
    if (parent != nullptr && params->fromParent != 0) {
        const archprms_* pp = parent->GetArchParams();
        if (pp == nullptr || pp->ref == nullptr) {
            return kNaBadParam;
        }
        m_params.partLimit = pp->partLimit;
        m_params.level = pp->level;
    }
    if (m_params.level > archprms_::kLevelLzrw3) {
        return kNaBadParam;
    }
    m_parts = new ArchParts;
    auto* part = new ArchPart(nullptr, m_params.ref);
    m_parts->Append(part);
    const uint8_t media = m_params.ref->media;
    uint32_t kind =
        media == kRefMediaCd || media == kRefMediaDvd ? kArcCbCreateMediaFile : kArcCbCreateFile;
    uint32_t err = 0;
    part->m_file = CreateFile(m_params.ref, kind, &err, 0);
    if (part->m_file == nullptr) {
        return err;
    }
    m_encrypted = m_params.key[0] != 0 ? 1 : 0;

    if (!TakeHeader(header, header->headerLength)) {
        return kNaOutOfMemory;
    }
    if (CheckReferences() != 0) {
        return kNaBadParam;  // the caller's records do not fit their area
    }
    IMGHDR* h = m_header;
    std::memcpy(h->magic, "VImg", 4);
    h->version = IMGHDR::kVersion;
    h->level = m_params.level;
    h->partFlags =
        uint8_t((h->partFlags & ~(IMGHDR::kPartFlagFirstRef | IMGHDR::kPartFlagNextRef)) |
                IMGHDR::kPartFlagFirst);
    if (h->firstSector != IMGHDR::kNoRange) {
        h->legacyFirstSector = 0;
        h->sectorCount = 0;
        h->firstSector = 0;
    }

    if (base != nullptr) {
        const IMGHDR* bh = base->GetHeader();
        const archprms_* bp = base->GetArchParams();
        if (bh == nullptr || bp == nullptr || bp->ref == nullptr) {
            return kNaBadArchive;
        }
        h->archFlags |= IMGHDR::kArcFlagIncrement;
        h->archFlags &= uint8_t(~IMGHDR::kArcFlagNotIncrement);
        h->baseGuid = bh->guid;
        if (uint32_t rc = base->SetChild(this); rc != 0) {
            return rc;
        }
        if (uint32_t rc = InsertFirstReference(bp->ref, kRefKindBase); rc != 0) {
            return rc;
        }
        h = m_header;
        m_encrypted = base->IsEncrypted() ? 1 : 0;
        if (m_encrypted != 0) {
            std::memcpy(m_params.key, bp->key, sizeof(m_params.key));
        }
    }
    h->archFlags =
        uint8_t((h->archFlags & ~(IMGHDR::kArcFlagEncrypted | IMGHDR::kArcFlagCompressed)) |
                (m_encrypted != 0 ? IMGHDR::kArcFlagEncrypted : 0) |
                (m_params.level != 0 ? IMGHDR::kArcFlagCompressed : 0));
    if (m_encrypted != 0) {
        // Without random bytes the key check would be predictable.
        if (veMakeKeyBlob(h->keyCheck, m_params.key) == 0) {
            return kNaInternal;
        }
        CipherVariableArea(h);
    }
    ARCHIV_GUID guid = 0;
    naGetNewGUID(&guid);
    h->guid = guid;
    if (naGetSessionGuid() == nullptr) {
        naSetSessionGuid(&guid);
    }

    CNAFile* file = part->m_file;
    const char* name = imgRef_GetFileName(m_params.ref);
    if (name == nullptr) {
        return kNaBadParam;
    }
    if (uint32_t rc = file->InternalMakeDir(name, 1); rc != 0) {
        return MapFileError(rc, kNaOpenFailed);
    }
    if (uint32_t rc = file->OpenCreateFile(name, kNaCreate, Access(false), 0); rc != 0) {
        return MapFileError(rc, kNaOpenFailed);
    }
    if (file->WriteFile(h, h->headerLength) != 0) {
        return kNaIoFailed;
    }
    m_curPart = part;
    m_firstPart = part;
    part->m_position = file->GetFilePointer();
    part->m_firstSector = FirstSectorOf(header, header->version < 0x20011 ? 0x20010 : 0x20011);
    part->m_endSector = part->m_firstSector;
    m_blockShift = Log2OrNone(h->sectorsPerBlock);
    part->m_hashShift = m_blockShift;
    m_open = 1;
    m_newlyCreated = 1;
    m_chunkHeaderSize = 8;
    ResetSequenceReadWrite();
    return 0;
}

uint32_t CHDArchive::InsertFirstReference(const imgref_* ref, uint8_t kind) {
    if (ref == nullptr || ref->length < sizeof(imgref_)) {
        return kNaBadParam;
    }
    if (CheckReferences() != 0) {
        return kNaBadParam;
    }
    int64_t room = ReferenceAreaRoom();
    uint8_t* area = reinterpret_cast<uint8_t*>(FirstReference());
    uint64_t used = 0;
    for (uint32_t i = 0; i < m_header->refCount; ++i) {
        uint16_t len;
        std::memcpy(&len, area + used, sizeof(len));
        used += len;
    }
    if (room < 0 || used + ref->length > uint64_t(room) || m_header->refCount == 0xFF) {
        return kNaBadParam;
    }
    std::memmove(area + ref->length, area, size_t(used));
    std::memcpy(area, ref, ref->length);
    auto* inserted = reinterpret_cast<imgref_*>(area);
    inserted->kind = uint8_t((inserted->kind & ~imgref_::kKindMask) | kind);
    ++m_header->refCount;
    return 0;
}

uint32_t CHDArchive::CheckStoredHeader(uint64_t fileSize) {
    const IMGHDR* h = m_header;
    if (h->headerLength < IMGHDR::kFixedSize || h->headerLength > kMaxHeaderLength ||
        (h->headerLength > fileSize && h->headerLength - fileSize > kMaxHeaderPastEnd) ||
        uint64_t{IMGHDR::kFixedSize} + h->varLength + h->tailLength > h->headerLength ||
        h->sectorShift > kMaxSectorShift) {
        return kNaBadArchive;
    }
    return 0;
}

uint32_t CHDArchive::CheckReferences() const {
    int64_t room = ReferenceAreaRoom();
    const auto* p = reinterpret_cast<const uint8_t*>(FirstReference());
    uint64_t used = 0;
    for (uint32_t i = 0; i < m_header->refCount; ++i) {
        if (room < 0 || used + sizeof(uint16_t) > uint64_t(room)) {
            return kNaBadArchive;
        }
        uint16_t len;
        std::memcpy(&len, p + used, sizeof(len));
        if (len < sizeof(imgref_) || used + len > uint64_t(room)) {
            return kNaBadArchive;
        }
        used += len;
    }
    return 0;
}

uint32_t CHDArchive::OpenArchive(const archprms_* params, IMGHDR** headerOut, CHDArchive* base,
                                 const ARCHIV_GUID* excluded, uint32_t openFlag) {
    if (m_open != 0 || m_header != nullptr) {
        return kNaOpenFailed;
    }
    if (params == nullptr) {
        return kNaBadParam;
    }
    uint32_t r = OpenArchiveSteps(params, headerOut, base, excluded, openFlag);
    if (r != 0) {
        ResetToEmpty();
    }
    return r;
}

uint32_t CHDArchive::OpenArchiveSteps(const archprms_* params, IMGHDR** headerOut, CHDArchive* base,
                                      const ARCHIV_GUID* excluded, uint32_t openFlag) {
    if (!TakeParams(params)) {
        return kNaBadParam;
    }
    m_parts = new ArchParts;
    auto* part = new ArchPart(nullptr, m_params.ref);
    m_parts->Append(part);
    uint32_t err = 0;
    part->m_file = CreateFile(m_params.ref, kArcCbCreateFile, &err, openFlag);
    if (part->m_file == nullptr) {
        return err;
    }
    CNAFile* file = part->m_file;
    const char* name = imgRef_GetFileName(m_params.ref);
    if (name == nullptr) {
        return kNaBadParam;
    }
    uint32_t rc = file->OpenCreateFile(name, kNaOpenExisting, Access(m_params.readOnly != 0), 0);
    if (rc != 0 && m_params.readOnly == 0 && MapFileError(rc, kNaOpenFailed) != kNaCancelled) {
        rc = file->OpenCreateFile(name, kNaOpenExisting, Access(true), 0);
        if (rc == 0) {
            m_params.readOnly = 1;
        }
    }
    if (rc != 0) {
        return MapFileError(rc, kNaOpenFailed);
    }
    uint64_t size = file->GetFileSize();
    if (size == kNaBadSize) {
        return kNaIoFailed;
    }
    if (size < IMGHDR::kFixedSize) {
        return kNaBadArchive;
    }
    IMGHDR fixed;
    rc = file->ReadFileEx(&fixed, IMGHDR::kFixedSize, 0);
    if (rc != 0) {
        return rc == kNaFileCancelled ? kNaCancelled : kNaIoFailed;
    }
    if (std::memcmp(fixed.magic, "VImg", 4) != 0) {
        return kNaBadArchive;
    }
    if (fixed.version > IMGHDR::kMaxVersion) {
        return kNaBadVersion;
    }
    if (excluded != nullptr && fixed.guid == *excluded) {
        return kNaBaseOpenFailed;
    }
    if (!TakeHeader(&fixed, IMGHDR::kFixedSize)) {
        return kNaOutOfMemory;
    }
    if (uint32_t bad = CheckStoredHeader(size); bad != 0) {
        return bad;
    }
    if ((fixed.optionFlags & IMGHDR::kOptSigned) != 0) {
        m_signature = new CCrc32Sign;
    }
    if ((fixed.archFlags & IMGHDR::kArcFlagEncrypted) != 0) {
        if (m_params.key[0] == 0) {
            if (m_params.passwordCallback == nullptr ||
                m_params.passwordCallback(m_params.key, 1, m_params.passwordContext) == 0 ||
                m_params.key[0] == 0) {
                return kNaBadKey;
            }
        }
        if (veIsKeyBlobValid(fixed.keyCheck, m_params.key) == 0) {
            return kNaBadKey;
        }
        m_encrypted = 1;
    }
    const uint32_t length = fixed.headerLength;
    if (length > IMGHDR::kFixedSize) {
        auto* whole = static_cast<IMGHDR*>(std::calloc(1, length));
        if (whole == nullptr) {
            return kNaOutOfMemory;
        }
        std::memcpy(whole, &fixed, IMGHDR::kFixedSize);
        std::free(m_header);
        m_header = whole;
        uint64_t have = size - IMGHDR::kFixedSize;
        uint32_t rest =
            uint32_t(length - IMGHDR::kFixedSize < have ? length - IMGHDR::kFixedSize : have);
        if (rest != 0) {
            rc = file->ReadFileEx(reinterpret_cast<uint8_t*>(whole) + IMGHDR::kFixedSize, rest,
                                  IMGHDR::kFixedSize);
            if (rc != 0) {
                return rc == kNaFileCancelled ? kNaCancelled : kNaIoFailed;
            }
        }
    }
    if (uint32_t bad = CheckReferences(); bad != 0) {
        return bad;
    }
    m_chunkHeaderSize = m_header->version < 0x20000 ? 9 : 8;
    m_blockShift = Log2OrNone(m_header->sectorsPerBlock);
    m_curPart = part;
    m_firstPart = part;
    part->m_position = file->GetFilePointer();
    part->m_hashShift = m_blockShift;
    part->m_firstSector = FirstSectorOf(m_header, m_header->version);
    if (part->m_firstSector == IMGHDR::kNoRange) {
        part->m_endSector = 0;
    } else {
        part->m_endSector = part->m_firstSector + m_header->sectorCount;
    }
    ResetSequenceReadWrite();
    m_open = 1;

    if ((m_header->archFlags & IMGHDR::kArcFlagIncrement) != 0 &&
        m_header->kind != IMGHDR::kKindComplex) {
        if (base != nullptr && base != m_base) {
            if (m_base != nullptr) {
                return kNaBadParam;
            }
            if (uint32_t rb = base->SetChild(this); rb != 0) {
                return rb;
            }
        } else if (m_base == nullptr) {
            if (uint32_t rb = OpenBaseArchive(); rb != 0) {
                return rb;
            }
        }
    }
    return headerOut != nullptr ? ReadHeader(headerOut) : 0;
}

uint32_t CHDArchive::ReadHeader(IMGHDR** out) {
    if (out == nullptr) {
        return 0;
    }
    *out = nullptr;
    if (m_header == nullptr) {
        return kNaBadParam;
    }
    auto* copy = static_cast<IMGHDR*>(std::malloc(m_header->headerLength));
    if (copy == nullptr) {
        return kNaOutOfMemory;
    }
    std::memcpy(copy, m_header, m_header->headerLength);
    CipherVariableArea(copy);
    *out = copy;
    return 0;
}

uint32_t CHDArchive::UpdateHeader(const IMGHDR* header) {
    if (header == nullptr || m_curPart == nullptr || m_curPart->m_file == nullptr ||
        m_curPart->m_ref == nullptr || m_header == nullptr) {
        return kNaBadParam;
    }
    if (m_open == 0) {
        return kNaIoFailed;
    }
    if (header->headerLength < IMGHDR::kFixedSize ||
        uint64_t{IMGHDR::kFixedSize} + header->varLength + header->tailLength >
            header->headerLength) {
        return kNaBadParam;
    }
    CNAFile* file = m_curPart->m_file;
    const uint32_t stored = m_header->headerLength;
    uint64_t size = file->GetFileSize();
    const bool onlyHeader = size != kNaBadSize && size <= stored;
    if (header->headerLength > stored) {
        if (!onlyHeader) {
            return kNaNotAllowed;
        }
        if (header->headerLength > kMaxHeaderLength) {
            return kNaBadParam;
        }
        if (!TakeHeader(header, header->headerLength)) {
            return kNaOutOfMemory;
        }
    } else {
        std::memcpy(m_header, header, header->headerLength);
        m_header->headerLength = stored;
    }
    if (m_encrypted != 0) {
        if (veMakeKeyBlob(m_header->keyCheck, m_params.key) == 0) {
            return kNaInternal;
        }
        CipherVariableArea(m_header);
    }
    if (file->WriteFileEx(m_header, m_header->headerLength, 0) != 0) {
        return kNaIoFailed;
    }
    if (onlyHeader) {
        m_curPart->m_position = m_header->headerLength;
    }
    return 0;
}

ARCHIV_GUID CHDArchive::GetImageGUID() {
    return m_header != nullptr ? m_header->guid : 0;
}

arcdiskinfo_* CHDArchive::GetDiskInfo() {
    std::memset(&m_diskInfo, 0, sizeof(m_diskInfo));
    IMGHDR* h = nullptr;
    if (ReadHeader(&h) != 0 || h == nullptr) {
        return nullptr;
    }
    m_diskInfo.one = 1;
    const uint32_t at = h->version <= 0x20010 ? 1 : 5196;
    if (h->varLength > at) {
        m_diskInfo.partitionType = reinterpret_cast<const uint8_t*>(h)[IMGHDR::kFixedSize + at];
    }
    m_diskInfo.sectorCount = h->sectorCount;
    m_diskInfo.one2 = 1;
    m_diskInfo.one2one = (h->archFlags & IMGHDR::kArcFlagOne2One) != 0 ? 1 : 0;
    std::free(h);
    const uint32_t sector = SectorSize();
    ArcBuffer buf;
    uint32_t done = 0;
    if (!buf.Reserve(sector) || ReadWriteSectorsFull(0, 0, 1, buf.data, &done) != 0) {
        return nullptr;
    }
    std::memcpy(m_diskInfo.sector0, buf.data, sector < 512 ? sector : 512);
    return &m_diskInfo;
}

uint32_t CHDArchive::WriteHeaders(const imgref_* ref) {
    if (ref == nullptr || m_header == nullptr || m_curPart == nullptr ||
        m_curPart->m_ref == nullptr) {
        return kNaBadParam;
    }
    const char* folderOf = imgRef_GetFileName(ref);
    const char* current = getFileNameFromPath(imgRef_GetFileName(m_curPart->m_ref));
    if (folderOf == nullptr || current == nullptr) {
        return kNaBadParam;
    }
    std::string path(folderOf);
    size_t cut = path.find_last_of("/\\");
    path = (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + current;
    uint32_t err = 0;
    CNAFile* file = CreateFile(ref, kArcCbCreateFile, &err, 0);
    if (file == nullptr) {
        return err;
    }
    uint32_t r = 0;
    if (file->OpenCreateFile(path.c_str(), kNaOpenExisting, kNaRead, 0) == 0) {
        file->CloseFile();
        r = kNaIoFailed;
    } else if (uint32_t rc = file->OpenCreateFile(path.c_str(), kNaCreate, Access(false), 0);
               rc != 0) {
        r = MapFileError(rc, kNaOpenFailed);
    } else if (file->WriteFile(m_header, m_header->headerLength) != 0) {
        r = kNaIoFailed;
    }
    delete file;
    return r;
}

uint64_t CHDArchive::ResetSequenceReadWrite() {
    m_data.Free();
    std::memset(&m_block, 0, sizeof(m_block));
    m_blockPart = nullptr;
    m_blockLoaded = 0;
    m_dataLength = 0;
    m_blockOffset = HeaderLength();
    m_blockSize = 0;
    m_readChain.clear();
    return m_blockOffset;
}
