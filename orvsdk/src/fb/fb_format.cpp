#include "fb/fb_format.h"

#include <zlib.h>

#include <cstring>

#include "archive/ve_block.h"
#include "core/api/result_codes.h"
#include "fb/fb_bag.h"
#include "fb/fb_fsobject.h"

namespace FB {

namespace {

// Header field offsets.
enum : size_t {
    kHdrSize = 0,
    kHdrSignature = 4,
    kHdrCommit = 20,
    kHdrFiller = 28,
    kHdrVersion = 36,
    kHdrTotal = 40,
    kHdrStored = 48,
    kHdrCommit2 = 56,
    kHdrSince = 64,
    kHdrParentRef = 72,
    kHdrMetaPos = 80,
    kHdrDataSize = 88,
    kHdrUnused96 = 96,
    kHdrSplit = 104,
    kHdrUnused108 = 108,
    kHdrParentLen = 112,
    kHdrMetaSize = 116,
    kHdrParentKind = 120,
    kHdrBaseKind = 124,
    kHdrIndexPos = 128,
    kHdrCount = 136,
    kHdrOpen = 140,
    kHdrMarker = 141,
};

// File record field offsets.
enum : size_t {
    kRecPathLen = 0,
    kRecOffset = 4,
    kRecCreated = 12,
    kRecModified = 20,
    kRecAccessed = 28,
    kRecSize = 36,
    kRecCompressed = 44,
    kRecLinks = 52,
    kRecAttributes = 56,
    kRecDescendants = 60,
    kRecWord = 64,
    kRecQuad = 68,
    kRecAcl = 76,
};

// Reads exactly length bytes at the current position.
uint32_t ReadExact(IFile* file, void* data, uint32_t length, uint32_t* got) {
    uint32_t n = length;
    const uint32_t rc = file->Read(data, &n, kCurrentPosition);
    *got = rc == 0 ? n : 0;
    return rc;
}

// A layer that reports fewer bytes written than given has failed.
uint32_t WriteAll(IFile* file, const void* data, uint32_t length) {
    uint32_t n = length;
    const uint32_t rc = file->Write(data, &n, kCurrentPosition);
    return rc != 0 ? rc : n < length ? api::kFbUnexpected : 0;
}

}  // namespace

uint16_t GetLE16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t GetLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t GetLE64(const uint8_t* p) {
    return uint64_t(GetLE32(p)) | uint64_t(GetLE32(p + 4)) << 32;
}
void PutLE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
void PutLE64(uint8_t* p, uint64_t v) {
    PutLE32(p, uint32_t(v));
    PutLE32(p + 4, uint32_t(v >> 32));
}

// ---- backup header ----

CBackupHeader::CBackupHeader() {
    std::memcpy(signature, kBackupSignature, sizeof signature);
    std::memcpy(endMarker, kBackupEndMarker, sizeof endMarker);
}

void CBackupHeader::Clear() {
    *this = CBackupHeader();
    headerSize = 0;
    version = 0;
    std::memset(signature, 0, sizeof signature);
    std::memset(endMarker, 0, sizeof endMarker);
}

bool CBackupHeader::HasSignature() const {
    return std::memcmp(signature, kBackupSignature, sizeof signature) == 0;
}

void CBackupHeader::Store(uint8_t out[kBackupHeaderSize]) const {
    PutLE32(out + kHdrSize, headerSize);
    std::memcpy(out + kHdrSignature, signature, sizeof signature);
    PutLE64(out + kHdrCommit, commitTime);
    std::memcpy(out + kHdrFiller, filler, sizeof filler);
    PutLE32(out + kHdrVersion, version);
    PutLE64(out + kHdrTotal, totalSize);
    PutLE64(out + kHdrStored, storedSize);
    PutLE64(out + kHdrCommit2, commitTime2);
    PutLE64(out + kHdrSince, changedSince);
    PutLE64(out + kHdrParentRef, parentReferenceOffset);
    PutLE64(out + kHdrMetaPos, metaInfoPosition);
    PutLE64(out + kHdrDataSize, dataFileSize);
    PutLE64(out + kHdrUnused96, unused96);
    PutLE32(out + kHdrSplit, splitSize);
    PutLE32(out + kHdrUnused108, unused108);
    PutLE32(out + kHdrParentLen, parentPathLength);
    PutLE32(out + kHdrMetaSize, metaInfoSize);
    PutLE32(out + kHdrParentKind, parentKind);
    PutLE32(out + kHdrBaseKind, baseKind);
    PutLE64(out + kHdrIndexPos, indexPosition);
    PutLE32(out + kHdrCount, recordCount);
    out[kHdrOpen] = openForWriting;
    std::memcpy(out + kHdrMarker, endMarker, sizeof endMarker);
}

uint32_t CBackupHeader::Load(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length < kBackupHeaderSize) {
        return api::kFbCorrupted;
    }
    if (std::memcmp(bytes + kHdrSignature, kBackupSignature, sizeof kBackupSignature) != 0) {
        return api::kFbCorrupted;
    }
    if (GetLE32(bytes + kHdrVersion) > kBackupFormatVersion) {
        return api::kFbNewerVersion;
    }
    // The parent path is read into the same 1024-byte room as a stored path.
    if (GetLE32(bytes + kHdrParentLen) > kStoredPathMax) {
        return api::kFbCorrupted;
    }
    headerSize = GetLE32(bytes + kHdrSize);
    std::memcpy(signature, bytes + kHdrSignature, sizeof signature);
    commitTime = GetLE64(bytes + kHdrCommit);
    std::memcpy(filler, bytes + kHdrFiller, sizeof filler);
    version = GetLE32(bytes + kHdrVersion);
    totalSize = GetLE64(bytes + kHdrTotal);
    storedSize = GetLE64(bytes + kHdrStored);
    commitTime2 = GetLE64(bytes + kHdrCommit2);
    changedSince = GetLE64(bytes + kHdrSince);
    parentReferenceOffset = GetLE64(bytes + kHdrParentRef);
    metaInfoPosition = GetLE64(bytes + kHdrMetaPos);
    dataFileSize = GetLE64(bytes + kHdrDataSize);
    unused96 = GetLE64(bytes + kHdrUnused96);
    splitSize = GetLE32(bytes + kHdrSplit);
    unused108 = GetLE32(bytes + kHdrUnused108);
    parentPathLength = GetLE32(bytes + kHdrParentLen);
    metaInfoSize = GetLE32(bytes + kHdrMetaSize);
    parentKind = GetLE32(bytes + kHdrParentKind);
    baseKind = GetLE32(bytes + kHdrBaseKind);
    indexPosition = GetLE64(bytes + kHdrIndexPos);
    recordCount = GetLE32(bytes + kHdrCount);
    openForWriting = 0;
    std::memcpy(endMarker, bytes + kHdrMarker, sizeof endMarker);
    return 0;
}

