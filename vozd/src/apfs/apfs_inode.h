// The in-memory inode of one APFS object: its record with the extended
// fields, its data stream mapped through file-extent records, its
// attributes, and the compressed and cloned forms of its data.
//
// Every change goes into the volume's trees as records (copy-on-write is the
// trees' business) and reaches the disk with the container's Flush. File
// data are never written over blocks the mounted checkpoint may still read:
// a block is rewritten in place only when this transaction allocated it;
// any other write goes to new blocks, and the old ones are given back
// through the physical-extent reference counts (freed when no stream uses
// them any more).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vozd/src/apfs/apfs_extent.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_xattr.h"
#include "vozd/src/unixfs/unix_inode.h"

namespace VOZD::apfs {

class CApfsVolumeSb;
class CApfsDecmpfs;
class CApfsExtents;
class CApfsForkReader;
class UCompressFactory;

// Driver ids: the volume index in the top byte, the object id below.
inline constexpr uint64_t kOidMask = 0x00FFFFFFFFFFFFFFull;
inline constexpr uint64_t kRootDirOid = 2;
// The volume pseudo directory; (i << 56) | kVolumesDirId is the root of
// volume i >= 1.
inline constexpr uint64_t kVolumesDirId = 0x00FFFFFFFFFFFFFFull;
inline constexpr uint32_t IdVolume(uint64_t id) {
    return uint32_t(id >> 56);
}
inline constexpr uint64_t IdObject(uint64_t id) {
    return id & kOidMask;
}
inline constexpr uint64_t MakeId(uint32_t volume, uint64_t oid) {
    return uint64_t(volume) << 56 | (oid & kOidMask);
}

// Inode record fields.
inline constexpr size_t kInoParent = 0;
inline constexpr size_t kInoPrivateId = 8;
inline constexpr size_t kInoCreateTime = 16;
inline constexpr size_t kInoModTime = 24;
inline constexpr size_t kInoChangeTime = 32;
inline constexpr size_t kInoAccessTime = 40;
inline constexpr size_t kInoInternalFlags = 48;
inline constexpr size_t kInoLinks = 56;  // child count of a directory
inline constexpr size_t kInoProtectionClass = 60;
inline constexpr size_t kInoWriteGeneration = 64;
inline constexpr size_t kInoBsdFlags = 68;
inline constexpr size_t kInoUid = 72;
inline constexpr size_t kInoGid = 76;
inline constexpr size_t kInoMode = 80;
inline constexpr size_t kInoUncompressedSize = 84;
inline constexpr size_t kInoFieldCount = 92;
inline constexpr size_t kInoFieldBytes = 94;
inline constexpr size_t kInoFields = 96;

// Internal flags.
inline constexpr uint64_t kInodeWasCloned = 0x10;
inline constexpr uint64_t kInodeHasSecurityEa = 0x40;
inline constexpr uint64_t kInodeHasFinderInfo = 0x100;
inline constexpr uint64_t kInodeIsSparse = 0x200;
inline constexpr uint64_t kInodeWasEverCloned = 0x400;
inline constexpr uint64_t kInodeHasResourceFork = 0x4000;
inline constexpr uint64_t kInodeNoResourceFork = 0x8000;
inline constexpr uint64_t kInodeHasUncompressedSize = 0x40000;

// Extended fields: types, and the flags this driver writes them with.
inline constexpr uint8_t kFieldName = 4;
inline constexpr uint8_t kFieldDataStream = 8;
inline constexpr uint8_t kFieldSparseBytes = 13;
inline constexpr uint8_t kFieldDevice = 14;
inline constexpr uint8_t kFieldNameFlags = 0x02;
inline constexpr uint8_t kFieldDataStreamFlags = 0x20;
inline constexpr uint8_t kFieldSparseFlags = 0x28;
inline constexpr uint8_t kFieldDeviceFlags = 0x22;

// Data-stream record (extended field type 8, and inside stream attributes).
inline constexpr size_t kDstreamSize = 0;
inline constexpr size_t kDstreamAllocated = 8;
inline constexpr size_t kDstreamCryptoId = 16;
inline constexpr size_t kDstreamWritten = 24;
inline constexpr size_t kDstreamRead = 32;
inline constexpr uint16_t kDstreamLength = 40;

// Directory-record file types (the mode's type bits >> 12).
inline constexpr uint16_t DirEntryType(uint16_t mode) {
    return uint16_t((mode & 0xF000) >> 12);
}

class CApfsInode : public CUnixInode {
public:
    CApfsInode(CApfsSuperBlock* super, uint64_t id);
    ~CApfsInode() override;

