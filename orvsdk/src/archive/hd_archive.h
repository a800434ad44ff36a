// The sector archive object: creates, opens, reads and writes an archive of
// disk sectors stored as blocks in one or more part files. It never opens a
// file by itself: every part's file object comes from the archive callback.
//
// An archive object is used by one thread at a time; its lock does nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/arc_errors.h"
#include "archive/arc_parts.h"
#include "archive/arc_records.h"
#include "archive/imgref.h"
#include "archive/na_file.h"

class CSignature;
class CHDArchive;
class Fragments;

// Kept for callers that lock around archive calls; an archive object is
// never shared between threads, so it does nothing.
class CMutex {
public:
    CMutex() {}
    ~CMutex() {}
    void Lock() {}
    void Unlock() {}
};

// A growable byte buffer that keeps its largest size.
struct ArcBuffer {
    uint8_t* data = nullptr;
    uint32_t capacity = 0;

    ArcBuffer() = default;
    ArcBuffer(const ArcBuffer&) = delete;
    ArcBuffer& operator=(const ArcBuffer&) = delete;
    ~ArcBuffer() { Free(); }
    // false when n does not fit 32 bits or memory is short.
    bool Reserve(uint64_t n);
    void Free();
};

class CBaseArchive {
public:
    CBaseArchive() = default;
    CBaseArchive(const CBaseArchive&) = delete;
    CBaseArchive& operator=(const CBaseArchive&) = delete;
    virtual ~CBaseArchive() = default;

    // Opens an existing archive at its first part. headerOut (may be null)
    // receives a copy as ReadHeader gives it; base is an opened base to
    // attach to an increment; an archive whose GUID is *excluded is refused.
    virtual uint32_t OpenArchive(const archprms_* params, IMGHDR** headerOut, CHDArchive* base,
                                 const ARCHIV_GUID* excluded, uint32_t openFlag) = 0;
    // A file object from the archive callback (kind 4 or 5); null with the
    // callback's result in *error.
    virtual CNAFile* CreateFile(const imgref_* ref, uint32_t kind, uint32_t* error,
                                uint32_t flag) = 0;
    // The next data block expanded into dest (room for sectors per block ×
    // sector size); *bitmap gets the block's bitmap or null.
    virtual uint32_t SequenceReadBlock(imgblk_* header, uint8_t** bitmap, void* dest,
                                       uint32_t* units) = 0;
    virtual uint32_t SequenceWriteBlock(imgblk_* header, const uint8_t* bitmap, const void* data,
                                        uint32_t* units) = 0;
    virtual CHDArchive* GetBaseArchive() = 0;
    // Direction 0 reads, 1 writes count sectors from first.
    virtual uint32_t ReadWriteSectorsFull(uint32_t direction, uint64_t first, uint32_t count,
                                          void* buffer, uint32_t* done) = 0;
    // A new copy of the header with the variable area in plain form, freed
    // by the caller with naFreeBuffer (std::free).
    virtual uint32_t ReadHeader(IMGHDR** out) = 0;
    virtual uint32_t DirectAccessInit() = 0;
    virtual uint32_t DirectAccessLoadPFM(CNAFile* file) = 0;
    virtual uint32_t DirectAccessSavePFM(CNAFile* file) = 0;
    virtual const archprms_* GetArchParams() = 0;
    // The header in stored form (variable area enciphered when encrypted).
    virtual const IMGHDR* GetHeader() = 0;
    virtual ARCHIV_GUID GetImageGUID() = 0;
    virtual uint32_t SetChild(CHDArchive* child) = 0;
    virtual void SetErrorFlag() = 0;
    virtual uint32_t DeleteArchive() = 0;
};

class __attribute__((visibility("default"))) CHDArchive : public CBaseArchive {
public:
    CHDArchive();
    // Closes the current part (end block and header when anything was
    // written), destroys an owned base and frees everything.
    ~CHDArchive() override;