uint32_t CBackupHeader::LoadFromFileStart(const uint8_t* bytes, size_t length) {
    if (bytes != nullptr && length >= 8 && std::memcmp(bytes, "splt", 4) == 0) {
        return Load(bytes + 8, length - 8);
    }
    return Load(bytes, length);
}

// ---- file records ----

void CFileRecord::FromInfo(const FILE_INFO& info) {
    creationTime = info.creationTime;
    modificationTime = info.modificationTime;
    accessTime = info.accessTime;
    dataSize = info.dataSize;
    compressedSize = info.compressedSize;
    linkCount = info.linkCount;
    attributes = info.attributes;
    descendants = info.descendants;
    reservedWord = info.reservedWord;
    reservedQuad = info.reservedQuad;
    aclCompressedSize = info.aclCompressedSize;
}

void CFileRecord::ToInfo(FILE_INFO* info) const {
    info->dataOffset = dataOffset;
    info->creationTime = creationTime;
    info->modificationTime = modificationTime;
    info->accessTime = accessTime;
    info->dataSize = dataSize;
    info->compressedSize = compressedSize;
    info->linkCount = linkCount;
    info->attributes = attributes;
    info->descendants = descendants;
    info->reservedWord = reservedWord;
    info->reservedQuad = reservedQuad;
    info->aclCompressedSize = aclCompressedSize;
}

