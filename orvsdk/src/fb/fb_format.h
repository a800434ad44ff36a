// The bytes of a file-level backup: the 145-byte backup header, the data
// file's "*" start and 80-byte file records, the data blocks (zlib, then the
// archive stream cipher under a password), and the meta-information block
// of "archive.vfp". Every integer is little-endian.
//
// Readers refuse every length that the writers never produce before they
// copy anything: a damaged or crafted backup gives kFbCorrupted or
// kFbCannotDecode, never a read past a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fb/fb_info.h"
#include "fb/fb_types.h"

namespace FB {

class IFile;
class IPropertyBag;

// Layout constants.
inline constexpr uint32_t kBackupHeaderSize = 145;
inline constexpr uint8_t kBackupSignature[16] = {0x30, 0x00, 0x73, 0x75, 0x2F, 0xCA, 0x6D, 0x42,
                                                 0xB4, 0xF9, 0x1F, 0x27, 0x6C, 0x7B, 0xAF, 0xA2};
inline constexpr uint8_t kBackupEndMarker[4] = {'-', '-', '-', '>'};
inline constexpr uint32_t kBackupFormatVersion = 2;
// The parent reference offset of a backup with a parent: the header size.
// An unchanged file of an increment carries it as its data offset.
inline constexpr uint64_t kParentReferenceOffset = kBackupHeaderSize;
// The data file's first byte; no object starts at position 0.
inline constexpr uint8_t kDataFileStart = '*';
// File records: 80 bytes, 76 in backups whose version is below 2.
inline constexpr uint32_t kFileRecordSize = 80;
inline constexpr uint32_t kFileRecordSizeV1 = 76;
// A stored path is read into 1024 bytes with its terminator.
inline constexpr uint32_t kStoredPathMax = 1023;
// Data blocks: a 4-byte header (u16 stored length, u16 plain length), then
// the stored bytes. The plain length is at most the storage's block size,
// the stored length at most the 61,230-byte output buffer less the header.
inline constexpr uint32_t kBlockHeaderSize = 4;
inline constexpr uint32_t kBlockPlainMax = 61152;  // 0xEEE0
inline constexpr uint32_t kBlockBufferSize = 61230;
inline constexpr uint32_t kBlockStoredMax = kBlockBufferSize - kBlockHeaderSize;  // 61,226
// The data-block key: the first 16 bytes of the password's UTF-8 text.
inline constexpr uint32_t kBlockKeySize = 16;
// A backup whose split size is above this keeps its files as split volumes.
inline constexpr uint32_t kSplitThreshold = 153;
// The meta-information block's magic, at both ends.
inline constexpr uint8_t kMetaInfoMagic[4] = {'e', 'x', 'i', 'f'};

// Little-endian field access for the records below.
uint16_t GetLE16(const uint8_t* p);
uint32_t GetLE32(const uint8_t* p);
uint64_t GetLE64(const uint8_t* p);
void PutLE16(uint8_t* p, uint16_t v);
void PutLE32(uint8_t* p, uint32_t v);
void PutLE64(uint8_t* p, uint64_t v);

// The backup header, 145 bytes packed. A new header holds size 145, the
// signature, version 2 and the end marker, everything else 0.
class CBackupHeader {
public:
    uint32_t headerSize = kBackupHeaderSize;
    uint8_t signature[16] = {};
    DATE commitTime = 0;
    uint8_t filler[8] = {};  // eight 0xEC at commit
    uint32_t version = kBackupFormatVersion;
    uint64_t totalSize = 0;              // data of every object processed, stored or not
    uint64_t storedSize = 0;             // bytes of data blocks written
    DATE commitTime2 = 0;                // compared with a child backup's limit
    DATE changedSince = 0;               // 0: store everything
    uint64_t parentReferenceOffset = 0;  // 145 with a parent, else 0
    uint64_t metaInfoPosition = 0;       // 0: follows the parent path
    uint64_t dataFileSize = 0;
    uint64_t unused96 = 0;
    uint32_t splitSize = 0;
    uint32_t unused108 = 0;
    uint32_t parentPathLength = 0;
    uint32_t metaInfoSize = 0;
    uint32_t parentKind = 0;  // 0 none, 1 sector archive, 2 file-level backup
    uint32_t baseKind = 0;
    uint64_t indexPosition = 0;  // 0: follows the meta-information block
    uint32_t recordCount = 0;
    uint8_t openForWriting = 0;  // 1 in memory while created, 0 on disk
    uint8_t endMarker[4] = {};