    // --- volume and archive object ---
    uint32_t CreateArchive(const archprms_* params, const IMGHDR* header, CHDArchive* parent,
                           CHDArchive* base);
    uint32_t OpenArchive(const archprms_* params, IMGHDR** headerOut, CHDArchive* base,
                         const ARCHIV_GUID* excluded, uint32_t openFlag) override;
    uint32_t ReadHeader(IMGHDR** out) override;
    uint32_t UpdateHeader(const IMGHDR* header);
    const IMGHDR* GetHeader() override { return m_header; }
    const archprms_* GetArchParams() override { return &m_params; }
    ARCHIV_GUID GetImageGUID() override;
    arcdiskinfo_* GetDiskInfo();
    CNAFile* CreateFile(const imgref_* ref, uint32_t kind, uint32_t* error, uint32_t flag) override;
    uint32_t WriteHeaders(const imgref_* ref);
    uint64_t ResetSequenceReadWrite();
    void SetErrorFlag() override { m_errorFlag = 1; }

    // --- blocks ---
    uint32_t SequenceWriteBlock(imgblk_* header, const uint8_t* bitmap, const void* data,
                                uint32_t* units) override;
    uint32_t WriteBlock(imgblk_* header, const uint8_t* bitmap, const uint8_t* bitmap2,
                        const void* data, uint32_t* units);
    uint32_t WriteArchBlock(uint64_t* position, imgblk_* header, const uint8_t* bitmap,
                            const uint8_t* bitmap2, const void* data, uint32_t gather);
    uint32_t WriteEmptyArchBlock(uint64_t* position, uint64_t total);
    uint32_t WriteCompressedData(const void* bytes, uint32_t length);
    uint32_t WriteData(const void* bytes, uint32_t length);
    uint32_t SequenceReadBlock(imgblk_* header, uint8_t** bitmap, void* dest,
                               uint32_t* units) override;
    uint32_t ReadNextBlockHeader();
    uint32_t ReadCurrentBlockData();
    uint32_t TranslateCurrentBlockData(imgblk_* header, uint8_t** bitmap, void* dest,
                                       uint32_t* units);
    uint32_t ReadNextBlock(imgblk_* header, void* dest, uint32_t* units);
    uint32_t ReadBlockHeaderRaw(uint64_t offset, imgblk_* header, uint64_t* total);
    uint32_t GetBlockDataSize(const imgblk_* header, uint64_t* total);
    uint32_t ReadCompressedData(void* dest, uint32_t capacity, uint32_t* length);
    uint32_t ReadData(void* dest, uint32_t length);

    // --- increments ---
    uint32_t SetChild(CHDArchive* child) override;
    CHDArchive* GetBaseArchive() override { return m_base; }
    uint32_t IncrementWriteBlock(imgblk_* header, const uint8_t* bitmap, const void* data,
                                 uint32_t* units);
    uint32_t IncrementReadBlock(imgblk_* header, uint8_t** bitmap, void* dest, uint32_t* units);
    uint32_t ov_IncrementReadBlock(imgblk_* header, uint8_t** bitmap, void* dest, uint32_t* units);
    // On a base: its parts' maps built by walking their blocks (once), the
    // block of a fragment loaded and expanded into the base-block buffer
    // with the sectors it holds marked (completed from its own base), and
    // the units of a range filled in from it.
    uint32_t MapBaseParts();
    uint32_t LoadBaseBlock(ArchPart* part, const ImgBlock& fragment, std::vector<uint8_t>* held);

    // --- parts and references ---
    uint32_t MoveToNextPart(MOVE_ACTION action, ArchPart* part, imgref_* ref);
    uint32_t MoveToNextPartToWrite(ArchPart* part, imgref_* ref, MOVE_ACTION action);
    uint32_t CloseCurrentPart(const imgref_* next);
    uint32_t AddReference(IMGHDR* header, void* unused, const imgref_* first, const imgref_* next);
    uint32_t GetAltRef(imgref_* ref);
    static uint32_t UpDirRef(imgref_* ref);
    uint64_t naGetMediaFreeSpace(CNAFile* file, const imgref_* ref);
    uint32_t DeleteArchive() override;
    uint64_t GetOverallArchiveSize();
    uint64_t GetFileSize();
    uint32_t GetOverallArchiveFiles();