    // A new object in `volume`: its number is the volume's next object id;
    // the type-3 record (the name as its name field, times now, one link
    // for a non-directory, no children) goes into the file-system tree and
    // the volume's counter of its kind (files, directories, symbolic links,
    // others) grows by one. Its data stream appears when data arrive.
    // `nameLength` without the NUL. `out` holds one reference and is in the
    // inode cache. The directory layer adds the directory record and the
    // parent's child count.
    static Result Create(CApfsSuperBlock* super, uint32_t volume, uint64_t parentId,
                         const char* name, uint16_t nameLength, uint16_t mode, uint32_t uid,
                         uint32_t gid, CApfsInode** out);

    // Loads the record and its attributes. `create` is ignored: new objects
    // come from Create.
    Result Init(bool create);

    // CUnixInode.
    uint64_t GetAllocatedSize(bool fork) const override;
    bool IsCompressed() const override;
    bool IsCloned() const override;
    bool IsSparsed() const override;
    using CUnixInode::LoadBlocks;
    Result LoadBlocks(uint64_t first, uint64_t count, CUnixExtent* extent, bool fork, bool allocate,
                      uint64_t* base) override;
    Result DeCloneExtents() override;
    Result DecompressExtents() override;
    Result ReadWriteData(uint64_t offset, size_t* done, void* buffer, size_t length, bool write,
                         bool fork) override;
    // A mapping asked for writing (`allocate`) is always to blocks this
    // transaction owns: holes get new blocks, and blocks the mounted
    // checkpoint or another stream uses are first copied to new ones.
    Result LoadBlocks(uint64_t first, uint64_t count, uint64_t* physical, uint64_t* length,
                      bool fork, bool allocate, bool* unwritten, uint64_t* base) override;
    Result GetObjectInfo(FileInfo* info, bool clearFirst) const override;
    Result SetObjectInfo(CUnixFileSystem* fs, const FileInfo* info, uint32_t mask) override;
    uint16_t GetMode() const override;
    bool IsInlineData() const override { return false; }
    // The BSD flags.
    uint64_t GetFlags() const override;
    void SetFlags(uint64_t flags) override;
    void SetUid(uint32_t uid) override;
    void SetGuid(uint32_t gid) override;
    // A directory has one link until it is unlinked (its record field is
    // the child count, see ChildCount).
    uint32_t GetLinksCount() const override;
    void IncLinksCount(uint32_t count) override;
    void DecLinksCount(uint32_t count) override;
    uint64_t GetAllocatedBlocks(bool fork) const override;
    void SetAllocatedBlocks(uint64_t) override {}
    uint64_t GetSize(bool fork) const override;
    Result SetSizeValue(uint64_t size) override;
    Result Flush() override;
    Result Truncate(uint64_t blocks) override;
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    // `flags`: kSetEaCreate, kSetEaReplace or 0. A null value or length 0
    // removes the attribute.
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t valueLength,
                 uint32_t flags) override;
    Result SetForkSize(uint64_t size) override;

    // What the directory layer uses.
    CApfsSuperBlock* Container() const { return static_cast<CApfsSuperBlock*>(m_pSuper); }
    // Null for the pseudo directory and an unknown volume.
    CApfsVolumeSb* Volume() const { return m_pVolume; }
    uint32_t VolumeIndex() const { return IdVolume(Id()); }
    uint64_t ObjectId() const { return IdObject(Id()); }
    // Whether the inode has a record in a file-system tree (false for the
    // pseudo directory, unknown volumes and locked ones).
    bool HasRecord() const { return m_loaded; }
    uint64_t ParentId() const;
    void SetParentId(uint64_t parentOid);
    // The primary name (name field), without its NUL; empty when none.
    const char* Name() const;
    uint16_t NameLength() const;
    // `length` without the NUL (at most 255 bytes).
    Result SetInodeName(const char* name, uint16_t length);
    // Children of a directory: the record's count field.
    uint32_t ChildCount() const;
    void AddChildCount(int32_t delta);
    uint64_t PrivateId() const;
    uint64_t InternalFlags() const;
    void ChangeInternalFlags(uint64_t set, uint64_t clear);
    // Raw times, nanoseconds since 1970.
    uint64_t CreationTime() const;
    uint64_t ModificationTime() const;
    uint64_t ChangeTime() const;
    uint64_t AccessTime() const;
    // The change time, and with `modified` the modification time, := now.
    void TouchTimes(bool modified);
    // The target of a symbolic link ("com.apple.fs.symlink", NUL added).
    Result SetSymlinkTarget(const char* target, uint32_t length);
    // The device number as stored (major << 24 | minor), in a device field.
    Result SetDeviceNumber(uint32_t device);
    bool DeviceNumber(uint32_t* device) const;
    // The last name is gone: every record of the object goes, its data and
    // attribute streams are given back through the reference counts, and the
    // volume's counter of its kind drops by one.
    Result Unlink();
    // Moves between volumes are refused.
    Result Move() { return api::kErrNotSupported; }

