// A test-only writer of ReFS 3.x volume logs: control pages, data entries
// (with their checksum, computed here independently of the engine), merged
// redo blocks and redo records, and a log area filled the way a writer
// fills it (wraps included), put on a started volume's device. Suites that
// use it list tests/log3_writer.cpp among their sources.
//
// Typical use: mount the volume, take its LogState, stop it (Shutdown or
// Drop), append entries from the state's oldest LSN with a LogWriter, put
// them on the device, and mount again. A reader takes an early wrap only
// within a cycle of the log's start: for wraps, write control pages whose
// start is the writer's first LSN (WriteControlPages).
#pragma once

#include <cstdint>
#include <vector>

#include "vozd/src/refs/refs3/refs3_log.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace refs3_test {

using Bytes = std::vector<uint8_t>;

// ---- layouts ----

// The log checksum of `bytes` (whole 4096-byte blocks) with the 8 bytes at
// checksumOffset taken as zero.
uint32_t LogChecksum(const uint8_t* data, size_t bytes, size_t checksumOffset);

// Where a volume keeps its log, in 4096-byte pages.
struct LogPlace {
    uint64_t firstPage = 0;  // log area start / 4096
    uint32_t pageCount = 0;
    uint64_t controlPage[2] = {};
    uint32_t volumeSignature = 0;
};

// The fields of a control area; firstPage and endPage come from the place.
struct ControlFields {
    uint64_t sequence = 1;
    uint64_t startLsn = 1;
    uint64_t endLsn = 1;
    uint8_t logId[16] = {0x4C, 0x4F, 0x47, 0x33, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint32_t generation = 1;
    uint32_t flags = VOZD::kMlFlagChecksums;
    uint32_t version = VOZD::kMlVersion;
    uint64_t restartLsn = 0;
};
// The fields of a control area as read back.
ControlFields ControlFieldsOf(const VOZD::MlHdr& area);

// One control page (4096 bytes).
Bytes MakeControlPage(const LogPlace& place, const ControlFields& control, bool checksum = true);

// The header fields of one data entry.
struct EntryFields {
    uint64_t lsn = 1;
    uint64_t previousLsn = 0;
    uint32_t generation = 1;
    uint8_t logId[16] = {};
    uint32_t recordType = VOZD::kMlRecordData;
    uint32_t pages = 0;         // 0: the fewest that hold the payload
    uint32_t coveredPages = 0;  // 0: all of them
    bool checksum = true;
};
// One data entry (pages * 4096 bytes) with the payload at 0xB0.
Bytes MakeEntry(const LogPlace& place, const EntryFields& fields, const Bytes& payload);
// The pages an entry of that payload takes.
uint32_t EntryPages(size_t payloadLength);

// ---- redo records and blocks ----

struct RedoRecord {
    uint32_t operation = 0;
    uint32_t flags = 0;  // 0x1 first of a transaction, 0x2 last
    uint64_t clock = 0;
    std::vector<Bytes> keys;  // the table path, root first
    std::vector<Bytes> fields;
    uint32_t minimumSize = 56;  // records are padded up to this
};
// The record: its 48-byte head, the key and field tables, then the data,
// each piece at a multiple of 8.
Bytes MakeRedoRecord(const RedoRecord& record);
// Keys of a table path: the root table by its object id, a child by the
// row key its parent stores it under.
Bytes RootTableKey(uint32_t schema, uint64_t idLow, uint64_t idHigh);
Bytes ChildTableKey(uint32_t schema, const Bytes& rowKey);
// A redo block of records (payload padded to at least 56 bytes) and the
// merged block of several.
Bytes MakeRedoBlock(const std::vector<Bytes>& records, uint32_t headerLength = 8);
Bytes MergeRedoBlocks(const std::vector<Bytes>& blocks);
// Little-endian pieces for fields.
Bytes Le32Bytes(uint32_t v);
Bytes Le64Bytes(uint64_t v);
Bytes RangeBytes(uint64_t start, uint64_t length);

// ---- a log on a volume ----

// What a running volume says of its log: the place, the control area the
// durable log holds (empty when no log is open) and the oldest LSN the last
// checkpoint recorded (where a restart begins).
struct LogState {
    LogPlace place;
    bool logOpen = false;
    ControlFields control;
    uint64_t oldestLsn = 0;
};
LogState LogStateOf(VOZD::CFileSystemRefs* fs);

// Entries appended by a writer's rules from a first LSN: the end moves on
// by each entry's pages, an entry that does not fit before the area's end
// goes to page 0 of the next cycle (early wrap), one that fills it exactly
// makes the next LSN page 0 of the next cycle.
class LogWriter {
public:
    LogWriter(const LogPlace& place, const ControlFields& control, uint64_t firstLsn);

    // Appends one data entry; its LSN, or kMlLsnNone when it would reach
    // the log's start (the log is full). `edit` (may be null) may change
    // the header fields before the entry is made.
    uint64_t Append(const Bytes& payload, uint32_t pages = 0, void (*edit)(EntryFields&) = nullptr);
    // An entry made by hand, placed at its LSN's page (nothing else moves).
    void Place(uint64_t lsn, const Bytes& entry);
    uint64_t EndLsn() const { return m_end; }
    uint64_t LastLsn() const { return m_last; }
    // The byte offset of an LSN's page on the device.
    uint64_t Offset(uint64_t lsn) const;

    // Everything appended or placed, by device offset.
    struct Write {
        uint64_t offset;
        Bytes bytes;
    };
    const std::vector<Write>& Writes() const { return m_writes; }
    // Puts the entries on the device (the control pages stay as they are).
    void WriteTo(StartedVolume& volume) const;

private:
    LogPlace m_place;
    ControlFields m_control;
    uint64_t m_start;
    uint64_t m_end;
    uint64_t m_last = 0;
    bool m_wrapped = false;
    std::vector<Write> m_writes;
};

// Both control pages of the place, read from the device; `which` gets the
// copy a reader chooses (0 A, 1 B, -1 neither valid).
bool ReadControlArea(StartedVolume& volume, const LogPlace& place, VOZD::MlHdr* out, int* which);
// Writes both control pages.
void WriteControlPages(StartedVolume& volume, const LogPlace& place, const ControlFields& a,
                       const ControlFields& b);

// An entry appended through the engine's own append (MlLog::WriteLogRecord)
// on the running volume's open log; its status, lsn the entry's LSN. The
// first append after an emptied log moves the log's start up to its end.
VOZD::Result AppendThroughEngine(VOZD::CFileSystemRefs* fs, const Bytes& payload, uint64_t* lsn);

}  // namespace refs3_test