void CFileRecord::Store(uint8_t* out, uint32_t version) const {
    PutLE32(out + kRecPathLen, pathLength);
    PutLE64(out + kRecOffset, dataOffset);
    PutLE64(out + kRecCreated, creationTime);
    PutLE64(out + kRecModified, modificationTime);
    PutLE64(out + kRecAccessed, accessTime);
    PutLE64(out + kRecSize, dataSize);
    PutLE64(out + kRecCompressed, compressedSize);
    PutLE32(out + kRecLinks, linkCount);
    PutLE32(out + kRecAttributes, attributes);
    PutLE32(out + kRecDescendants, descendants);
    PutLE32(out + kRecWord, reservedWord);
    PutLE64(out + kRecQuad, reservedQuad);
    if (FileRecordSize(version) == kFileRecordSize) {
        PutLE32(out + kRecAcl, aclCompressedSize);
    }
}

uint32_t CFileRecord::Load(const uint8_t* bytes, size_t length, uint32_t version) {
    if (bytes == nullptr || length < FileRecordSize(version)) {
        return api::kFbCorrupted;
    }
    const uint32_t pathBytes = GetLE32(bytes + kRecPathLen);
    if (pathBytes == 0 || pathBytes > kStoredPathMax) {
        return api::kFbCorrupted;
    }
    pathLength = pathBytes;
    dataOffset = GetLE64(bytes + kRecOffset);
    creationTime = GetLE64(bytes + kRecCreated);
    modificationTime = GetLE64(bytes + kRecModified);
    accessTime = GetLE64(bytes + kRecAccessed);
    dataSize = GetLE64(bytes + kRecSize);
    compressedSize = GetLE64(bytes + kRecCompressed);
    linkCount = GetLE32(bytes + kRecLinks);
    attributes = GetLE32(bytes + kRecAttributes);
    descendants = GetLE32(bytes + kRecDescendants);
    reservedWord = GetLE32(bytes + kRecWord);
    reservedQuad = GetLE64(bytes + kRecQuad);
    aclCompressedSize = FileRecordSize(version) == kFileRecordSize ? GetLE32(bytes + kRecAcl) : 0;
    return 0;
}

uint64_t RecordDataOffset(const FILE_INFO& info, uint64_t recordPosition, uint32_t pathLength,
                          uint64_t parentReferenceOffset) {
    if ((info.attributes & FB_ATTR_DIRECTORY) != 0) {
        return 0;
    }
    if (info.dataStored != 0) {
        return recordPosition + kFileRecordSize + pathLength;
    }
    return parentReferenceOffset;
}

uint32_t WriteFileRecord(IFile* file, const FILE_INFO& info, uint64_t dataOffset,
                         const String& path, uint32_t version) {
    if (file == nullptr) {
        return api::kFbInvalidPointer;
    }
    const size_t length = path.length();
    if (length == 0 || length > kStoredPathMax) {
        return api::kFbInvalidArg;
    }
    CFileRecord record;
    record.FromInfo(info);
    record.pathLength = uint32_t(length);
    record.dataOffset = dataOffset;
    uint8_t bytes[kFileRecordSize] = {};
    record.Store(bytes, version);
    uint32_t rc = WriteAll(file, bytes, FileRecordSize(version));
    if (rc == 0) {
        rc = WriteAll(file, path.c_str(), uint32_t(length));
    }
    return rc;
}