    // --- direct sector access ---
    uint32_t DirectAccessInit() override;
    uint32_t DirectAccessSavePFM(CNAFile* file) override;
    uint32_t DirectAccessLoadPFM(CNAFile* file) override;
    // Rebuilds the current part's map; *next gets the next part's reference
    // (inside the block data buffer) or null after an end block.
    uint32_t IterateFragment(imgref_** next);
    uint32_t ReadWriteSectorsFull(uint32_t direction, uint64_t first, uint32_t count, void* buffer,
                                  uint32_t* done) override;
    uint32_t ReadArchSect(uint64_t first, uint32_t count, void* buffer, Fragments* extents);
    uint32_t WriteArchSect(uint64_t first, uint32_t count, const void* buffer, Fragments* extents);
    uint32_t ReadWriteArchSectOne2One(uint32_t direction, uint64_t first, uint32_t count,
                                      void* buffer);
    uint32_t ReadBlockEx(uint64_t first, uint32_t count, uint64_t* firstOut, uint32_t* countOut,
                         uint64_t* offsetOut);
    uint32_t TranslateDataBlock(uint64_t first, uint32_t count, void* buffer, uint32_t direction,
                                Fragments* extents);
    uint32_t GetBlockOffset(uint64_t first, uint32_t count, uint64_t* firstOut, uint64_t* countOut,
                            uint64_t* offsetOut, uint32_t* switched);
    // Archive flags bit 2 without bit 0: blocks lie in place, uncompressed.
    bool IsOne2One() const;

    // --- helpers shared by the container's sources ---
    // The file layer's error as the container reports it; fallback is
    // 0x2001B for reads and writes, 0x20023 for opening and creating.
    static uint32_t MapFileError(uint32_t error, uint32_t fallback);
    // Enciphers or deciphers one piece (from keystream byte skip) when the
    // archive is encrypted.
    void CipherPiece(void* data, uint32_t length, uint64_t skip = 0);
    uint32_t SectorSize() const;
    // The bytes of one unit of a block (checked against the block size).
    uint64_t UnitBytes(const imgblk_& block) const;
    // Calls the archive callback with the parameters' context; 0 without one.
    uint32_t Callback(uint32_t code, void* arg, void* result = nullptr, void* extra = nullptr);
    // An archive created with option bit 0 signs its blocks.
    bool IsSigned() const { return m_signature != nullptr; }
    bool IsEncrypted() const { return m_encrypted != 0; }
    bool IsOpen() const { return m_open != 0; }
    // Increment of version 0x20000 or later: absent units keep the
    // destination's bytes and a second bitmap may be present.
    bool IsNewIncrement() const;
    uint32_t ChunkHeaderSize() const { return m_chunkHeaderSize; }
    uint32_t HeaderLength() const { return m_header != nullptr ? m_header->headerLength : 0; }
    // The room of the header's reference area (negative when inconsistent).
    int64_t ReferenceAreaRoom() const;
    imgref_* FirstReference() const;
    uint32_t LastSwitchResult() const { return m_lastSwitchResult; }
    ArchPart* CurrentPart() const { return m_curPart; }
    ArchPart* FirstPart() const { return m_firstPart; }
    ArchParts* Parts() const { return m_parts; }
    const imgblk_& CurrentBlock() const { return m_block; }
    uint64_t CurrentBlockOffset() const { return m_blockOffset; }
    uint64_t CurrentBlockSize() const { return m_blockSize; }
    bool IsDirectAccessReady() const { return m_directReady != 0; }
    uint32_t BlockShift() const { return m_blockShift; }
    // The largest block's bytes: sectors per block × sector size, at most
    // 64 MiB.
    uint64_t MaxBlockBytes() const;
    // The block's second bitmap is stored (only increments keep one).
    bool HasBitmap2(const imgblk_& block) const;
    // Progress through callback code 9 or 10: the third argument is the
    // address of the percentage.
    void Progress(uint32_t code, uint32_t percent);
    // A stored block header's sizes against its units and the block size;
    // 0x20025 when they cannot be.
    uint32_t CheckBlockHeader(const imgblk_& block) const;

protected:
    // Opens the base of an increment from its kind-10 reference and
    // attaches it as owned.
    uint32_t OpenBaseArchive();
    // Back to the empty object (a failed create or open leaves it so).
    void ResetToEmpty();
    // Copies the parameters and their reference; false for a bad reference.
    bool TakeParams(const archprms_* params);
    uint32_t CreateArchiveSteps(const archprms_* params, const IMGHDR* header, CHDArchive* parent,
                                CHDArchive* base);
    uint32_t OpenArchiveSteps(const archprms_* params, IMGHDR** headerOut, CHDArchive* base,
                              const ARCHIV_GUID* excluded, uint32_t openFlag);
    // Puts a copy of ref in front of the header's references with the kind.
    uint32_t InsertFirstReference(const imgref_* ref, uint8_t kind);
    // A stored header's lengths against the file; 0x20025 when damaged.
    uint32_t CheckStoredHeader(uint64_t fileSize);
    // Every reference record inside the reference area.
    uint32_t CheckReferences() const;
    // Notes the next part of a sequential pass; 0x20025 when the chain
    // comes back to a part it went through.
    uint32_t EnterNextPart(const imgref_* next);
    // Stores the header's variable area in plain (decipher) or stored form.
    void CipherVariableArea(IMGHDR* header);
    // Replaces the stored header by a copy of n bytes of h.
    bool TakeHeader(const void* h, uint32_t n);
    uint8_t* LzrwWork();
    // Direct access: back at the first block of the first part once the
    // maps are complete; the fragment of a sector range over every part,
    // across gaps wider than the lookup's buckets; the loaded block stored
    // again in its place.
    uint32_t RewindAfterMapping();
    bool FindSectors(uint64_t s, uint64_t n, ArchPart** part, ImgBlock* f) const;
    uint32_t RewriteCurrentBlock();