    // Mapping. The extent of `stream` holding byte `offset`, or the last
    // one before it; kErrNothing when there is none.
    Result GetExtent(uint64_t stream, uint64_t offset, ApfsFileExtent* out);
    // `count` blocks of `stream` from `first` (`fork`: the stream is the
    // resource fork's): one run of device blocks, or a hole (physical
    // kUnixHole); with `allocate` a run this transaction owns, holding the
    // old bytes (`unwritten` set when it holds none yet). `base` gets the
    // device block the run's mapping starts at.
    Result FindExtent(uint64_t stream, uint64_t first, uint64_t count, CUnixExtent* out,
                      uint64_t* base, bool allocate, bool fork = false);
    // The control code's: `block`, free in both checkpoints, becomes the
    // file's next block; the size grows to its end.
    Result AddExtentToFileEnd(uint64_t block);

    // Attributes.
    bool HasEa() const;
    // `length` without the NUL; kErrNothing when absent.
    Result GetXAttr(const char* name, size_t length, InodeXAttr** out) const;
    // How the file is compressed, for the volume's control code: 0 plain,
    // 2 LZVN, 3 zlib; other compression types leave `kind` as it is.
    Result GetCompressionKind(uint32_t* kind);
    // `done` gets the bytes copied; an offset beyond the value gives
    // kErrMoreData.
    Result GetXAttrData(const InodeXAttr* attribute, uint64_t offset, size_t length, void* buffer,
                        size_t* done);
    // Moves `length` bytes at the start of an attribute stream.
    Result ReadWriteEaToExtent(uint64_t stream, void* data, uint64_t length, bool write);
    // `attributeFlags`: kXattrDataEmbedded, plus kXattrFileSystemOwned.
    Result SetEaInternal(const char* name, uint32_t nameLength, const void* value,
                         uint32_t valueLength, uint32_t flags, uint16_t attributeFlags);

    // The raw record and its length.
    const uint8_t* Record() const { return m_pRecord; }
    uint32_t RecordLength() const { return m_recordLength; }

private:
    friend class CApfsForkReader;
    CApfsExtents Extents() const;

    // Bytes a write brings, at `offset` of the stream; old bytes at or past
    // `valid` read as zeros.
    struct Payload {
        const uint8_t* bytes = nullptr;
        uint64_t offset = 0;
        uint64_t length = 0;
        uint64_t valid = 0;
    };
    struct Run {
        uint64_t start;
        uint64_t count;
    };

    Result LogError(Result code, int line) const;
    void Trace(uint32_t mask, uint32_t indent, const char* format, ...) const
        __attribute__((format(printf, 4, 5)));
    uint64_t Now() const;
    bool ReadOnly() const;

    // Record and extended fields.
    Result LoadRecords();
    Result SetRecord(const uint8_t* value, uint32_t length);
    Result ParseRecord(const uint8_t* value, uint16_t length);
    uint8_t* FindField(uint8_t type, uint16_t* size) const;
    // The field of `type` replaced by (or added as) `data`, or removed.
    Result RebuildFields(uint8_t type, uint8_t flags, uint16_t size, const void* data, bool remove);
    Result AddInodeField(uint8_t type, uint8_t flags, uint16_t size, uint8_t** data);
    Result CreateInodeSizeField();
    Result CreateSparseSizeField();
    Result CreateDeviceField(uint32_t device);
    Result DeleteSparseSizeField();
    Result SetSparsed();
    Result WriteRecord();
    Result GetSubVolumeInfo(uint64_t id, FileInfo* info) const;
    // Decompresses or de-clones, and makes the data-stream field.
    Result PrepareDataWrite();
    void SetStreamSize(uint64_t size);