uint32_t ReadFileRecord(IFile* file, uint32_t version, CFileRecord* record, String* path) {
    if (file == nullptr || record == nullptr || path == nullptr) {
        return api::kFbInvalidPointer;
    }
    uint8_t bytes[kFileRecordSize];
    const uint32_t size = FileRecordSize(version);
    uint32_t got = 0;
    uint32_t rc = ReadExact(file, bytes, size, &got);
    if (rc != 0) {
        return rc;
    }
    CFileRecord read;
    rc = read.Load(bytes, got, version);
    if (rc != 0) {
        return rc;
    }
    char text[kStoredPathMax + 1];
    rc = ReadExact(file, text, read.pathLength, &got);
    if (rc != 0) {
        return rc;
    }
    if (got != read.pathLength || std::memchr(text, 0, got) != nullptr) {
        return api::kFbCorrupted;
    }
    text[got] = '\0';
    *record = read;
    *path = String::fromUTF8(text);
    return 0;
}

// ---- data blocks ----

void MakeBlockKey(const String& password, uint8_t key[kBlockKeySize]) {
    std::memset(key, 0, kBlockKeySize);
    const size_t n = password.length() < kBlockKeySize ? password.length() : kBlockKeySize;
    std::memcpy(key, password.c_str(), n);
}

CBlockCodec::CBlockCodec(int level, const String& password) : m_level(level) {
    SetPassword(password);
}

CBlockCodec::~CBlockCodec() {
    // The buffers may hold a password's plain key or plain file data.
    volatile uint8_t* k = m_key;
    for (uint32_t i = 0; i < kBlockKeySize; ++i) {
        k[i] = 0;
    }
}

void CBlockCodec::SetPassword(const String& password) {
    MakeBlockKey(password, m_key);
    m_hasKey = password.length() != 0;
}

uint8_t* CBlockCodec::Buffer() {
    if (m_buffer.empty()) {
        m_buffer.resize(kBlockBufferSize);
    }
    return m_buffer.data();
}

uint32_t CBlockCodec::Encode(const void* plain, uint32_t plainLength, uint8_t* out,
                             uint32_t* outLength) const {
    if (plain == nullptr || out == nullptr || outLength == nullptr) {
        return api::kFbInvalidPointer;
    }
    *outLength = 0;
    if (plainLength == 0 || plainLength > kBlockPlainMax) {
        return api::kFbInvalidArg;
    }
    uLongf stored = kBlockStoredMax;
    const int level = m_level < -1 || m_level > 9 ? Z_DEFAULT_COMPRESSION : m_level;
    if (compress2(out + kBlockHeaderSize, &stored, static_cast<const Bytef*>(plain), plainLength,
                  level) != Z_OK ||
        stored == 0 || stored > kBlockStoredMax) {
        return api::kFbUnexpected;
    }
    PutLE16(out, uint16_t(stored));
    PutLE16(out + 2, uint16_t(plainLength));
    if (m_hasKey) {
        veEncryptBlock(out + kBlockHeaderSize, uint32_t(stored), m_key, 0);
    }
    *outLength = kBlockHeaderSize + uint32_t(stored);
    return 0;
}

uint32_t CBlockCodec::CheckHeader(const uint8_t header[kBlockHeaderSize], uint32_t* storedLength,
                                  uint32_t* plainLength) {
    const uint32_t stored = GetLE16(header);
    const uint32_t plain = GetLE16(header + 2);
    *storedLength = stored;
    *plainLength = plain;
    if (plain == 0) {
        // The end of the data; nothing of the block is used.
        *storedLength = 0;
        return 0;
    }
    if (stored == 0 || stored > kBlockStoredMax || plain > kBlockPlainMax) {
        return api::kFbCannotDecode;
    }
    return 0;
}

