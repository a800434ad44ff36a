// The VHDX log: a circular region of 4 KiB sectors holding entries, each a
// set of sector updates (data or zeros) that are written there first, made
// durable, and only then copied to their final places; a crash between the
// two is mended by replaying the log. This file reads and writes entries,
// finds the active sequence of a log left by any writer, replays it, and
// offers VhdxSecureFile, the file through which logged mode sends metadata
// writes.
//
// Everything read from the log is outside input: counts, lengths, positions
// and offsets are checked with 64-bit arithmetic against the region, the
// entry and the file before they are used, and an entry that would write
// where no log may write is refused (kErrDamaged) rather than applied.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagemgm/base/imbase.h"
#include "imagemgm/base/impart.h"
#include "imagemgm/vhdx/vhdx_base.h"
#include "imagemgm/vhdx/vhdx_format.h"

namespace imagemgm::VHDX {

inline constexpr uint32_t kLogDescZero = 0;
inline constexpr uint32_t kLogDescData = 1;

// Nothing a log replays lies at or beyond this file offset: a VHDX disk
// holds at most 64 TiB, and its BAT, bitmaps and metadata stay far below
// four times that. A larger offset can only come from a damaged log, and
// following it would grow the file without bound.
inline constexpr uint64_t kLogMaxFileOffset = uint64_t{1} << 48;

// One sector update of an entry. A data descriptor points at its 4096-byte
// sector (owned by the list once appended); a zero descriptor covers
// [fileOffset, fileOffset + zeroLength).
struct DescriptorInfoInternal {
    uint32_t kind = kLogDescZero;
    uint64_t fileOffset = 0;
    uint64_t zeroLength = 0;
    uint8_t* sector = nullptr;
};

class LogDescriptorsListInternal : public ImBase {
public:
    using ImBase::ImBase;
    ~LogDescriptorsListInternal() override;

    // Appends (at the end, or at the front) a copy with its own sector.
    // False for an offset or zero length that is not a multiple of 4096, a
    // data descriptor without a sector, another kind, or no memory.
    bool AppendDescriptor(const DescriptorInfoInternal& descriptor, bool atEnd);
    void Empty();
    bool IsEmpty() const { return m_count == 0; }
    uint32_t GetDescriptorsCount() const { return m_count; }
    uint32_t GetDataDescriptorsCount() const { return m_dataCount; }
    // Null past the end.
    const DescriptorInfoInternal* GetDescriptorsListEntry(uint32_t index) const;
    bool RemoveDescriptor(uint32_t index);

private:
    struct Node {
        DescriptorInfoInternal info;
        Node* next;
        Node* prev;
    };

    Node* At(uint32_t index) const;

    Node* m_pHead = nullptr;
    Node* m_pTail = nullptr;
    uint32_t m_count = 0;
    uint32_t m_dataCount = 0;
};

// An entry in memory: its header fields and descriptors.
struct LogEntryInternal {
    LogEntryInternal(api::IMemoryManager* mm, api::ILog* log) : descriptors(mm, log) {}

    uint32_t tail = 0;
    uint64_t sequenceNumber = 0;
    GUID logGuid{};
    uint64_t flushedFileOffset = 0;
    uint64_t lastFileOffset = 0;
    LogDescriptorsListInternal descriptors;
};

// The entries to replay: count entries from firstPosition (the tail) to
// lastPosition (the head), positions in bytes from the region's start.
// Empty: count 0 and a zero GUID.
struct LogSequence {
    uint64_t firstPosition = 0;
    uint64_t lastPosition = 0;
    uint32_t count = 0;
    uint64_t lastSequenceNumber = 0;
    GUID logGuid{};
};

// Walks the entries of a log region, one cached entry at a time. An entry
// may run past the region's end and go on at its start.
class LogEntryIterator : public ImBase {
public:
    using ImBase::ImBase;
    ~LogEntryIterator() override;