    uint32_t m_errorFlag = 0;
    uint32_t m_lastSwitchResult = 0;
    archprms_ m_params{};
    ArcBuffer m_paramsRef;  // own copy of the first part's reference
    uint32_t m_open = 0;
    uint32_t m_directReady = 0;
    uint32_t m_encrypted = 0;
    uint32_t m_written = 0;
    uint32_t m_newlyCreated = 0;
    IMGHDR* m_header = nullptr;  // headerLength bytes, stored form (std::malloc)
    ArchPart* m_curPart = nullptr;
    ArchPart* m_firstPart = nullptr;
    ArchParts* m_parts = nullptr;
    // The current block.
    imgblk_ m_block{};
    uint64_t m_blockOffset = 0;
    uint64_t m_blockSize = 0;
    ArchPart* m_blockPart = nullptr;  // the part the current block lies in
    uint32_t m_blockLoaded = 0;       // its data is in m_data
    uint32_t m_dataLength = 0;        // bytes of m_data holding its data
    ArcBuffer m_bitmap;
    ArcBuffer m_data;
    ArcBuffer m_compressed;
    ArcBuffer m_scratch;
    ArcBuffer m_bitmap2;
    ArcBuffer m_baseData;
    CMutex m_lock;
    CSignature* m_signature = nullptr;
    uint8_t m_acceptMismatch = 0;
    uint32_t m_chunkHeaderSize = 9;
    arcdiskinfo_ m_diskInfo{};
    uint32_t m_blockShift = 0xFFFFFFFF;
    CHDArchive* m_base = nullptr;
    CHDArchive* m_child = nullptr;
    uint32_t m_ownsBase = 0;
    uint32_t m_childReadsOwn = 0;
    uint32_t m_baseMapsBuilt = 0;  // MapBaseParts walked every part
    uint8_t* m_lzrwWork = nullptr;
    // The part names one sequential pass went through: a link back to any
    // of them is a loop, not an archive.
    std::vector<std::string> m_readChain;
};