uint32_t CBlockCodec::Decode(uint8_t* stored, uint32_t storedLength, uint32_t plainLength,
                             uint8_t* plain) const {
    if (stored == nullptr || plain == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (storedLength == 0 || storedLength > kBlockStoredMax || plainLength == 0 ||
        plainLength > kBlockPlainMax) {
        return api::kFbCannotDecode;
    }
    if (m_hasKey) {
        veEncryptBlock(stored, storedLength, m_key, 0);
    }
    uLongf out = plainLength;
    if (uncompress(plain, &out, stored, storedLength) != Z_OK || out != plainLength) {
        return api::kFbCannotDecode;
    }
    return 0;
}

uint32_t CBlockCodec::WriteBlock(IFile* file, const void* plain, uint32_t plainLength,
                                 uint32_t* written) {
    if (file == nullptr || written == nullptr) {
        return api::kFbInvalidPointer;
    }
    *written = 0;
    uint8_t* buffer = Buffer();
    uint32_t length = 0;
    uint32_t rc = Encode(plain, plainLength, buffer, &length);
    if (rc != 0) {
        return rc;
    }
    rc = WriteAll(file, buffer, length);
    if (rc != 0) {
        return rc;
    }
    *written = length;
    return 0;
}

uint32_t CBlockCodec::ReadBlock(IFile* file, uint8_t* plain, uint32_t* plainLength,
                                uint32_t* storedLength) {
    if (file == nullptr || plain == nullptr || plainLength == nullptr) {
        return api::kFbInvalidPointer;
    }
    *plainLength = 0;
    if (storedLength != nullptr) {
        *storedLength = 0;
    }
    uint8_t* buffer = Buffer();
    uint32_t got = 0;
    uint32_t rc = ReadExact(file, buffer, kBlockHeaderSize, &got);
    if (rc != 0) {
        return rc;
    }
    if (got < kBlockHeaderSize) {
        // Fewer than 4 bytes: the end of the data.
        return 0;
    }
    uint32_t stored = 0;
    uint32_t expected = 0;
    rc = CheckHeader(buffer, &stored, &expected);
    if (rc != 0 || expected == 0) {
        return rc;
    }
    rc = ReadExact(file, buffer + kBlockHeaderSize, stored, &got);
    if (rc != 0 || got != stored) {
        return api::kFbCannotDecode;
    }
    rc = Decode(buffer + kBlockHeaderSize, stored, expected, plain);
    if (rc != 0) {
        return rc;
    }
    *plainLength = expected;
    if (storedLength != nullptr) {
        *storedLength = kBlockHeaderSize + stored;
    }
    return 0;
}

// ---- meta-information block ----

uint32_t MetaInfoBlockSize(const StringList& entries) {
    if (entries.empty()) {
        return 0;
    }
    uint64_t size = 4 + 4 + 4;
    for (const String& e : entries) {
        size += 4 + e.length();
    }
    return size > UINT32_MAX ? 0 : uint32_t(size);
}

void StoreMetaInfoBlock(const StringList& entries, std::vector<uint8_t>* out) {
    out->clear();
    if (entries.empty()) {
        return;
    }
    out->resize(MetaInfoBlockSize(entries));
    uint8_t* p = out->data();
    std::memcpy(p, kMetaInfoMagic, 4);
    PutLE32(p + 4, uint32_t(entries.size()));
    p += 8;
    for (const String& e : entries) {
        PutLE32(p, uint32_t(e.length()));
        std::memcpy(p + 4, e.c_str(), e.length());
        p += 4 + e.length();
    }
    std::memcpy(p, kMetaInfoMagic, 4);
}

uint32_t LoadMetaInfoBlock(const uint8_t* bytes, size_t length, StringList* entries) {
    if (bytes == nullptr || entries == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (length < 12 || std::memcmp(bytes, kMetaInfoMagic, 4) != 0 ||
        std::memcmp(bytes + length - 4, kMetaInfoMagic, 4) != 0) {
        return api::kFbCorrupted;
    }
    const uint32_t count = GetLE32(bytes + 4);
    size_t at = 8;
    const size_t end = length - 4;
    // Every entry takes at least its 4-byte length.
    if (count > (end - at) / 4) {
        return api::kFbCorrupted;
    }
    StringList read;
    read.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (end - at < 4) {
            return api::kFbCorrupted;
        }
        const uint32_t n = GetLE32(bytes + at);
        at += 4;
        if (n > end - at || std::memchr(bytes + at, 0, n) != nullptr) {
            return api::kFbCorrupted;
        }
        read.push_back(String(reinterpret_cast<const char*>(bytes + at), n));
        at += n;
    }
    if (at != end) {
        return api::kFbCorrupted;
    }
    *entries = std::move(read);
    return 0;
}

// ---- CInfoExtent ----

uint32_t CInfoExtent::Save(IFile* file, IPropertyBag* bag, uint64_t) {
    if (bag == nullptr) {
        return 0;
    }
    const StringList entries = bag->ReadStringList(FB_PROPERTY_META_DATA);
    const uint32_t size = MetaInfoBlockSize(entries);
    if (size == 0 || file == nullptr) {
        return size;
    }
    std::vector<uint8_t> block;
    StoreMetaInfoBlock(entries, &block);
    return WriteAll(file, block.data(), uint32_t(block.size())) == 0 ? size : 0;
}

uint32_t CInfoExtent::Load(IFile* file, IPropertyBag* bag, uint64_t position) {
    if (file == nullptr || bag == nullptr || m_expectedSize == 0 ||
        m_expectedSize > kMaxBlockSize) {
        return 0;
    }
    if (position != 0 && file->SetPosition(position) != 0) {
        return 0;
    }
    std::vector<uint8_t> block(m_expectedSize);
    uint32_t got = 0;
    if (ReadExact(file, block.data(), m_expectedSize, &got) != 0 || got != m_expectedSize) {
        return 0;
    }
    StringList entries;
    if (LoadMetaInfoBlock(block.data(), block.size(), &entries) != 0 || entries.empty()) {
        return 0;
    }
    if (bag->Write(FB_PROPERTY_META_DATA, Variant(entries)) != 0) {
        return 0;
    }
    return got;
}

uint32_t CInfoExtent::SaveList(IFile* file, const StringList& list, uint64_t) {
    const uint32_t size = MetaInfoBlockSize(list);
    if (size == 0 || file == nullptr) {
        return size;
    }
    std::vector<uint8_t> block;
    StoreMetaInfoBlock(list, &block);
    // A short write is a failed one: the size would not match the header.
    return WriteAll(file, block.data(), uint32_t(block.size())) == 0 ? size : 0;
}

uint32_t CInfoExtent::LoadList(IFile* file, StringList* list, uint64_t position) {
    if (file == nullptr || list == nullptr || m_expectedSize == 0 ||
        m_expectedSize > kMaxBlockSize) {
        return 0;
    }
    if (position != 0 && file->SetPosition(position) != 0) {
        return 0;
    }
    uint8_t word[4];
    uint32_t got = 0;
    uint64_t total = 0;
    auto readWord = [&](uint32_t* value) {
        if (ReadExact(file, word, 4, &got) != 0 || got != 4) {
            return false;
        }
        total += 4;
        *value = GetLE32(word);
        return true;
    };
    // The leading magic is not compared: older writers left it unset.
    uint32_t magic = 0;
    uint32_t count = 0;
    if (!readWord(&magic) || !readWord(&count) || count == 0) {
        return 0;
    }
    // Each string must fit the buffer with room for a terminator, as the
    // fixed buffer of the format's readers requires.
    std::vector<char> buffer(m_expectedSize);
    StringList read;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        if (!readWord(&length) || length >= m_expectedSize) {
            return 0;
        }
        if (length != 0 && (ReadExact(file, buffer.data(), length, &got) != 0 || got != length)) {
            return 0;
        }
        if (std::memchr(buffer.data(), 0, length) != nullptr) {
            return 0;
        }
        total += length;
        read.push_back(String(buffer.data(), length));
    }
    if (position == 0 && !readWord(&magic)) {
        return 0;
    }
    if (total > UINT32_MAX) {
        return 0;
    }
    list->insert(list->end(), read.begin(), read.end());
    return uint32_t(total);
}

}  // namespace FB