    // The offset a multiple of 1 MiB, the length a non-zero multiple of it.
    Result Init(api::IFile* file, uint64_t logOffset, uint64_t logLength);
    // Moves to `position` (a multiple of 4096 inside the region) and caches
    // the entry there; valid tells whether it is a whole, sound entry. Only
    // a read failure or no memory is an error.
    Result SetPos(uint64_t position, bool& valid);
    // Steps past the current entry (one sector when it is not valid),
    // wrapping at the region's end.
    Result Increment(bool& currentValid, bool& nextValid);
    uint64_t GetPos() const { return m_position; }
    void EmptyCache();
    // The cached entry, which must be valid (kErrInvalid otherwise).
    Result GetCachedLogEntry(LogEntryInternal& entry);
    // The header of the cached entry in host order; false unless it is valid.
    bool GetCachedHeader(LogEntryHeader& out) const;
    // Writes `entry` at the current position, which must leave room for it
    // before the region's end; the position does not move.
    Result WriteLogEntry(const LogEntryInternal& entry);

    // Signature, alignment, checksum, every descriptor and data sector
    // inside `length`, data sectors carrying the entry's sequence number,
    // and `length` exactly what the descriptors take.
    static bool ValidateNativeLogEntry(const void* buffer, uint64_t length);
    // A native descriptor (and its data sector for "desc") into `out`,
    // whose sector must point at 4096 bytes for a data descriptor.
    static bool ConvertDescInfoNativeToInternalForm(const LogDescriptor& descriptor,
                                                    const LogDataSector* sector,
                                                    DescriptorInfoInternal& out);
    static bool ConvertDescInfoInternalToNativeForm(const DescriptorInfoInternal& descriptor,
                                                    uint64_t sequenceNumber, LogDescriptor& out,
                                                    LogDataSector* sectorOut);
    static const void* LookupHeaderOnNativeLogEntry(const void* buffer, uint64_t length);
    static const void* LookupDescriptorOnNativeLogEntry(const void* buffer, uint64_t length,
                                                        uint64_t i);
    static const void* LookupDataSectorOnNativeLogEntry(const void* buffer, uint64_t length,
                                                        uint64_t n, uint64_t i);

private:
    Result ReadRegion(uint64_t position, void* buffer, uint64_t length);

    api::IFile* m_pFile = nullptr;
    uint64_t m_logOffset = 0;
    uint64_t m_logLength = 0;
    uint64_t m_position = 0;
    uint8_t* m_pCache = nullptr;
    uint64_t m_cacheLength = 0;
    bool m_cacheValid = false;
};

// The log of one image file, over the header manager that names it.
class VhdxTransactionLog : public ImBase {
public:
    using ImBase::ImBase;
    ~VhdxTransactionLog() override;

    // Finds the active sequence for the current header's log GUID and,
    // with replayNow, applies it. The region (from the header) must lie
    // inside the file and past its first MiB, else kErrDamaged. The file
    // and the header manager are borrowed.
    Result Init(IMultiPartFile* file, uint64_t logOffset, uint64_t logLength,
                HeaderManager* headerManager, bool replayNow);
    // The valid candidate with the highest sequence number among the runs
    // of entries of `logGuid` at consecutive positions (across the region's
    // end) with consecutive sequence numbers, whose head's tail names one
    // of their entries; from that tail to the head.
    Result LookupActiveSequence(const GUID& logGuid, LogSequence& sequence);
    Result IsLogEmpty(bool& empty);
    // Applies the active sequence: flush, replay, flush, the header's log
    // GUID cleared, flush. A cut anywhere leaves the old state with a log
    // that replays, or the new state.
    Result FlushToFinalDst();
    // Checks every entry of the sequence first, then applies them in order.
    Result ReplayLogSequence(const LogSequence& sequence);
    // Appends to the active sequence (a new one at position 0, sequence
    // number 1, under a new log GUID put into the header, when it is empty).
    Result AddEntry(LogEntryInternal& entry);
    Result ReplayLogEntry(const LogEntryInternal& entry);
    // Whether the entry may be applied to this file: kErrDamaged when it
    // would write below 1 MiB, into the log region or beyond the bounds.
    Result CheckLogEntry(const LogEntryInternal& entry, uint64_t fileSize) const;