    CBackupHeader();
    // Everything 0, the signature and marker included.
    void Clear();
    bool HasSignature() const;
    // The 145 bytes as they are stored.
    void Store(uint8_t out[kBackupHeaderSize]) const;
    // Reads 145 bytes: fewer, or another signature, gives kFbCorrupted; a
    // version above 2 kFbNewerVersion; a parent path longer than 1023 bytes
    // kFbCorrupted. The open-for-writing flag is cleared. On failure the
    // header is left as it was.
    uint32_t Load(const uint8_t* bytes, size_t length);
    // Load of a header at the start of a file's first bytes, after the
    // 8-byte chunk header of a split volume when they begin with one.
    uint32_t LoadFromFileStart(const uint8_t* bytes, size_t length);
    // Whether files of this backup are split volumes.
    bool IsSplit() const { return splitSize > kSplitThreshold; }
};

// Size of a file record in a backup of the given header version.
inline uint32_t FileRecordSize(uint32_t version) {
    return version < 2 ? kFileRecordSizeV1 : kFileRecordSize;
}

// One file record of the data file; the path follows it.
struct CFileRecord {
    uint32_t pathLength = 0;
    uint64_t dataOffset = 0;
    DATE creationTime = 0;
    DATE modificationTime = 0;
    DATE accessTime = 0;
    uint64_t dataSize = 0;
    uint64_t compressedSize = 0;
    uint32_t linkCount = 0;
    uint32_t attributes = 0;
    uint32_t descendants = 0;
    uint32_t reservedWord = 0;
    uint64_t reservedQuad = 0;
    uint32_t aclCompressedSize = 0;  // absent below version 2

    // The members of a FILE_INFO that the record keeps; the path length
    // and data offset are the caller's.
    void FromInfo(const FILE_INFO& info);
    // Fills those members of the record; the rest of info is untouched.
    void ToInfo(FILE_INFO* info) const;
    // Writes FileRecordSize(version) bytes.
    void Store(uint8_t* out, uint32_t version = kBackupFormatVersion) const;
    // Reads FileRecordSize(version) bytes: fewer gives kFbCorrupted, and so
    // does a path length of 0 or above 1023.
    uint32_t Load(const uint8_t* bytes, size_t length, uint32_t version = kBackupFormatVersion);
};

// Data offset of a record: 0 for a folder; right after the path
// when the data is stored; the parent reference offset otherwise.
uint64_t RecordDataOffset(const FILE_INFO& info, uint64_t recordPosition, uint32_t pathLength,
                          uint64_t parentReferenceOffset);

// Writes a record for info at the file's current position followed by the
// path's UTF-8 bytes (as given: the caller converts separators). The data
// offset is the caller's. kFbInvalidArg for an empty path or one above
// 1023 bytes; a failed write is returned.
uint32_t WriteFileRecord(IFile* file, const FILE_INFO& info, uint64_t dataOffset,
                         const String& path, uint32_t version = kBackupFormatVersion);
// Reads a record and its path at the file's current position. Lengths are
// checked before the path is read; a path with a NUL byte gives
// kFbCorrupted; a short read kFbCorrupted. The path is returned as stored.
uint32_t ReadFileRecord(IFile* file, uint32_t version, CFileRecord* record, String* path);

// The key of the data blocks for a password (empty: no cipher).
void MakeBlockKey(const String& password, uint8_t key[kBlockKeySize]);

// Encodes and decodes data blocks (and security descriptor blocks, which
// have the same form) for one storage: the compression level, the key
// (zeroed when the codec dies) and the two buffers, allocated on first use.
class CBlockCodec {
public:
    // level: zlib's 0..9 (or -1, zlib's default); an empty password leaves
    // the stored bytes unciphered.
    explicit CBlockCodec(int level = -1, const String& password = String());
    ~CBlockCodec();
    CBlockCodec(const CBlockCodec&) = delete;
    CBlockCodec& operator=(const CBlockCodec&) = delete;

    void SetLevel(int level) { m_level = level; }
    void SetPassword(const String& password);
    bool HasPassword() const { return m_hasKey; }