    // Streams (apfs_extent.cpp).
    Result ReadStream(uint64_t stream, uint64_t offset, void* buffer, size_t length);
    Result WriteStream(uint64_t stream, uint64_t offset, const void* buffer, size_t length,
                       uint64_t valid, size_t* done);
    // Makes up to `count` blocks from `block` writable: `target` gets the
    // device run this transaction owns, holding the old bytes (and the
    // payload's, when given); `fresh` when it holds nothing yet.
    Result OwnRun(uint64_t stream, uint64_t block, uint64_t count, const Payload* data,
                  uint64_t* target, uint64_t* length, bool* fresh);
    Result EnsureStreamRecord(uint64_t stream);
    Result ExtendWithHole(uint64_t stream, uint64_t fromBlock, uint64_t toBlock);
    Result StreamEnd(uint64_t stream, uint64_t* blocks);
    Result TruncateInternal(uint64_t stream, uint64_t blocks);
    // Every extent of the stream released through the reference counts,
    // and its id record removed (for a stream another inode shares, only
    // one reference of that record goes).
    Result RemoveExtent(uint64_t stream);
    Result RecountStream();
    Result CopyStream(uint64_t from, uint64_t to);
    bool OwnedHere(uint64_t block, uint64_t count) const;
    void NoteOwned(uint64_t block, uint64_t count);
    void ForgetOwned(uint64_t block, uint64_t count);

    // Attributes (apfs_xattr.cpp).
    Result AddLoadedXAttr(const uint8_t* key, uint16_t keyLength, const uint8_t* value,
                          uint16_t valueLength);
    void FreeXAttrs();
    void StreamXAttrValue(uint64_t stream, uint64_t size, uint16_t flags, uint8_t* value) const;
    void NoteSpecialXAttr(const char* name, size_t length, bool present);
    Result ForkSize(uint64_t* size) const;
    Result ReadFork(uint64_t offset, void* buffer, size_t length, size_t* done);
    Result WriteFork(uint64_t offset, const void* buffer, size_t length, size_t* done);
    // The resource fork as a stream attribute (made when missing).
    Result ForkStream(InodeXAttr** out);
    Result ResizeForkStream(InodeXAttr* fork, uint64_t size);

    // Compressed files (apfs_decmp.cpp).
    Result InitCompression();
    Result ReadCompressedData(uint64_t offset, size_t* done, void* buffer, size_t length);
    void FreeCompression();

    CApfsVolumeSb* m_pVolume = nullptr;
    bool m_loaded = false;
    bool m_removed = false;
    bool m_unlinkedDir = false;
    bool m_streamChanged = false;
    // Its blocks are its own since DeCloneExtents (the flag saying it was
    // ever cloned stays on disk).
    bool m_decloned = false;
    uint8_t* m_pRecord = nullptr;
    uint32_t m_recordLength = 0;
    uint32_t m_recordCapacity = 0;
    uint64_t m_sparseBytes = 0;
    // Device block of logical block 0 (0 when unknown): the allocation hint.
    uint64_t m_firstPhysical = 0;
    uint64_t m_allocHint = 0;
    // The data stream being built before it replaces the current one.
    uint64_t m_newDataStream = 0;
    // Runs this inode allocated in the transaction m_ownedXid: only these
    // are rewritten in place.
    std::vector<Run> m_owned;
    uint64_t m_ownedXid = 0;
    InodeXAttr* m_pXAttrs = nullptr;
    UCompressFactory* m_pCompressFactory = nullptr;
    CApfsDecmpfs* m_pDecmpfs = nullptr;
    CApfsForkReader* m_pForkReader = nullptr;
    uint64_t m_compressedSize = 0;
};

// The inode layer's entry points (declared in apfs_super.h).
// Result ApfsGetInode(CApfsSuperBlock*, uint64_t id, CUnixInode**, bool create);
// Result ApfsUnlinkInode(CApfsSuperBlock*, CUnixInode*);

}  // namespace VOZD::apfs