    const LogSequence& GetActiveSequence() const { return m_sequence; }
    uint64_t GetLogOffset() const { return m_logOffset; }
    uint64_t GetLogLength() const { return m_logLength; }
    // Data sectors one logged write may put into one entry here, beside
    // the empty entry that precedes it.
    uint32_t GetMaxDataSectorsPerEntry() const;

private:
    Result Check() const;
    Result CheckSequence(const LogSequence& sequence) const;
    Result SetHeaderLogGuid(const GUID& guid);

    IMultiPartFile* m_pFile = nullptr;
    uint64_t m_logOffset = 0;
    uint64_t m_logLength = 0;
    HeaderManager* m_pHeaderManager = nullptr;
    LogEntryIterator* m_pIterator = nullptr;
    LogSequence m_sequence;
};

// The image file in logged mode: WriteBytes and SetSize go through the log
// and are applied before they return; everything else reaches the file
// unchanged. Writes below 1 MiB (headers and region tables, which keep two
// copies each and which no log may replay) go straight to the file between
// flushes.
class VhdxSecureFile : public ImBase, public IMultiPartFile {
public:
    using ImBase::ImBase;
    ~VhdxSecureFile() override;

    // Both borrowed: the caller keeps the file and the log alive while this
    // object is used, and Close closes the file.
    Result Init(IMultiPartFile* file, VhdxTransactionLog* transactionLog);
    IMultiPartFile* GetUnderlyingFile() const { return m_pFile; }

    Result Prefetch(const uint64_t& offset, size_t length, uint32_t flags) override;
    Result Zero(const uint64_t& offset, size_t length) override;
    // Nothing: the owner deletes the object.
    void Destroy() {}
    Result GetFileInfo(api::FileInfo* info) override;
    Result Close() override;
    Result Flush(uint32_t flags) override;
    Result GetSize(uint64_t* size) override;
    // Growth goes through the log (to a multiple of 1 MiB); a smaller size
    // changes nothing.
    Result SetSize(const uint64_t& size) override;
    // The long forms with flags 0 are the short ones with what was moved;
    // other flags (prefetch, zeros) are not offered.
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                     uint32_t flags) override;
    Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                      uint32_t flags) override;
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length) override;
    Result WriteBytes(const uint64_t& offset, const void* data, size_t length) override;
    Result GetTimes(uint64_t* creation, uint64_t* modification, uint64_t* access) override;

    Result OpenParts(PartNameFn naming, uint32_t* count) override;
    Result DestroyParts(uint32_t n) override;
    uint32_t GetNumberOfParts() override;
    const char* GetPartPath(uint32_t i) override;
    Result GetPartInfo(uint32_t i, ImageFileInfo* info) override;
    uint64_t GetMaxPartSize() override;
    void SetMaxPartSize(uint64_t size) override;
    void SetHelper(PartNameFn naming) override;
    uint32_t GetMode() override;
    void SetDeleteOnExit(bool remove) override;
    void TraceInfo() override;

private:
    Result Check() const;
    // Applies what an earlier failed write left in the log.
    Result ApplyPending();
    // One logged piece of at most GetMaxDataSectorsPerEntry sectors.
    Result WriteLogged(uint64_t offset, const uint8_t* data, size_t length);
    Result WriteDirect(uint64_t offset, const uint8_t* data, size_t length);
    // The file's sector at `at` (zeros past its end).
    Result ReadSector(uint64_t at, uint64_t fileSize, uint8_t* sector);

    IMultiPartFile* m_pFile = nullptr;
    VhdxTransactionLog* m_pTransactionLog = nullptr;
};

}  // namespace imagemgm::VHDX