    // One block for plain bytes (1 to 61,152) into out (at least 61,230
    // bytes): header and stored bytes, their count in *outLength.
    // kFbInvalidArg for another plain length, kFbUnexpected when zlib fails.
    uint32_t Encode(const void* plain, uint32_t plainLength, uint8_t* out,
                    uint32_t* outLength) const;
    // Checks a block header: 0 with the lengths; kFbCannotDecode for a
    // stored length of 0 or above 61,226, or a plain length above 61,152.
    // A plain length of 0 marks the end of the data (both lengths 0).
    static uint32_t CheckHeader(const uint8_t header[kBlockHeaderSize], uint32_t* storedLength,
                                uint32_t* plainLength);
    // Deciphers stored bytes in place and inflates them into plain (at
    // least plainLength bytes). kFbCannotDecode when they do not inflate to
    // exactly plainLength bytes.
    uint32_t Decode(uint8_t* stored, uint32_t storedLength, uint32_t plainLength,
                    uint8_t* plain) const;

    // Encodes plain bytes and writes the block at the file's current
    // position; *written gets header plus stored bytes. A failed write is
    // returned, a short one gives kFbUnexpected.
    uint32_t WriteBlock(IFile* file, const void* plain, uint32_t plainLength, uint32_t* written);
    // Reads one block at the file's current position and inflates it into
    // plain (at least 61,152 bytes). Fewer than 4 header bytes, or a plain
    // length of 0, is the end of the data: 0 with *plainLength 0. A failed
    // read is returned; a short read of the stored bytes or a bad block
    // gives kFbCannotDecode. *storedLength, when given, gets header plus
    // stored bytes.
    uint32_t ReadBlock(IFile* file, uint8_t* plain, uint32_t* plainLength,
                       uint32_t* storedLength = nullptr);

private:
    uint8_t* Buffer();

    int m_level;
    bool m_hasKey = false;
    uint8_t m_key[kBlockKeySize] = {};
    std::vector<uint8_t> m_buffer;
};

// The meta-information block: "exif", u32 count, per entry u32 length and
// UTF-8 bytes, "exif". An empty list has no block (size 0).
uint32_t MetaInfoBlockSize(const StringList& entries);
void StoreMetaInfoBlock(const StringList& entries, std::vector<uint8_t>* out);
// Reads a block of exactly length bytes. kFbCorrupted when a magic is
// missing, the count or an entry length runs past the block, or bytes are
// left over. Entries are returned only on success.
uint32_t LoadMetaInfoBlock(const uint8_t* bytes, size_t length, StringList* entries);

// The meta-information list of a bag (property 24) as the block of a
// metadata file, made with the block size the backup header records (0
// when unknown).
class CInfoExtent {
public:
    // Blocks above this are taken for damage: the entries are short texts.
    static constexpr uint32_t kMaxBlockSize = 16u << 20;

    explicit CInfoExtent(uint32_t expectedSize = 0) : m_expectedSize(expectedSize) {}

    // Writes the block at the file's current position (the position is not
    // used) and returns its size; 0 for an empty list or a failed write.
    // With a null file nothing is written and the size is returned.
    uint32_t Save(IFile* file, IPropertyBag* bag, uint64_t position);
    // Reads a block of the expected size (after seeking to the position
    // when it is not 0) into property 24 of the bag; the bytes read. 0 when
    // the expected size is 0 or above kMaxBlockSize, on a failed or short
    // read, and for a block that LoadMetaInfoBlock refuses (the bag is then
    // left alone): the caller compares the answer with the header's size.
    uint32_t Load(IFile* file, IPropertyBag* bag, uint64_t position);

    // Writes the list as a block at the file's current position (the
    // position is not used): the bytes the writes reported, 0 for an empty
    // list or a failed write. A null file only measures.
    uint32_t SaveList(IFile* file, const StringList& list, uint64_t position);
    // Reads a block string by string (after seeking to the position when it
    // is not 0), each string shorter than the expected size; the bytes read.
    // At a position other than 0 the trailing magic is left unread. 0, with
    // `list` untouched, for a count of 0, a string that does not fit or
    // holds a NUL, a failed read, or an expected size of 0 or above
    // kMaxBlockSize.
    uint32_t LoadList(IFile* file, StringList* list, uint64_t position);

private:
    uint32_t m_expectedSize;
};

}  // namespace FB
