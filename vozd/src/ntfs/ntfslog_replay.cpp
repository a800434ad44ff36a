// $LogFile replay: the NTFS client's restart tables, the analysis pass,
// redo of the dirty pages and undo of what never committed, then fresh
// restart pages. Every change is made on copies of the pages it touches,
// addressed by the clusters the log names; nothing reaches the disk until
// every pass has run, so that a log found unsound midway leaves the volume
// as it was. The pages go out first, the fresh restart pages last: a cut
// in between leaves the old log, which replays again to the same result.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ntfslog.h"
#include "vozd/src/ntfs/ondisk.h"

namespace VOZD {

namespace {

constexpr uint32_t kAllocated = RestartTable::kAllocated;
constexpr uint32_t kTableHeader = RestartTable::kSize;
// NtfsLoad32 reads little-endian, so the bytes 'F' 'I' 'L' 'E' (46 49 4C 45) load as 0x454C4946.
// The three signatures below follow the same rule.
constexpr uint32_t kSigFile = 0x454C4946;  // "FILE"
constexpr uint32_t kSigIndx = 0x58444E49;  // "INDX"
constexpr uint32_t kSigBaad = 0x44414142;  // "BAAD"
constexpr uint32_t kSigHole = 0x454C4F48;  // "HOLE"

// Transaction entry.
constexpr uint32_t kTrState = 0x04, kTrFirst = 0x08, kTrPrev = 0x10, kTrUndoNext = 0x18;
// Entry sizes are compared with the size a dumped table declares, and Analyze turns down a
// transaction table of any other size, because the offsets above are applied to its bytes
// directly.
constexpr uint32_t kTrSize = 40;
// Dirty page entry.
constexpr uint32_t kDpTarget = 0x04, kDpLength = 0x08, kDpLcns = 0x0C, kDpVcn = 0x10,
                   kDpOldest = 0x18, kDpLcn = 0x20;
// Open attribute entry.
constexpr uint32_t kOaIndexBuffer = 0x04, kOaType = 0x08, kOaFile = 0x10, kOaLsn = 0x18;
// The in-memory layout for both client versions. Version 0 entries are 0x2C bytes wide on disk;
// Analyze rewrites their fields to these offsets, so later passes read one layout whatever the
// table's stride is.
constexpr uint32_t kOaSize = 0x28;

// Record header.
constexpr uint32_t kRcUsaOffset = 0x04, kRcUsaCount = 0x06, kRcLsn = 0x08, kRcSequence = 0x10,
                   kRcLinks = 0x12, kRcFirstAttr = 0x14, kRcFlags = 0x16, kRcInUse = 0x18,
                   kRcAllocated = 0x1C, kRcBase = 0x20, kRcNextInstance = 0x28;

// Codes that change a page and so are redone and undone.
bool PageUpdate(uint32_t code) {
    // Codes 10, 23 to 32, 35 and 36 are left out: those that Analyze acts on steer the tables and
    // touch no page. The set equals what DoAction carries out: record operations, index buffer
    // operations, 8, 21 and 22. A code added here needs a branch there.
    return (code >= 2 && code <= 9) || (code >= 11 && code <= 22) || code == 33 || code == 34 ||
           code == 37;
}
// Codes whose target is one MFT record. DoAction maps them to a page copy of the volume's record
// size and, except for 2, 3 and 37, requires the record offset to be an attribute boundary.
bool RecordOperation(uint32_t code) {
    return (code >= 2 && code <= 7) || code == 9 || code == 11 || code == 12 || code == 13 ||
           code == 17 || code == 19 || code == 33 || code == 37;
}
// Codes that edit entries inside an index buffer. Codes 14 to 16, 18, 20 and 34 mirror the index
// root codes 12, 13, 17, 19 and 33, except 16, which rewrites the tail of a buffer.
bool IndexBufferOperation(uint32_t code) {
    return (code >= 14 && code <= 16) || code == 18 || code == 20 || code == 34;
}

// Rounds up to the 8-byte alignment of attributes: 0x25 gives 0x28, and 0x28 stays 0x28.
uint32_t Up8(uint32_t v) {
    return (v + 7) & ~7u;
}

// A restart table in memory: the dumped bytes, or one built here.
struct Table {
    // Entries are addressed by byte offset from the start of this buffer, header included, which
    // is also how the log names transactions and open attributes. Offset 0 lies in the header and
    // so can mean "none".
    std::vector<uint8_t> b;

    // A table never loaded nor built has no entries.
    uint32_t EntrySize() const {
        // Reading the header of an empty vector would run past its bytes, so Empty is tested
        // first. The zero makes End equal the header size, and loops over the table then end at
        // once.
        return Empty() ? 0 : NtfsLoad16(b.data(), RestartTable::kEntrySize);
    }
    uint32_t Entries() const {
        return Empty() ? 0 : NtfsLoad16(b.data(), RestartTable::kNumberEntries);
    }
    uint32_t End() const { return kTableHeader + Entries() * EntrySize(); }
    bool Empty() const { return b.size() < kTableHeader; }
    // The range test also guards the remainder: with an entry size of 0, End equals the header
    // size, no offset passes, and the division by zero is never reached.
    bool IsEntry(uint32_t at) const {
        return !Empty() && at >= kTableHeader && at < End() &&
               (at - kTableHeader) % EntrySize() == 0;
    }
    // A free entry holds the offset of the next free one in its first four bytes, an allocated
    // entry holds kAllocated there. The marker must therefore be kept whenever entry fields are
    // rewritten.
    bool IsAllocated(uint32_t at) const {
        return IsEntry(at) && NtfsLoad32(b.data(), at) == kAllocated;
    }
    uint8_t* At(uint32_t at) { return b.data() + at; }
    const uint8_t* At(uint32_t at) const { return b.data() + at; }

    // Starts from a zeroed header, so both ends of the free chain are 0 and Grow links the new
    // entries from scratch. With entries of 40 bytes and a count of 5, the chain runs through
    // header+0, +40, +80, +120 and +160.
    void Build(uint32_t size, uint32_t entries) {
        b.assign(kTableHeader, 0);
        NtfsStore16(b.data(), RestartTable::kEntrySize, uint16_t(size));
        NtfsStore32(b.data(), RestartTable::kFreeGoal, 0xFFFFFFFF);
        Grow(entries);
    }
    // Appends entries up to `entries`, each on the tail of the free chain.
    bool Grow(uint32_t entries) {
        const uint32_t old = Entries(), size = EntrySize();
        if (entries <= old)
            return true;
        // The count is stored in 16 bits, which caps it at 0xFFFF, and the whole table is held
        // below 16 MiB. The product is taken in 64 bits so that a large count from the log cannot
        // wrap past the test.
        if (entries > 0xFFFF || uint64_t{kTableHeader} + uint64_t{entries} * size > 0xFFFFFF)
            return false;
        // The resize can move the buffer, so a pointer taken from At must not be kept across Grow
        // or AllocateAny. The count is stored before the loop because PushTail checks the old tail
        // with IsEntry, which depends on it.
        b.resize(kTableHeader + size_t{entries} * size, 0);
        NtfsStore16(b.data(), RestartTable::kNumberEntries, uint16_t(entries));
        for (uint32_t i = old; i < entries; ++i) {
            const uint32_t at = kTableHeader + i * size;
            std::memset(At(at), 0, size);
            PushTail(at);
        }
        return true;
    }
    // Appends one entry to the free chain. When there is no usable tail the entry becomes the head
    // as well; otherwise the old tail links to it. Both ends of the chain have to stay in step, as
    // Allocate and Free each read one or both of them.
    void PushTail(uint32_t at) {
        NtfsStore32(b.data(), at, 0);
        const uint32_t last = NtfsLoad32(b.data(), RestartTable::kLastFree);
        if (last == 0 || !IsEntry(last))
            NtfsStore32(b.data(), RestartTable::kFirstFree, at);
        else
            NtfsStore32(b.data(), last, at);
        NtfsStore32(b.data(), RestartTable::kLastFree, at);
    }
    // Takes entry `at` out of the free chain wherever it is.
    bool Allocate(uint32_t at) {
        if (!IsEntry(at))
            return false;
        // Taking an entry twice is harmless: its contents and the allocated count stay as they
        // are. An already open attribute can thus be opened again by the log without a special
        // case.
        if (IsAllocated(at))
            return true;
        uint32_t prev = 0;
        uint32_t steps = 0;
        for (uint32_t i = NtfsLoad32(b.data(), RestartTable::kFirstFree); i != 0 && IsEntry(i);
             i = NtfsLoad32(b.data(), i)) {
            // A chain longer than the number of entries must contain a loop, so the walk gives up
            // instead of running forever.
            if (++steps > Entries())
                return false;
            if (i == at) {
                const uint32_t next = NtfsLoad32(b.data(), i);
                if (prev == 0)
                    NtfsStore32(b.data(), RestartTable::kFirstFree, next);
                else
                    NtfsStore32(b.data(), prev, next);
                // When the tail itself is taken, the entry before it becomes the tail. If it was
                // the only one, prev is 0 and the chain is empty at both ends.
                if (NtfsLoad32(b.data(), RestartTable::kLastFree) == at)
                    NtfsStore32(b.data(), RestartTable::kLastFree, prev);
                break;
            }
            prev = i;
        }
        // Reached also when the walk ended without meeting the entry: it is then marked allocated
        // all the same. Zeroing first gives the caller blank fields, which Analyze relies on for
        // the cluster slots of a new dirty page.
        std::memset(At(at), 0, EntrySize());
        NtfsStore32(b.data(), at, kAllocated);
        NtfsStore16(b.data(), RestartTable::kNumberAllocated,
                    uint16_t(NtfsLoad16(b.data(), RestartTable::kNumberAllocated) + 1));
        return true;
    }
    // The head of the free list, grown when empty; 0 without room.
    uint32_t AllocateAny(uint32_t more) {
        uint32_t at = NtfsLoad32(b.data(), RestartTable::kFirstFree);
        if (at == 0 || !IsEntry(at)) {
            const uint32_t old = Entries();
            if (!Grow(old + more))
                return 0;
            // Grow appends in ascending order, so the first new entry sits at the old count. With
            // 32 entries and `more` of 16, the table gets 48 and the entry at index 32 is handed
            // out.
            at = kTableHeader + old * EntrySize();
        }
        return Allocate(at) ? at : 0;
    }
    // Freed entries go to the head (the free goal is above every entry).
    void Free(uint32_t at) {
        if (!IsAllocated(at))
            return;
        const uint32_t head = NtfsLoad32(b.data(), RestartTable::kFirstFree);
        // The whole entry is wiped before the link goes in, so no old field survives into the next
        // use. An empty chain also needs its tail set, since this entry is then both ends.
        std::memset(At(at), 0, EntrySize());
        NtfsStore32(b.data(), at, head);
        NtfsStore32(b.data(), RestartTable::kFirstFree, at);
        if (head == 0)
            NtfsStore32(b.data(), RestartTable::kLastFree, at);
        const uint16_t n = NtfsLoad16(b.data(), RestartTable::kNumberAllocated);
        // The count stops at 0, as a dumped header may state fewer allocated entries than are
        // marked.
        NtfsStore16(b.data(), RestartTable::kNumberAllocated, uint16_t(n != 0 ? n - 1 : 0));
    }
    // Looks at the markers themselves instead of the header's count, so the answer follows the
    // entries that the passes will walk. The step must not be 0, hence the test of the entry size.
    bool AnyAllocated() const {
        if (Empty() || EntrySize() == 0)
            return false;
        for (uint32_t at = kTableHeader; at < End(); at += EntrySize())
            if (NtfsLoad32(b.data(), at) == kAllocated)
                return true;
        return false;
    }
};

}  // namespace

// One page copy: an MFT record, an index buffer or a cluster of other
// attribute data, with the device ranges it came from.
struct ReplayPage {
    // The kind decides which checks apply: records and index buffers carry a signature, an LSN and
    // an update sequence, while raw clusters have none of these and are written back exactly as
    // edited.
    enum Kind { kRaw, kRecord, kIndex };
    Kind kind = kRaw;
    std::vector<uint8_t> bytes;
    // More than one range appears when the target clusters are not adjacent on the volume. The
    // lengths add up to the size of `bytes`, in the same order, and reading and writing walk them
    // side by side.
    std::vector<std::pair<uint64_t, uint32_t>> pieces;  // device offset, length
    bool loaded = false;  // read from the disk (else built by the log)
    // Decides whether WriteReplay puts the update sequence back. A page with the flag clear goes
    // out with its bytes untouched.
    bool fixups = false;  // update sequence removed
    bool dirty = false;
    bool undone = false;        // changed by the undo pass
    // Set when the page's LSN on disk is already past the end of the log, which is the mark
    // WriteReplay leaves. Both passes then leave the page alone, or the redo pass would bring back
    // what was undone.
    bool undoneBefore = false;  // an earlier, cut replay already undid it
    // Zero means no mirror, which is why the slot is stored plus one: record 0 has the value 1 and
    // record 3 the value 4.
    uint32_t mirror = 0;        // 1 + the $MFTMirr slot of a low record
};

// Shared by the passes in order: Analyze fills the tables, names and redoLsn, Redo and Undo edit
// page copies through DoAction, and WriteReplay sends the dirty ones out. It lives from Analyze
// until FreeReplayState.
struct CNtfsLog::ReplayState {
    Table oat, dpt, tt;
    uint32_t entrySize = kOaSize;
    uint32_t clientMajor = 1;
    // The oldest LSN the redo pass has to start from; 0 means no client record and no table entry
    // gave one, and Redo then does nothing.
    uint64_t redoLsn = 0;
    std::map<uint32_t, std::vector<uint16_t>> names;  // by open attribute entry
    // The key is the device offset of a page's first byte. A std::map does not move its elements,
    // so pointers to a page stay good while others are added.
    std::map<uint64_t, ReplayPage> pages;             // by device offset
};

// True when a page may need redo or a transaction is still listed. Before Analyze, or after
// FreeReplayState, there is no state and the answer is no.
bool CNtfsLog::ReplayHasWork() const {
    return m_rs != nullptr && (m_rs->dpt.AnyAllocated() || m_rs->tt.AnyAllocated());
}

void CNtfsLog::FreeReplayState() {
    delete m_rs;
    m_rs = nullptr;
}

// Finds the open attribute entry that matches an attribute image by record number, type and name,
// and returns its table offset, or 0 for none. It compares names unit by unit and exactly, without
// folding case.
uint32_t CNtfsLog::FindLoadedAttribute(const uint8_t* attr, uint32_t record) const {
    if (m_rs == nullptr || attr == nullptr)
        return 0;
    const Table& t = m_rs->oat;
    const uint32_t type = NtfsLoad32(attr, 0x00);
    const uint32_t nameLength = attr[0x09];
    const uint8_t* name = attr + NtfsLoad16(attr, 0x0A);
    for (uint32_t at = kTableHeader; at < t.End(); at += t.EntrySize()) {
        if (!t.IsAllocated(at))
            continue;
        const uint64_t file = NtfsLoad64(t.At(at), kOaFile);
        // The reference holds the record number in its low 48 bits and a sequence number above
        // them. Only numbers that fit in 32 bits can match, so bits 32 to 47 must be 0; the
        // sequence number is not compared.
        if (uint32_t(file) != record || ((file >> 32) & 0xFFFF) != 0 ||
            NtfsLoad32(t.At(at), kOaType) != type)
            continue;
        auto it = m_rs->names.find(at);
        // An entry without a stored name counts as having zero units, so it matches just an
        // unnamed attribute.
        const size_t units = it == m_rs->names.end() ? 0 : it->second.size();
        if (units != nameLength)
            continue;
        bool same = true;
        for (size_t i = 0; i < units && same; ++i)
            same = NtfsLoad16(name, uint32_t(2 * i)) == it->second[i];
        if (same)
            return at;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Tables and analysis

api::Result CNtfsLog::Analyze() {
    api::IBaseLog* log = m_volume->GetLog();
    FreeReplayState();
    m_rs = new (std::nothrow) ReplayState;
    if (m_rs == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    ReplayState& rs = *m_rs;
    auto bad = [&](const char* what) {
        if (log != nullptr)
            log->Trace(2, 0, "%s", what);
        return NTFS_FAIL(log, api::kErrInconsistent);
    };
    NtfsRestart area;
    uint64_t areaLsn = 0;
    api::Result r = ReadRestartArea(&area, &areaLsn);
    // With no restart area there is nothing to replay. The state stays with empty tables, so
    // ReplayHasWork says no.
    if (r != 0 || areaLsn == 0)
        return r;
    rs.clientMajor = area.majorVersion;
    rs.entrySize = rs.clientMajor == 0 ? 0x2C : kOaSize;
    // The dumps describe the tables as of the checkpoint, so reading resumes there. If none is
    // recorded, the restart area's own LSN serves as the start.
    const uint64_t checkpoint = area.checkpointLsn != 0 ? area.checkpointLsn : areaLsn;
    const uint32_t clusterSize = m_volume->m_ClusterSize;
    // Number of clusters one dirty page entry covers. A 4096-byte log page over 512-byte clusters
    // gives 8 slots; over 64 KiB clusters the division gives 0 and is raised to 1.
    const uint32_t perPage =
        std::max<uint32_t>(1, m_LogPageSize / std::max<uint32_t>(1, clusterSize));
    const uint32_t dpSize = kDpLcn + 8 * perPage;

    // The dumps: open attribute table, names, dirty pages, transactions.
    std::vector<uint8_t> namesDump;
    // Indexed in the order of the dumps. The null slot is for the names, which are not a restart
    // table and go to namesDump in the branch below.
    Table* tables[4] = {&rs.oat, nullptr, &rs.dpt, &rs.tt};
    for (int i = 0; i < 4; ++i) {
        if (area.dumpLength[i] == 0)
            continue;
        LCB dump;
        r = ReadLogRecord(area.dumpLsn[i], kPreviousChain, &dump);
        if (r != 0)
            return r;
        // The length fields and offsets inside the dump are used below to index its bytes, so the
        // record is checked before they are read.
        if (!CheckLogRecord(dump.data, dump.hdr.clientDataLength, dump.hdr.transactionId,
                            rs.entrySize)) {
            FreeLogRecord(&dump);
            return bad("Invalid restart table record");
        }
        const uint32_t at = NtfsLoad16(dump.data, LogRecHdr::kRedoOffset);
        if (i == NtfsRestart::kAttributeNames) {
            const uint32_t from =
                LogRecHdr::SizeFor(NtfsLoad16(dump.data, LogRecHdr::kLcnsToFollow));
            // The names start right after the record header, whose size grows with its cluster
            // list. Limiting the start to the client length turns a record with nothing after the
            // header into an empty dump.
            namesDump.assign(dump.data + std::min(from, dump.hdr.clientDataLength),
                             dump.data + dump.hdr.clientDataLength);
        } else {
            if (at >= dump.hdr.clientDataLength ||
                !CheckRestartTable(dump.data + at, dump.hdr.clientDataLength - at)) {
                FreeLogRecord(&dump);
                return bad("Invalid restart table");
            }
            const uint32_t size = NtfsLoad16(dump.data + at, 0x00);
            const uint32_t entries = NtfsLoad16(dump.data + at, 0x02);
            // Copies the header and the declared entries, and drops what follows them in the
            // record. The copy is needed because FreeLogRecord gives the record up right after.
            tables[i]->b.assign(dump.data + at,
                                dump.data + at + kTableHeader + size_t{size} * entries);
        }
        FreeLogRecord(&dump);
    }
    // Each table must have the entry size this driver addresses.
    if (!rs.tt.Empty() && rs.tt.EntrySize() != kTrSize)
        return bad("Transaction table of a foreign entry size");
    if (!rs.dpt.Empty()) {
        const uint32_t size = rs.dpt.EntrySize();
        const uint32_t extra = rs.clientMajor == 0 ? 4 : 0;
        // What remains after the fixed fields must be a whole number of 8-byte cluster slots. For
        // version 0 the fixed part is 4 bytes longer.
        if (size < kDpLcn + extra || (size - kDpLcn - extra) % 8 != 0)
            return bad("Dirty page table of a foreign entry size");
        for (uint32_t at = kTableHeader; at < rs.dpt.End(); at += size) {
            if (!rs.dpt.IsAllocated(at))
                continue;
            const uint32_t lcns = NtfsLoad32(rs.dpt.At(at), kDpLcns);
            if (uint64_t{kDpLcn} + extra + 8ull * lcns > size)
                return bad("Dirty page entry names more clusters than it holds");
            // Version 0 has four extra bytes at 0x10. Closing the gap moves the VCN from 0x14 to
            // 0x10, the oldest LSN from 0x1C to 0x18 and the clusters from 0x24 to 0x20, 16 + 8 *
            // lcns bytes in one overlapping move. The check above keeps the source inside the
            // entry.
            if (extra != 0)
                std::memmove(rs.dpt.At(at) + 0x10, rs.dpt.At(at) + 0x14, size_t{lcns} * 8 + 16);
        }
    }
    if (!rs.oat.Empty()) {
        if (rs.oat.EntrySize() != rs.entrySize)
            return bad("Open attribute table of a foreign entry size");
        if (rs.clientMajor == 0) {
            for (uint32_t at = kTableHeader; at < rs.oat.End(); at += rs.oat.EntrySize()) {
                if (!rs.oat.IsAllocated(at))
                    continue;
                uint8_t* e = rs.oat.At(at);
                uint8_t old[0x2C];
                // Source and target fields overlap: the file reference is read from 0x08, where
                // the type is written. Working from a copy keeps the order of the stores free.
                std::memcpy(old, e, sizeof(old));
                NtfsStore32(e, kOaIndexBuffer, NtfsLoad32(old, 0x28));
                NtfsStore32(e, kOaType, NtfsLoad32(old, 0x1C));
                e[0x0C] = old[0x18];
                e[0x0D] = 0;
                NtfsStore16(e, 0x0E, 0);
                NtfsStore64(e, kOaFile, NtfsLoad64(old, 0x08));
                NtfsStore64(e, kOaLsn, NtfsLoad64(old, 0x10));
            }
        }
        for (uint32_t at = kTableHeader; at < rs.oat.End(); at += rs.oat.EntrySize())
            if (rs.oat.IsAllocated(at))
                NtfsStore64(rs.oat.At(at), 0x20, 0);
    }
    // Names: {entry offset, bytes, name, 0} until an entry offset of 0;
    // every name must lie inside the dump and name an allocated entry.
    for (size_t at = 0; at + 2 <= namesDump.size();) {
        // A name of four characters is stored as 2 bytes of entry offset, 2 bytes of length
        // holding 8, 8 bytes of text and a 2-byte terminator, so the next one starts 14 bytes on.
        // Odd lengths and names above 255 units are turned down.
        const uint32_t entry = NtfsLoad16(namesDump.data(), uint32_t(at));
        if (entry == 0)
            break;
        if (at + 4 > namesDump.size())
            return bad("Attribute names dump is cut");
        const uint32_t bytes = NtfsLoad16(namesDump.data(), uint32_t(at + 2));
        if ((bytes & 1) != 0 || at + 4 + bytes + 2 > namesDump.size() || bytes > 2 * 255 ||
            !rs.oat.IsAllocated(entry))
            return bad("Invalid attribute name");
        std::vector<uint16_t> name(bytes / 2);
        for (uint32_t i = 0; i < bytes / 2; ++i)
            name[i] = NtfsLoad16(namesDump.data(), uint32_t(at + 4 + 2 * i));
        rs.names[entry] = name;
        at += 4 + bytes + 2;
    }
    // A log without dumps, or with some of them missing, still needs tables to add to. Each gets a
    // small free chain and grows as records name further entries.
    if (rs.oat.Empty())
        rs.oat.Build(kOaSize, 8);
    if (rs.tt.Empty())
        rs.tt.Build(kTrSize, 5);
    if (rs.dpt.Empty())
        rs.dpt.Build(dpSize, 32);
    rs.entrySize = rs.oat.EntrySize();

    if (log != nullptr) {
        log->Trace(4, 2, "=========================");
        log->Trace(4, 2, "Start analysis from %llx", static_cast<unsigned long long>(checkpoint));
        log->Trace(4, 2, "=========================");
    }
    // The entry of the dirty page table that holds `vcn` of `target`.
    auto findPage = [&](uint32_t target, uint64_t vcn) -> uint32_t {
        for (uint32_t at = kTableHeader; at < rs.dpt.End(); at += rs.dpt.EntrySize()) {
            if (!rs.dpt.IsAllocated(at))
                continue;
            const uint8_t* e = rs.dpt.At(at);
            const uint64_t first = NtfsLoad64(e, kDpVcn);
            if (NtfsLoad32(e, kDpTarget) == target && vcn >= first &&
                vcn < first + NtfsLoad32(e, kDpLcns))
                return at;
        }
        return 0;
    };
    uint64_t firstLsn = 0;
    LCB rec;
    r = ReadLogRecord(checkpoint, kForward, &rec);
    if (r != 0)
        return r;
    for (;;) {
        // Record types other than 1 carry no client operation and are passed over, but the read
        // still steps across them.
        if (rec.hdr.recordType == 1) {
            if (!CheckLogRecord(rec.data, rec.hdr.clientDataLength, rec.hdr.transactionId,
                                rs.entrySize)) {
                FreeLogRecord(&rec);
                return bad("Invalid log record in analysis");
            }
            // The first client record at or after the checkpoint is the starting value for
            // redoLsn, lowered at the end by older dirty pages and transactions.
            if (firstLsn == 0)
                firstLsn = rec.hdr.thisLsn;
            const uint8_t* h = rec.data;
            const uint32_t redo = NtfsLoad16(h, LogRecHdr::kRedoOperation),
                           undo = NtfsLoad16(h, LogRecHdr::kUndoOperation);
            // The transaction.
            const uint32_t tr = rec.hdr.transactionId;
            if (!rs.tt.IsEntry(tr)) {
                // A transaction id is a byte offset into the table. An id 200 bytes past the
                // header is index 5 and needs 6 entries, one more than a freshly built table has.
                const uint32_t need = (tr - kTableHeader) / kTrSize + 1;
                if (!rs.tt.Grow(need)) {
                    FreeLogRecord(&rec);
                    return bad("Transaction id beyond any table");
                }
            }
            if (!rs.tt.IsAllocated(tr)) {
                rs.tt.Allocate(tr);
                // State 1 is the one that Undo rolls back. A transaction is put into it on its
                // first record and leaves it through codes 25, 26 or 27.
                rs.tt.At(tr)[kTrState] = 1;
                NtfsStore64(rs.tt.At(tr), kTrFirst, rec.hdr.thisLsn);
            }
            NtfsStore64(rs.tt.At(tr), kTrPrev, rec.hdr.thisLsn);
            // A record whose undo code is 1 describes work that was itself an undo, so the chain
            // continues at the record it points to and the same change is not reversed twice. For
            // other records the undo starts with the record itself.
            NtfsStore64(rs.tt.At(tr), kTrUndoNext,
                        undo == 1 ? rec.hdr.clientUndoNextLsn : rec.hdr.thisLsn);
            const uint32_t target = NtfsLoad16(h, LogRecHdr::kTargetAttribute);
            const uint32_t lcns = NtfsLoad16(h, LogRecHdr::kLcnsToFollow);
            const uint64_t vcn = NtfsLoad64(h, LogRecHdr::kTargetVcn);
            const uint8_t* redoData = h + NtfsLoad16(h, LogRecHdr::kRedoOffset);
            const uint32_t redoLength = NtfsLoad16(h, LogRecHdr::kRedoLength);
            if (PageUpdate(redo) && lcns != 0) {
                uint32_t at = findPage(target, vcn);
                if (at == 0) {
                    at = rs.dpt.AllocateAny(16);
                    if (at == 0) {
                        FreeLogRecord(&rec);
                        return NTFS_FAIL(log, api::kErrNoMemory);
                    }
                    uint8_t* e = rs.dpt.At(at);
                    // Takes no more slots than an entry of the dumped table can hold, which may be
                    // fewer than this cluster size would give.
                    const uint32_t slots =
                        std::min<uint32_t>(perPage, (rs.dpt.EntrySize() - kDpLcn) / 8);
                    NtfsStore32(e, kDpTarget, target);
                    NtfsStore32(e, kDpLength, slots << m_volume->m_ClusterBits);
                    NtfsStore32(e, kDpLcns, slots);
                    // Aligns the entry to its slot count. With 8 slots, VCN 13 gives an entry
                    // starting at VCN 8, and the record's first cluster goes into slot 5.
                    NtfsStore64(e, kDpVcn, vcn - vcn % std::max<uint32_t>(1, slots));
                    // The record that first dirties the page sets the oldest LSN. Later ones leave
                    // it, because redo has to begin with the earliest change that may not be on
                    // disk.
                    NtfsStore64(e, kDpOldest, rec.hdr.thisLsn);
                }
                // Fetched again because the table may have grown and moved, and because the entry
                // may also be one that findPage found.
                uint8_t* e = rs.dpt.At(at);
                const uint64_t slot = vcn - NtfsLoad64(e, kDpVcn);
                const uint32_t slots = NtfsLoad32(e, kDpLcns);
                // The clusters must lie inside the entry.
                if (slot + lcns > slots) {
                    FreeLogRecord(&rec);
                    return bad("Log record names clusters beyond its dirty page");
                }
                // The newest record wins: its clusters replace those noted earlier. Slots not
                // named by a record stay 0, which Redo reads as "no cluster here".
                for (uint32_t i = 0; i < lcns; ++i)
                    NtfsStore64(e, uint32_t(kDpLcn + 8 * (slot + i)),
                                NtfsLoad64(h, LogRecHdr::kLcnsForPage + 8 * i));
            } else if (redo == 10) {
                // The data is a list of 16-byte pairs, a first cluster and a count; a shorter
                // remainder is ignored. Freed clusters may since belong to something else, so
                // their slots are zeroed and redo no longer writes to them.
                for (uint32_t i = 0; i + 16 <= redoLength; i += 16) {
                    const uint64_t first = NtfsLoad64(redoData, i);
                    const uint64_t count = NtfsLoad64(redoData, i + 8);
                    if (log != nullptr)
                        log->Trace(4, 2, "Deleting [%llx - %llx]",
                                   static_cast<unsigned long long>(first),
                                   static_cast<unsigned long long>(first + count - 1));
                    for (uint32_t at = kTableHeader; at < rs.dpt.End(); at += rs.dpt.EntrySize()) {
                        if (!rs.dpt.IsAllocated(at))
                            continue;
                        uint8_t* e = rs.dpt.At(at);
                        for (uint32_t s = 0; s < NtfsLoad32(e, kDpLcns); ++s) {
                            const uint64_t lcn = NtfsLoad64(e, kDpLcn + 8 * s);
                            // Subtracting avoids the overflow that first + count could have. With
                            // first 0x100 and count 0x10, cluster 0x10F gives 0xF and is cleared,
                            // while 0x110 gives 0x10 and stays.
                            if (lcn >= first && lcn - first < count)
                                NtfsStore64(e, kDpLcn + 8 * s, 0);
                        }
                    }
                }
            } else if (redo == 23 && lcns != 0) {
                const uint32_t at = findPage(target, vcn);
                if (at != 0) {
                    uint8_t* e = rs.dpt.At(at);
                    const uint32_t s = uint32_t(vcn - NtfsLoad64(e, kDpVcn));
                    // Replaces the cluster only where one is still noted. A slot cleared by an
                    // earlier code 10 stays cleared, so a deleted cluster does not return.
                    if (NtfsLoad64(e, kDpLcn + 8 * s) != 0)
                        NtfsStore64(e, kDpLcn + 8 * s, NtfsLoad64(h, LogRecHdr::kLcnsForPage));
                }
            } else if (redo == 24) {
                // Overrides the link stored a few lines up: the undo continues at the record named
                // here and skips the changes in between, which stay in place even if the
                // transaction is rolled back.
                NtfsStore64(rs.tt.At(tr), kTrUndoNext, rec.hdr.clientUndoNextLsn);
            } else if (redo == 25) {
                rs.tt.At(tr)[kTrState] = 2;
            } else if (redo == 26) {
                rs.tt.At(tr)[kTrState] = 3;
            } else if (redo == 27) {
                // The transaction is finished and its entry returns to the free chain. A later
                // record with the same id starts a new transaction with its own first LSN.
                rs.tt.Free(tr);
            } else if (redo == 28) {
                if (target < kTableHeader || (target - kTableHeader) % rs.entrySize != 0) {
                    FreeLogRecord(&rec);
                    return bad("Open attribute entry between entries");
                }
                // Room for a few more entries is made at once: a target at index 12 grows the
                // table to 22 entries.
                if (!rs.oat.IsEntry(target) &&
                    !rs.oat.Grow((target - kTableHeader) / rs.entrySize + 10)) {
                    FreeLogRecord(&rec);
                    return bad("Open attribute entry beyond any table");
                }
                rs.oat.Allocate(target);
                uint8_t* e = rs.oat.At(target);
                const uint32_t fromMajor0 = rs.clientMajor == 0 ? 0x2C : kOaSize;
                if (redoLength >= fromMajor0 && rs.clientMajor == 0) {
                    NtfsStore32(e, kOaIndexBuffer, NtfsLoad32(redoData, 0x28));
                    NtfsStore32(e, kOaType, NtfsLoad32(redoData, 0x1C));
                    NtfsStore64(e, kOaFile, NtfsLoad64(redoData, 0x08));
                    NtfsStore64(e, kOaLsn, NtfsLoad64(redoData, 0x10));
                } else if (redoLength > 4) {
                    // The first four bytes are left out, since in the table they hold the
                    // allocated marker, and anything beyond 0x28 bytes has no field here. The
                    // marker is stored again right after.
                    std::memcpy(e + 4, redoData + 4, std::min<uint32_t>(redoLength, kOaSize) - 4);
                }
                NtfsStore32(e, 0, kAllocated);
                NtfsStore64(e, 0x20, 0);
                const uint32_t undoLength = NtfsLoad16(h, LogRecHdr::kUndoLength);
                const uint8_t* undoData = h + NtfsLoad16(h, LogRecHdr::kUndoOffset);
                // An entry offset can be reused for another attribute. Dropping the old name first
                // keeps an unnamed attribute from inheriting it; the new name, if there is one,
                // comes in the undo data.
                rs.names.erase(target);
                if (undoLength >= 2 && undoLength <= 2 * 255) {
                    std::vector<uint16_t> name(undoLength / 2);
                    for (uint32_t i = 0; i < undoLength / 2; ++i)
                        name[i] = NtfsLoad16(undoData, 2 * i);
                    rs.names[target] = name;
                }
                if (log != nullptr)
                    log->Trace(4, 2, "+ Open Attribite Table %zx: %x:%s r=%x, lsn=%llx",
                               size_t{target}, NtfsLoad32(e, kOaType), "",
                               unsigned(uint32_t(NtfsLoad64(e, kOaFile))),
                               static_cast<unsigned long long>(NtfsLoad64(e, kOaLsn)));
            } else if (redo == 1 || redo == 35 || redo == 36 || redo > 37) {
                // These codes are noted in the trace and do not stop the analysis.
                if (log != nullptr) {
                    log->Trace(4, 2, "Unexpected Log Record Type: %x", redo);
                    log->Trace(4, 2, "Record length: %x", rec.hdr.clientDataLength);
                }
            }
        }
        // Replaces the record with the next one in the log. A next LSN of 0 marks the end of the
        // log, and the last record still has to be released on the way out.
        uint64_t next = 0;
        r = ReadNextLogRecord(&rec, &next);
        if (r != 0 || next == 0) {
            FreeLogRecord(&rec);
            if (r != 0)
                return r;
            break;
        }
    }
    rs.redoLsn = firstLsn;
    // Takes the smallest of the first record read, the oldest LSN of the dirty pages and the first
    // LSN of live transactions. With 0x500, 0x4A0 and 0x4C0 redo starts at 0x4A0. An LSN of 0
    // means "not set" and must not win the comparison.
    for (uint32_t at = kTableHeader; at < rs.dpt.End(); at += rs.dpt.EntrySize()) {
        const uint64_t oldest = NtfsLoad64(rs.dpt.At(at), kDpOldest);
        if (rs.dpt.IsAllocated(at) && oldest != 0 && (rs.redoLsn == 0 || oldest < rs.redoLsn))
            rs.redoLsn = oldest;
    }
    for (uint32_t at = kTableHeader; at < rs.tt.End(); at += rs.tt.EntrySize()) {
        const uint64_t first = NtfsLoad64(rs.tt.At(at), kTrFirst);
        if (rs.tt.IsAllocated(at) && first != 0 && (rs.redoLsn == 0 || first < rs.redoLsn))
            rs.redoLsn = first;
    }
    if (log != nullptr) {
        log->Trace(4, 2, "=========================");
        log->Trace(4, 2, "Analysis finished. RedoLsn=%llx",
                   static_cast<unsigned long long>(rs.redoLsn));
        log->Trace(4, 2, "=========================");
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Structure checks of the pages an action lands in

namespace {

// An MFT record image (update sequence removed) that an action may edit:
// header, every attribute before the end marker and the end marker itself
// inside the bytes in use.
bool SoundRecord(const uint8_t* r, uint32_t size) {
    if (NtfsLoad32(r, 0) != kSigFile)
        return false;
    const uint32_t usa = NtfsLoad16(r, kRcUsaOffset), count = NtfsLoad16(r, kRcUsaCount);
    // The update sequence array has one unit per sector plus one and must end inside the first
    // sector. A 1024-byte record needs 3 units, so the array may start at 0x1FA at most, and the
    // count must satisfy (3 - 1) * 512 = 1024.
    if (usa > 0x200 - 2 * (size / 512 + 1) || count == 0 || (count - 1) * 512 != size)
        return false;
    const uint32_t first = NtfsLoad16(r, kRcFirstAttr);
    const uint32_t inUse = NtfsLoad32(r, kRcInUse);
    // The record must also be marked in use. A record freed by code 3 fails here, so attribute
    // changes to it are turned down until code 2 lays a new one down.
    if (first < 0x2A || first > size - 0x18 || (NtfsLoad16(r, kRcFlags) & 1) == 0 ||
        NtfsLoad32(r, kRcAllocated) != size || inUse > size || inUse < first + 8)
        return false;
    for (uint32_t at = first;;) {
        if (at + 8 > inUse)
            return false;
        const uint32_t type = NtfsLoad32(r, at);
        if (type == 0xFFFFFFFF)
            return true;
        const uint32_t len = NtfsLoad32(r, at + 4);
        // The sum must stay strictly below the bytes in use, as the end marker still has to
        // follow. Lengths that are multiples of 8 and at least 0x18 also guarantee that the walk
        // advances.
        if (len < 0x18 || (len & 7) != 0 || len >= size || at + len >= inUse)
            return false;
        const uint8_t* a = r + at;
        if (a[9] != 0 && uint32_t{NtfsLoad16(a, 0x0A)} + 2u * a[9] > len)
            return false;
        if (a[8] > 1)
            return false;
        if (a[8] == 1) {
            // The lowest VCN may exceed the highest by one, which is how an attribute without
            // clusters looks: lowest 0, highest 0xFFFFFFFFFFFFFFFF, and adding 1 wraps to 0. The
            // sizes must be ordered: valid data within file size within allocation.
            if (len < 0x40 || NtfsLoad64(a, 0x10) > NtfsLoad64(a, 0x18) + 1 ||
                NtfsLoad16(a, 0x20) >= len || NtfsLoad64(a, 0x38) > NtfsLoad64(a, 0x30) ||
                NtfsLoad64(a, 0x30) > NtfsLoad64(a, 0x28))
                return false;
        } else {
            const uint32_t vlen = NtfsLoad32(a, 0x10), voff = NtfsLoad16(a, 0x14);
            if (vlen >= len || uint64_t{voff} + vlen > len)
                return false;
            // Standard information comes in two forms, a short one of exactly 0x30 bytes and a
            // longer one of at least 0x48.
            if (type == 0x10 && vlen != 0x30 && vlen < 0x48)
                return false;
            // A file name has 0x42 fixed bytes followed by its characters, with their count at
            // 0x40. Five characters need 0x42 + 10 = 0x4C bytes.
            if (type == 0x30 && (vlen < 0x42 || 0x42u + 2u * a[voff + 0x40] > vlen))
                return false;
            if (type == 0x90) {
                if (vlen < 0x20)
                    return false;
                const uint8_t* v = a + voff;
                const uint32_t entries = NtfsLoad32(v, 0x10), length = NtfsLoad32(v, 0x14),
                               allocated = NtfsLoad32(v, 0x18);
                // The index header sits 0x10 bytes into the value. Its offsets count from itself,
                // so the used length plus 0x10 has to fit in the value, and the first entry cannot
                // begin inside the header.
                if (length > allocated || uint64_t{length} + 0x10 > vlen || entries < 0x10 ||
                    entries > length)
                    return false;
            }
        }
        at += len;
    }
}

// The attribute that begins exactly at `offset` when walking the record,
// the end marker included; false when the walk passes over it.
bool AttributeBoundary(const uint8_t* r, uint32_t offset, bool* endMarker) {
    const uint32_t inUse = NtfsLoad32(r, kRcInUse);
    for (uint32_t at = NtfsLoad16(r, kRcFirstAttr); at + 8 <= inUse;) {
        const uint32_t type = NtfsLoad32(r, at), len = NtfsLoad32(r, at + 4);
        if (at == offset) {
            *endMarker = type == 0xFFFFFFFF;
            return true;
        }
        if (type == 0xFFFFFFFF || len == 0 || at > offset)
            return false;
        at += len;
    }
    return false;
}

// Index entries from `first` up to `end`: whether `offset` is an entry
// boundary (the last entry's included) reached by walking their lengths.
bool EntryBoundary(const uint8_t* base, uint32_t first, uint32_t end, uint32_t offset) {
    for (uint32_t at = first; at + 0x10 <= end;) {
        if (at == offset)
            return true;
        const uint32_t len = NtfsLoad16(base, at + 8);
        if (len < 0x10 || at + len > end || (NtfsLoad16(base, at + 0x0C) & 2) != 0)
            return false;
        at += len;
    }
    return false;
}

// An index buffer (update sequence removed) of `size` bytes.
bool SoundIndexBuffer(const uint8_t* b, uint32_t size) {
    if (NtfsLoad32(b, 0) != kSigIndx || size < 0x40)
        return false;
    const uint32_t usa = NtfsLoad16(b, 4), count = NtfsLoad16(b, 6);
    if (usa > 0x200 - 2 * (size / 512 + 1) || count == 0 || (count - 1) * 512 != size)
        return false;
    // The index header starts at 0x18 and its three offsets count from there, so each is compared
    // with size - 0x18. The first comparison bounds `entries`, which keeps the later sum from
    // overflowing.
    const uint8_t* ih = b + 0x18;
    const uint32_t entries = NtfsLoad32(ih, 0), length = NtfsLoad32(ih, 4),
                   allocated = NtfsLoad32(ih, 8);
    const bool nodes = (ih[0x0C] & 1) != 0;
    const uint32_t minimum = nodes ? 0x18 : 0x10;
    if (entries > size - 0x18 - minimum || length > allocated || length > size - 0x18 ||
        allocated > size - 0x18 || minimum + entries > length)
        return false;
    for (uint32_t at = 0x18 + entries;;) {
        if (at + minimum > 0x18 + length)
            return false;
        const uint32_t len = NtfsLoad16(b, at + 8);
        const uint32_t flags = NtfsLoad16(b, at + 0x0C);
        // In a buffer whose header says it has child nodes, each entry ends in an 8-byte child
        // VCN, which raises the minimum from 0x10 to 0x18. An entry that disagrees with the header
        // about this makes the buffer unsound.
        if (len < minimum || at + len > 0x18 + length || ((flags & 1) != 0) != nodes)
            return false;
        if ((flags & 2) != 0)
            return true;
        at += len;
    }
}

// Highest VCN of mapping pairs starting at `lowest`; false when they do
// not decode inside `bytes`.
bool HighestVcn(const uint8_t* p, uint32_t bytes, uint64_t lowest, uint64_t* highest) {
    uint64_t next = lowest;
    for (uint32_t at = 0; at < bytes;) {
        const uint8_t head = p[at];
        if (head == 0) {
            *highest = next - 1;
            // An empty list ends here at once with lowest - 1, the form that SoundRecord accepts
            // for an attribute without clusters.
            return true;
        }
        const uint32_t ln = head & 0x0F, on = head >> 4;
        // Offset bytes may number 0, as for a hole, but a run always has a length. The bound keeps
        // both fields inside the buffer.
        if (ln == 0 || ln > 8 || on > 8 || at + 1 + ln + on > bytes)
            return false;
        uint64_t length = 0;
        for (uint32_t i = 0; i < ln; ++i)
            length |= uint64_t{p[at + 1 + i]} << (8 * i);
        if (int64_t(length) <= 0)
            return false;
        next += length;
        at += 1 + ln + on;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Actions

api::Result CNtfsLog::DoAction(const uint8_t* h, uint32_t code, const uint8_t* data,
                               uint32_t length, uint32_t clientLength, uint64_t lsn) {
    api::IBaseLog* log = m_volume->GetLog();
    ReplayState& rs = *m_rs;
    const uint32_t recordOffset = NtfsLoad16(h, LogRecHdr::kRecordOffset);
    const uint32_t attrOffset = NtfsLoad16(h, LogRecHdr::kAttributeOffset);
    const uint32_t block = NtfsLoad16(h, LogRecHdr::kClusterBlockOffset);
    const uint32_t lcns = NtfsLoad16(h, LogRecHdr::kLcnsToFollow);
    const uint32_t target = NtfsLoad16(h, LogRecHdr::kTargetAttribute);
    const uint64_t vcn = NtfsLoad64(h, LogRecHdr::kTargetVcn);
    const uint32_t cs = m_volume->m_ClusterSize;
    const uint32_t cbits = m_volume->m_ClusterBits;
    const unsigned long long tlsn = lsn;
    if (log != nullptr)
        log->Trace(4, 2, "%llx: ro=%x ao=%x len=%x lrl=%x", tlsn, recordOffset, attrOffset, length,
                   clientLength);
    // Refuses one operation and lets the replay go on. WriteReplay later turns m_NeedsCheck into a
    // mark on the volume, so the refusal is not lost.
    auto fail = [&](const char* what) -> api::Result {
        if (log != nullptr)
            log->Trace(2, 0, "%llx: %s '%s' not applied: %s", tlsn, lsn != 0 ? "redo" : "undo",
                       OperationName(code) != nullptr ? OperationName(code) : "?", what);
        m_NeedsCheck = true;
        return 0;
    };
    if (!RecordOperation(code) && code != 8 && !IndexBufferOperation(code) && code != 21 &&
        code != 22) {
        if (log != nullptr)
            log->Trace(4, 2, "Unknown operation %x, Redo %x, Undo %x", code,
                       unsigned(NtfsLoad16(h, LogRecHdr::kRedoOperation)),
                       unsigned(NtfsLoad16(h, LogRecHdr::kUndoOperation)));
        return 0;
    }
    // The data lies inside the client data (CheckLogRecord), the clusters
    // inside the volume.
    if (lcns == 0 || !m_rs->oat.IsAllocated(target))
        return fail("no cluster or no open attribute");
    // Bytes covered by the record's cluster list; offsets taken from the log are compared with it.
    // It is 64 bits wide because count times cluster size can pass 4 GiB.
    const uint64_t span = uint64_t{lcns} << cbits;
    for (uint32_t i = 0; i < lcns; ++i) {
        const uint64_t lcn = NtfsLoad64(h, LogRecHdr::kLcnsForPage + 8 * i);
        // Cluster 0 is the value of a cleared slot, and numbers at or past the total lie outside
        // the volume. One such cluster turns down the whole operation.
        if (lcn == 0 || lcn >= m_volume->m_TotalClusters)
            return fail("cluster outside the volume");
    }
    const uint8_t* oa = rs.oat.At(target);
    const uint32_t attrType = NtfsLoad32(oa, kOaType);
    const uint64_t fileRef = NtfsLoad64(oa, kOaFile);
    // $MFT's records go where $MFT's runs put them, nowhere else.
    if (uint32_t(fileRef) == 0 && attrType == 0x80 && m_volume->m_MftData.runs != nullptr) {
        for (uint32_t i = 0; i < lcns; ++i) {
            uint32_t lcn = 0, n = 0;
            // LookupEntry takes a 32-bit VCN, so a larger one is refused before the cast could
            // shorten it. Here an unmapped cluster is a mismatch too, unlike in the branch below.
            if (vcn + i > 0xFFFFFFFFull ||
                !m_volume->m_MftData.runs->LookupEntry(uint32_t(vcn + i), &lcn, &n) ||
                lcn != NtfsLoad64(h, LogRecHdr::kLcnsForPage + 8 * i))
                return fail("cluster is not $MFT's");
        }
    } else {
        // Where the attribute's own runs map a target cluster elsewhere the
        // log contradicts the disk and is not followed; a cluster they do
        // not map may be one the log itself allocated.
        const uint32_t number = uint32_t(fileRef);
        CAutoFileMFTRecord rec(m_volume->CreateFileMFTRecord(number));
        CFileMFTRecord* file = rec.Get();
        CAttribute* attr = nullptr;
        auto name = rs.names.find(target);
        // The comparison needs the attribute's run list, so each step must succeed in turn. A
        // resident attribute, or one that cannot be loaded, has no runs to contradict the log, and
        // the clusters the log names are then used.
        if (file != nullptr && (file->Image() != nullptr || file->Init(number) == 0) &&
            file->LoadAttributeEx(&attr, attrType,
                                  name == rs.names.end() ? nullptr : name->second.data(),
                                  name == rs.names.end() ? 0 : uint32_t(name->second.size()),
                                  nullptr, false, 0, 0) == 0 &&
            attr != nullptr && !attr->IsResident() && attr->LoadAllRuns() == 0 &&
            attr->Runs() != nullptr) {
            for (uint32_t i = 0; i < lcns; ++i) {
                uint32_t lcn = 0, n = 0;
                if (vcn + i <= 0xFFFFFFFFull &&
                    attr->Runs()->LookupEntry(uint32_t(vcn + i), &lcn, &n) &&
                    lcn != RunList::kHole && lcn != NtfsLoad64(h, LogRecHdr::kLcnsForPage + 8 * i))
                    return fail("cluster is not the attribute's");
            }
        }
    }
    // The page copy of bytes [start, start + size) from the first target
    // cluster; null (with the reason) when it does not fit.
    const char* why = nullptr;
    // Actions on the same page share one copy, so each sees the edits before it, in redo as well
    // as in undo. `build` makes a zeroed copy without reading.
    auto page = [&](ReplayPage::Kind kind, uint32_t start, uint32_t size,
                    bool build) -> ReplayPage* {
        if (size == 0 || uint64_t{start} + size > span) {
            why = "page beyond the clusters of the record";
            return nullptr;
        }
        std::vector<std::pair<uint64_t, uint32_t>> pieces;
        for (uint32_t rel = start; rel < start + size;) {
            const uint32_t j = rel >> cbits;
            const uint32_t within = rel & (cs - 1);
            const uint32_t take = std::min(cs - within, start + size - rel);
            const uint64_t at = NtfsLoad64(h, LogRecHdr::kLcnsForPage + 8 * j) * cs + within;
            // Joins neighbours into one range. For a 1024-byte record on 512-byte clusters,
            // clusters 100 and 101 give one range of 1024 bytes at 51200; clusters 100 and 200
            // give two of 512, at 51200 and 102400.
            if (!pieces.empty() && pieces.back().first + pieces.back().second == at)
                pieces.back().second += take;
            else
                pieces.emplace_back(at, take);
            rel += take;
        }
        auto it = rs.pages.find(pieces.front().first);
        if (it != rs.pages.end()) {
            // Two records that see the same place as different kinds, sizes or ranges cannot share
            // a copy, and two copies would overwrite each other when written out. The later one is
            // refused.
            if (it->second.kind != kind || it->second.bytes.size() != size ||
                it->second.pieces != pieces) {
                why = "page seen before with another shape";
                return nullptr;
            }
            return &it->second;
        }
        ReplayPage p;
        p.kind = kind;
        p.pieces = pieces;
        p.bytes.assign(size, 0);
        if (!build) {
            uint32_t done = 0;
            for (const auto& piece : pieces) {
                const api::Result r = m_volume->ReadWriteBytes(piece.first, piece.second,
                                                               p.bytes.data() + done, RW_READ);
                if (r != 0) {
                    why = "read error";
                    return nullptr;
                }
                done += piece.second;
            }
            p.loaded = true;
            // A page never written, or one marked bad or as a hole, has no update sequence to
            // remove. The flag then stays clear and most operations on the page are refused.
            if (kind != ReplayPage::kRaw && NtfsLoad32(p.bytes.data(), 0) != 0xFFFFFFFF &&
                NtfsLoad32(p.bytes.data(), 0) != kSigBaad &&
                NtfsLoad32(p.bytes.data(), 0) != kSigHole)
                p.fixups = CFileSystemNtfs::CorrectFixups(p.bytes.data(), size, false) == 1;
            // An undo of an earlier replay stamped the page past the log.
            p.undoneBefore = kind != ReplayPage::kRaw && p.fixups &&
                             NtfsLoad64(p.bytes.data(), kRcLsn) > m_CurrentLsn;
        } else {
            // The contents will come from the log, which holds them without update sequence
            // numbers in the sector ends.
            p.fixups = true;
        }
        if (kind == ReplayPage::kRecord && uint32_t(fileRef) == 0 && attrType == 0x80) {
            // The record's byte position in $MFT, divided by the record size. VCN 0 with 4 KiB
            // clusters and block 6 is 3072, which for 1 KiB records is number 3. The first four
            // records get a mirror slot.
            const uint64_t number = ((vcn << cbits) + 512ull * block) >> m_volume->m_RecordBits;
            if (number < 4)
                p.mirror = uint32_t(number) + 1;
        }
        return &rs.pages.emplace(pieces.front().first, std::move(p)).first->second;
    };
    // The LSN check of the redo pass, for records and index buffers.
    auto stale = [&](ReplayPage* p) {
        const uint8_t* b = p->bytes.data();
        if (lsn == 0)
            return p->undoneBefore;
        if (NtfsLoad32(b, 0) == kSigHole) {
            if (log != nullptr)
                log->Trace(4, 2, "Skipping hole page %llx", tlsn);
            return true;
        }
        if (p->undoneBefore || NtfsLoad64(b, kRcLsn) >= lsn) {
            if (log != nullptr)
                log->Trace(4, 2, "Skipping Page with Lsn: %llx >= %llx",
                           static_cast<unsigned long long>(NtfsLoad64(b, kRcLsn)), tlsn);
            return true;
        }
        return false;
    };
    // Redo stamps the page with the record's LSN, so records not newer than it are skipped from
    // then on. Undo leaves the LSN alone here and only sets a flag, as WriteReplay gives those
    // pages their final stamp.
    auto changed = [&](ReplayPage* p) {
        p->dirty = true;
        if (lsn != 0)
            NtfsStore64(p->bytes.data(), kRcLsn, lsn);
        else
            p->undone = true;
        ++m_Actions;
        return api::Result(0);
    };

    if (RecordOperation(code)) {
        const uint32_t size = m_volume->m_RecordSize;
        ReplayPage* p = page(ReplayPage::kRecord, 512 * block, size, false);
        // Code 2 can lay down a whole record, so a place that cannot be read is no obstacle: the
        // copy starts as zeros. For the other codes a read error ends the replay.
        if (p == nullptr && code == 2)
            p = page(ReplayPage::kRecord, 512 * block, size, true);
        if (p == nullptr)
            return why != nullptr && std::strcmp(why, "read error") == 0
                       ? NTFS_FAIL(log, api::kErrRead)
                       : fail(why);
        uint8_t* r = p->bytes.data();
        if (code == 2) {
            if (uint64_t{recordOffset} + length > size)
                return fail("initialised bytes beyond the record");
            // The LSN counts only if the page was readable as a record; in leftover bytes of
            // another kind the same offset means nothing.
            if (lsn != 0 && p->fixups && NtfsLoad32(r, 0) == kSigFile &&
                NtfsLoad64(r, kRcLsn) >= lsn)
                return 0;
            if (p->undoneBefore)
                return 0;
            // What the log lays down must be a record: a log that would
            // put anything else in $MFT is not followed.
            std::vector<uint8_t> image(r, r + size);
            if (!p->fixups)
                std::memset(image.data(), 0, size);
            std::memcpy(image.data() + recordOffset, data, length);
            if (!SoundRecord(image.data(), size))
                return fail("initialised record is not a sound record");
            std::memcpy(r, image.data(), size);
            p->fixups = true;
            if (log != nullptr)
                log->Trace(4, 2, "%llx: InitializeFileRecordSegment r=%x,[%x %x)", tlsn,
                           unsigned(((vcn << cbits) + 512ull * block) >> m_volume->m_RecordBits),
                           recordOffset, recordOffset + length);
            return changed(p);
        }
        // Frees a record: the in-use bit is cleared and the sequence number goes up, so references
        // with the old number no longer match. It stands before the soundness test and accepts a
        // record marked bad, as the record's contents no longer matter.
        if (code == 3) {
            if (p->undoneBefore)
                return 0;
            if (!p->fixups && NtfsLoad32(r, 0) != kSigBaad)
                return fail("record header unreadable");
            if (lsn != 0 && NtfsLoad64(r, kRcLsn) >= lsn)
                return 0;
            NtfsStore16(r, kRcFlags, uint16_t(NtfsLoad16(r, kRcFlags) & ~1u));
            NtfsStore16(r, kRcSequence, uint16_t(NtfsLoad16(r, kRcSequence) + 1));
            return changed(p);
        }
        if (NtfsLoad32(r, 0) == kSigBaad)
            return fail("record marked bad");
        if (stale(p))
            return 0;
        // From here on the branches follow offsets found in the record, so it is checked again for
        // each operation, which also catches an unsound result of the one before.
        if (!p->fixups || !SoundRecord(r, size))
            return fail("Invalid file record");
        if (NtfsLoad64(r, kRcBase) != 0 && log != nullptr)
            log->Trace(4, 2, "child record r=%x, base r=%x",
                       unsigned(((vcn << cbits) + 512ull * block) >> m_volume->m_RecordBits),
                       unsigned(uint32_t(NtfsLoad64(r, kRcBase))));
        const uint32_t inUse = NtfsLoad32(r, kRcInUse);
        const uint32_t room = size - inUse;
        // Handled before the boundary test, because bytes behind the end marker belong to no
        // attribute and that test would refuse them.
        if (code == 37) {
            if (uint64_t{recordOffset} + length > size)
                return fail("zeroed bytes beyond the record");
            std::memset(r + recordOffset, 0, length);
            return changed(p);
        }
        bool endMarker = false;
        if (!AttributeBoundary(r, recordOffset, &endMarker))
            return fail("record offset is not an attribute boundary");
        uint8_t* a = r + recordOffset;
        // The end marker has no length. With 0 here an insertion is still possible at that place,
        // while other operations are turned away below.
        const uint32_t alen = endMarker ? 0 : NtfsLoad32(a, 4);
        // Moves the bytes from `from` to the end of the bytes in use by
        // `delta`, and the bytes in use with them.
        auto shift = [&](uint32_t from, int64_t delta) {
            std::memmove(r + int64_t{from} + delta, r + from, inUse - from);
            if (delta < 0)
                std::memset(r + inUse + delta, 0, size_t(-delta));
            NtfsStore32(r, kRcInUse, uint32_t(int64_t{inUse} + delta));
        };
        if (code == 4) {
            if (uint64_t{recordOffset} + length > size)
                return fail("record end beyond the record");
            std::memcpy(r + recordOffset, data, length);
            // The data replaces everything from the offset on, so its end becomes the end of the
            // bytes in use, rounded up: 0x1A4 is stored as 0x1A8.
            NtfsStore32(r, kRcInUse, Up8(recordOffset + length));
            return changed(p);
        }
        if (code == 5) {
            if (length < 0x18)
                return fail("attribute shorter than its header");
            // The attribute's own length decides how much is inserted; the data may be longer but
            // not shorter. Keeping it a multiple of 8 preserves the alignment that SoundRecord
            // demands.
            const uint32_t nlen = NtfsLoad32(data, 4);
            if (nlen < 0x18 || (nlen & 7) != 0 || nlen > length || nlen > room)
                return fail("attribute does not fit");
            shift(recordOffset, nlen);
            std::memcpy(a, data, nlen);
            const uint16_t instance = NtfsLoad16(a, 0x0E);
            // The next instance number has to stay above those in use. Restoring instance 7 while
            // the record says 5 raises it to 8; a lower instance changes nothing.
            if (NtfsLoad16(r, kRcNextInstance) <= instance)
                NtfsStore16(r, kRcNextInstance, uint16_t(instance + 1));
            // A resident attribute with the indexed flag is a name that a directory points to, so
            // the link count follows it. Code 6 takes the same step back.
            if (a[8] == 0 && (a[0x16] & 1) != 0)
                NtfsStore16(r, kRcLinks, uint16_t(NtfsLoad16(r, kRcLinks) + 1));
            return changed(p);
        }
        if (endMarker)
            return fail("operation on the end marker");
        const bool resident = a[8] == 0;
        if (code == 6) {
            // Read before the shift, which moves the following attribute over this one.
            const bool indexed = resident && (a[0x16] & 1) != 0;
            shift(recordOffset + alen, -int64_t{alen});
            if (indexed && NtfsLoad16(r, kRcLinks) != 0)
                NtfsStore16(r, kRcLinks, uint16_t(NtfsLoad16(r, kRcLinks) - 1));
            return changed(p);
        }
        if (code == 7) {
            if (!resident)
                return fail("resident update of a non-resident attribute");
            // Taken from the lengths in the record and not from `length`, which Redo may have cut.
            // Equal lengths mean an overwrite in place; otherwise the value ends where the new
            // data ends and the attribute is resized.
            const bool sameSize =
                NtfsLoad16(h, LogRecHdr::kRedoLength) == NtfsLoad16(h, LogRecHdr::kUndoLength);
            if (sameSize) {
                if (uint64_t{attrOffset} + length > alen)
                    return fail("value beyond its attribute");
                std::memcpy(a + attrOffset, data, length);
                return changed(p);
            }
            const uint32_t voff = NtfsLoad16(a, 0x14);
            const uint32_t end = attrOffset + length;
            if (voff < 0x18 || attrOffset < voff || end < voff)
                return fail("value change before the value");
            // With the value at 0x18, new data at 0x20 and 5 bytes of it, the end is 0x25, the
            // attribute becomes 0x28 long, the value length is 0x0D and 3 bytes are zeroed behind
            // it.
            const uint32_t nlen = Up8(end);
            if (nlen > alen && nlen - alen > room)
                return fail("value grows past its record");
            // What follows is moved before the new data is copied, or a growing value would
            // overwrite the next attribute.
            if (nlen != alen)
                shift(recordOffset + alen, int64_t{nlen} - alen);
            NtfsStore32(a, 4, nlen);
            NtfsStore32(a, 0x10, end - voff);
            std::memcpy(a + attrOffset, data, length);
            if (nlen > end)
                std::memset(a + end, 0, nlen - end);
            return changed(p);
        }
        if (code == 9 || code == 11) {
            if (resident)
                return fail("mapping change of a resident attribute");
            if (code == 11) {
                if (length < 0x18)
                    return fail("sizes too short");
                // The order differs between data and attribute: the data gives allocated size,
                // valid size, file size, while the attribute holds them at 0x28, 0x38 and 0x30.
                NtfsStore64(a, 0x28, NtfsLoad64(data, 0x00));
                NtfsStore64(a, 0x38, NtfsLoad64(data, 0x08));
                NtfsStore64(a, 0x30, NtfsLoad64(data, 0x10));
                if (length >= 0x20 && NtfsLoad16(a, 0x20) >= 0x48)
                    NtfsStore64(a, 0x40, NtfsLoad64(data, 0x18));
                if (log != nullptr)
                    log->Trace(
                        4, 2, "%llx: SetNewAttributeSizes r=%x,a=%x:%s", tlsn,
                        unsigned(((vcn << cbits) + 512ull * block) >> m_volume->m_RecordBits),
                        NtfsLoad32(a, 0), "");
                return changed(p);
            }
            const uint32_t pairs = NtfsLoad16(a, 0x20);
            if (attrOffset < pairs || attrOffset > alen)
                return fail("mapping pairs offset out of the attribute");
            const uint32_t nlen = Up8(attrOffset + length);
            if (nlen > alen && nlen - alen > room)
                return fail("mapping pairs grow past the record");
            // Joins the old pairs before the offset with the new ones and pads with zeros. With
            // pairs at 0x40, an offset of 0x44 and 5 bytes, the attribute becomes 0x50 long and
            // the list 0x10 bytes, of which 7 are padding. It is decoded before the record is
            // touched.
            std::vector<uint8_t> merged(a + pairs, a + attrOffset);
            merged.insert(merged.end(), data, data + length);
            merged.resize(nlen - pairs, 0);
            uint64_t highest = 0;
            if (!HighestVcn(merged.data(), uint32_t(merged.size()), NtfsLoad64(a, 0x10), &highest))
                return fail("mapping pairs do not decode");
            if (nlen != alen)
                shift(recordOffset + alen, int64_t{nlen} - alen);
            NtfsStore32(a, 4, nlen);
            std::memcpy(a + pairs, merged.data(), merged.size());
            // The highest VCN is worked out from the merged runs, since the log's data holds only
            // the pairs and the field has to agree with them.
            NtfsStore64(a, 0x18, highest);
            return changed(p);
        }
        // Index root operations.
        if (NtfsLoad32(a, 0) != 0x90 || !resident)
            return fail("not an index root");
        const uint32_t voff = NtfsLoad16(a, 0x14);
        uint8_t* ih = a + voff + 0x10;
        // Entry offsets from the log count from the start of the attribute, so the header's own
        // offset is moved by the value offset and the 0x10 bytes before the index header. The end
        // is also held within the attribute.
        const uint32_t first = voff + 0x10 + NtfsLoad32(ih, 0);
        const uint32_t ilen = NtfsLoad32(ih, 4);
        const uint32_t iend = std::min(voff + 0x10 + ilen, alen);
        if (!EntryBoundary(a, first, iend, attrOffset))
            return fail("attribute offset is not an index entry boundary");
        uint8_t* e = a + attrOffset;
        const uint32_t elen = NtfsLoad16(e, 8);
        if (code == 12) {
            if (length < 0x10)
                return fail("index entry too short");
            const uint32_t nlen = NtfsLoad16(data, 8);
            if (nlen < 0x10 || (nlen & 7) != 0 || nlen > length || nlen > room)
                return fail("index entry does not fit");
            // The root lives inside the attribute, so a new entry makes the record longer. Four
            // lengths grow by the same amount: attribute, value, used index bytes and allocated
            // index bytes. Leaving one behind would make SoundRecord refuse the record or hide
            // entries from a walk.
            shift(recordOffset + attrOffset, nlen);
            std::memcpy(e, data, nlen);
            NtfsStore32(a, 4, alen + nlen);
            NtfsStore32(a, 0x10, NtfsLoad32(a, 0x10) + nlen);
            NtfsStore32(ih, 4, ilen + nlen);
            NtfsStore32(ih, 8, NtfsLoad32(ih, 8) + nlen);
            return changed(p);
        }
        if (code == 13) {
            // The last entry ends the list and must stay, or a walk would run on past the index.
            // Insertions go before it, which is why code 12 has no such test.
            if (elen < 0x10 || attrOffset + elen > iend || (NtfsLoad16(e, 0x0C) & 2) != 0)
                return fail("index entry to delete out of the index");
            shift(recordOffset + attrOffset + elen, -int64_t{elen});
            NtfsStore32(a, 4, alen - elen);
            NtfsStore32(a, 0x10, NtfsLoad32(a, 0x10) - elen);
            NtfsStore32(ih, 4, ilen - elen);
            NtfsStore32(ih, 8, NtfsLoad32(ih, 8) - elen);
            return changed(p);
        }
        if (elen < 0x18 || attrOffset + elen > iend)
            return fail("index entry out of the index");
        if (code == 17) {
            if (length < 8 || (NtfsLoad16(e, 0x0C) & 1) == 0)
                return fail("child VCN of an entry without one");
            // The child VCN takes the last 8 bytes of an entry that has one: in an entry of 0x70
            // bytes it is at 0x68.
            NtfsStore64(e, elen - 8, NtfsLoad64(data, 0));
            return changed(p);
        }
        if (code == 19) {
            if (length < 0x38 || NtfsLoad16(e, 0x0A) < 0x40 || 0x10u + 0x40u > elen)
                return fail("file name update beyond the entry");
            // The entry's key is a file name beginning at 0x10. Its first 8 bytes, the parent
            // reference, stay, and the 0x38 after them, times, sizes and flags, are replaced. The
            // name from 0x40 on is untouched, so the entry keeps its place in the order.
            std::memcpy(e + 0x10 + 0x08, data, 0x38);
            return changed(p);
        }
        // 33: the entry's data area holds the copy.
        const uint32_t doff = NtfsLoad16(e, 0), dlen = NtfsLoad16(e, 2);
        if (length > dlen || doff + length > elen)
            return fail("record data beyond the entry");
        std::memcpy(e + doff, data, length);
        return changed(p);
    }

    // Attribute data: index buffers, bitmaps and other non-resident values.
    if (IndexBufferOperation(code) || (code == 8 && attrType == 0xA0)) {
        // The size comes from the attribute's open entry, as indexes on one volume may differ; 0
        // there falls back to the volume's size. It must be whole sectors, because the update
        // sequence works per sector.
        uint32_t size = NtfsLoad32(oa, kOaIndexBuffer);
        if (size == 0)
            size = m_volume->m_IndexSize;
        if (size < 512 || size > 0x10000 || (size & 511) != 0)
            return fail("index buffer size");
        // For entry operations the record offset helps to locate the buffer, while for code 8 it
        // is a position inside the buffer. Adding it in both places would shift the write.
        const uint32_t start = 512 * block + (code == 8 ? 0 : recordOffset);
        ReplayPage* p = page(ReplayPage::kIndex, start, size, false);
        if (p == nullptr)
            return why != nullptr && std::strcmp(why, "read error") == 0
                       ? NTFS_FAIL(log, api::kErrRead)
                       : fail(why);
        uint8_t* b = p->bytes.data();
        if (code == 8) {
            if (uint64_t{recordOffset} + length > size)
                return fail("value beyond the index buffer");
            if (p->undoneBefore)
                return 0;
            // Takes the bytes as they are and does not go through `changed`, so the page's LSN is
            // stored only if the data covers it.
            std::memcpy(b + recordOffset, data, length);
            p->fixups = true;
            p->dirty = true;
            if (lsn == 0)
                p->undone = true;
            ++m_Actions;
            return 0;
        }
        if (NtfsLoad32(b, 0) == kSigBaad)
            return fail("index buffer marked bad");
        if (stale(p))
            return 0;
        // Same rule as for records: offsets inside the buffer are followed only after the whole
        // chain of entries has been walked.
        if (!p->fixups || !SoundIndexBuffer(b, size))
            return fail("Invalid index buffer");
        uint8_t* ih = b + 0x18;
        const uint32_t first = 0x18 + NtfsLoad32(ih, 0);
        const uint32_t ilen = NtfsLoad32(ih, 4), iall = NtfsLoad32(ih, 8);
        const uint32_t iend = 0x18 + ilen;
        if (!EntryBoundary(b, first, iend, attrOffset))
            return fail("attribute offset is not an index entry boundary");
        uint8_t* e = b + attrOffset;
        const uint32_t elen = NtfsLoad16(e, 8);
        if (code == 14) {
            if (length < 0x10)
                return fail("index entry too short");
            const uint32_t nlen = NtfsLoad16(data, 8);
            // Unlike the root, a buffer has a fixed allocation, so a new entry must fit between
            // the used and the allocated length. Only the used length changes, and the page keeps
            // its size.
            if (nlen < 0x10 || (nlen & 7) != 0 || nlen > length || ilen + nlen > iall)
                return fail("index entry does not fit");
            std::memmove(e + nlen, e, iend - attrOffset);
            std::memcpy(e, data, nlen);
            NtfsStore32(ih, 4, ilen + nlen);
            return changed(p);
        }
        if (code == 15) {
            if (elen < 0x10 || attrOffset + elen > iend || (NtfsLoad16(e, 0x0C) & 2) != 0)
                return fail("index entry to delete out of the index");
            std::memmove(e, e + elen, iend - attrOffset - elen);
            // After the entries close up, the last `elen` bytes are a stale duplicate of the tail
            // and are cleared.
            std::memset(b + iend - elen, 0, elen);
            NtfsStore32(ih, 4, ilen - elen);
            return changed(p);
        }
        if (code == 16) {
            // The write may reach the end of the allocation but no further, and must leave room
            // for at least one 0x10-byte entry.
            if (uint64_t{attrOffset} + length > uint64_t{iall} + 0x18 ||
                uint64_t{attrOffset} + length > size || attrOffset + length < 0x18 + 0x10)
                return fail("index end beyond the buffer");
            std::memcpy(e, data, length);
            // The used length counts from the index header at 0x18. Writing 0x10 bytes at 0x90
            // gives 0x88, however much the buffer held before.
            NtfsStore32(ih, 4, attrOffset + length - 0x18);
            return changed(p);
        }
        if (elen < 0x18 || attrOffset + elen > iend)
            return fail("index entry out of the index");
        if (code == 18) {
            if (length < 8 || (NtfsLoad16(e, 0x0C) & 1) == 0)
                return fail("child VCN of an entry without one");
            NtfsStore64(e, elen - 8, NtfsLoad64(data, 0));
            return changed(p);
        }
        if (code == 20) {
            if (length < 0x38 || NtfsLoad16(e, 0x0A) < 0x40 || 0x10u + 0x40u > elen)
                return fail("file name update beyond the entry");
            std::memcpy(e + 0x10 + 0x08, data, 0x38);
            return changed(p);
        }
        const uint32_t doff = NtfsLoad16(e, 0), dlen = NtfsLoad16(e, 2);
        if (length > dlen || doff + length > elen)
            return fail("record data beyond the entry");
        std::memcpy(e + doff, data, length);
        return changed(p);
    }

    // Plain data, one page copy per cluster.
    auto byteAt = [&](uint64_t rel) -> uint8_t* {
        const uint32_t j = uint32_t(rel >> cbits);
        ReplayPage* p = page(ReplayPage::kRaw, j << cbits, cs, false);
        if (p == nullptr)
            return nullptr;
        p->dirty = true;
        return p->bytes.data() + (rel & (cs - 1));
    };
    const uint64_t base = 512ull * block + recordOffset;
    if (code == 8) {
        if (base + length > span)
            return fail("value beyond the clusters of the record");
        // Goes byte by byte because the clusters can lie apart. With 4096-byte clusters, 10 bytes
        // from offset 4090 put 6 into the first copy and 4 into the second.
        for (uint32_t i = 0; i < length; ++i) {
            uint8_t* b = byteAt(base + i);
            if (b == nullptr)
                return std::strcmp(why, "read error") == 0 ? NTFS_FAIL(log, api::kErrRead)
                                                           : fail(why);
            *b = data[i];
        }
        ++m_Actions;
        return 0;
    }
    // 21, 22: bits of the bytes from the record offset.
    if (length < 8)
        return fail("bit range too short");
    const uint32_t firstBit = NtfsLoad32(data, 0), count = NtfsLoad32(data, 4);
    // Rounds up to whole bytes: 6 bits from bit 13 reach bit 18, and (13 + 6 + 7) / 8 = 3 bytes.
    // The sum is made in 64 bits, as both numbers come from the log.
    if (base + (uint64_t{firstBit} + count + 7) / 8 > span)
        return fail("bits beyond the clusters of the record");
    if (log != nullptr)
        log->Trace(4, 2, "%llx: %s r=%x,a=%x:%s [%x %x)", tlsn,
                   code == 21 ? "SetBitsInNonresidentBitMap" : "ClearBitsInNonresidentBitMap",
                   unsigned(uint32_t(fileRef)), attrType, "", firstBit, firstBit + count);
    for (uint64_t bit = firstBit; bit < uint64_t{firstBit} + count; ++bit) {
        // Bits count from the lowest of each byte, so bit 13 is in byte 1 with mask 0x20.
        uint8_t* b = byteAt(base + bit / 8);
        if (b == nullptr)
            return std::strcmp(why, "read error") == 0 ? NTFS_FAIL(log, api::kErrRead) : fail(why);
        const uint8_t mask = uint8_t(1u << (bit & 7));
        *b = code == 21 ? uint8_t(*b | mask) : uint8_t(*b & ~mask);
    }
    ++m_Actions;
    return 0;
}

// ---------------------------------------------------------------------------
// Redo, undo and the write of their pages

namespace {

// Codes with nothing to do on a page in either pass. Those among them that change the tables have
// had their effect in Analyze.
bool SkippedCode(uint32_t code) {
    return code == 0 || code == 1 || code == 10 || (code >= 23 && code <= 32);
}

}  // namespace

// Reads the log forward from redoLsn and repeats each change that may not have reached the disk,
// whether its transaction committed or not; Undo then takes back the unfinished ones on the same
// page copies. It needs the tables as Analyze left them at the end of the log.
api::Result CNtfsLog::Redo() {
    api::IBaseLog* log = m_volume->GetLog();
    ReplayState& rs = *m_rs;
    if (!rs.dpt.AnyAllocated() || rs.redoLsn == 0)
        return 0;
    const uint32_t cs = m_volume->m_ClusterSize;
    LCB rec;
    api::Result r = ReadLogRecord(rs.redoLsn, kForward, &rec);
    if (r != 0)
        return r;
    for (;;) {
        if (rec.hdr.recordType == 1) {
            if (!CheckLogRecord(rec.data, rec.hdr.clientDataLength, rec.hdr.transactionId,
                                rs.entrySize)) {
                FreeLogRecord(&rec);
                return NTFS_FAIL(log, api::kErrInconsistent);
            }
            const uint8_t* h = rec.data;
            const uint32_t redo = NtfsLoad16(h, LogRecHdr::kRedoOperation);
            const uint32_t lcns = NtfsLoad16(h, LogRecHdr::kLcnsToFollow);
            const uint32_t target = NtfsLoad16(h, LogRecHdr::kTargetAttribute);
            const uint64_t vcn = NtfsLoad64(h, LogRecHdr::kTargetVcn);
            const unsigned long long tlsn = rec.hdr.thisLsn;
            const char* name = OperationName(redo) != nullptr ? OperationName(redo) : "?";
            uint32_t entry = 0;
            if (lcns != 0) {
                for (uint32_t at = kTableHeader; at < rs.dpt.End(); at += rs.dpt.EntrySize()) {
                    const uint8_t* e = rs.dpt.At(at);
                    if (rs.dpt.IsAllocated(at) && NtfsLoad32(e, kDpTarget) == target &&
                        vcn >= NtfsLoad64(e, kDpVcn) &&
                        vcn < NtfsLoad64(e, kDpVcn) + NtfsLoad32(e, kDpLcns)) {
                        entry = at;
                        break;
                    }
                }
            }
            bool apply = true;
            // The tests run from cheap to specific. No clusters means no page; no dirty entry
            // means the page was written; an LSN below the entry's oldest means this change was
            // already on disk. An update of a dirty page whose attribute is not open contradicts
            // the tables and ends the replay.
            if (lcns == 0) {
                if (log != nullptr)
                    log->Trace(4, 2, "%llx: Skipping (no update) '%s'", tlsn, name);
                apply = false;
            } else if (entry == 0) {
                if (log != nullptr)
                    log->Trace(4, 2, "%llx: Skipping (not dirty) r=%x '%s'", tlsn, target, name);
                apply = false;
            } else if (rec.hdr.thisLsn < NtfsLoad64(rs.dpt.At(entry), kDpOldest)) {
                if (log != nullptr)
                    log->Trace(
                        4, 2, "%llx: Skipping r=%x '%s' < %llx", tlsn, target, name,
                        static_cast<unsigned long long>(NtfsLoad64(rs.dpt.At(entry), kDpOldest)));
                apply = false;
            } else if (!rs.oat.IsAllocated(target)) {
                FreeLogRecord(&rec);
                if (log != nullptr)
                    log->Trace(2, 0, "TargetAttribute %x, %zx %x", target, size_t{kTableHeader},
                               rs.entrySize);
                return NTFS_FAIL(log, api::kErrInconsistent);
            }
            uint32_t length = NtfsLoad16(h, LogRecHdr::kRedoLength);
            if (apply) {
                const uint8_t* e = rs.dpt.At(entry);
                const uint64_t first = NtfsLoad64(e, kDpVcn);
                // Slot 0 here was cleared by code 10 in Analyze, or never filled: the first
                // cluster is gone, and with it the start of the change.
                if (NtfsLoad64(e, uint32_t(kDpLcn + 8 * (vcn - first))) == 0) {
                    if (log != nullptr)
                        log->Trace(4, 2, "%llx: Cluster %x removed from page entry. r=%x,a=%x:%s",
                                   tlsn, unsigned(vcn), target, 0u, "");
                    apply = false;
                } else {
                    // Clusters deleted from the page at the record's end cut its data.
                    const uint64_t from = uint64_t{NtfsLoad16(h, LogRecHdr::kRecordOffset)} +
                                          NtfsLoad16(h, LogRecHdr::kAttributeOffset) +
                                          512ull * NtfsLoad16(h, LogRecHdr::kClusterBlockOffset);
                    // Goes back from the last cluster to the first one still present. With two
                    // 4096-byte clusters, data starting at 3584 with length 1000 and the second
                    // cluster deleted, the length becomes 4096 - 3584 = 512. Cluster 0 of the
                    // record was tested above.
                    for (uint32_t i = lcns; i-- > 1;) {
                        const uint64_t slot = vcn + i - first;
                        if (slot < NtfsLoad32(e, kDpLcns) &&
                            NtfsLoad64(e, uint32_t(kDpLcn + 8 * slot)) != 0)
                            break;
                        const uint64_t cut = uint64_t{i} * cs;
                        length = cut > from ? uint32_t(std::min<uint64_t>(length, cut - from)) : 0;
                    }
                    // A change cut down to nothing is dropped, but a record that had no data to
                    // begin with is still applied, since some codes, such as deletions, need none.
                    if (length == 0 && NtfsLoad16(h, LogRecHdr::kRedoLength) != 0)
                        apply = false;
                }
            }
            if (apply && SkippedCode(redo)) {
                if (log != nullptr)
                    log->Trace(4, 2, "%llx: Skip '%s'", tlsn, name);
                apply = false;
            }
            if (apply) {
                r = DoAction(h, redo, h + NtfsLoad16(h, LogRecHdr::kRedoOffset), length,
                             rec.hdr.clientDataLength, rec.hdr.thisLsn);
                if (r != 0) {
                    FreeLogRecord(&rec);
                    return r;
                }
            }
        }
        uint64_t next = 0;
        r = ReadNextLogRecord(&rec, &next);
        if (r != 0 || next == 0) {
            FreeLogRecord(&rec);
            if (r != 0)
                return r;
            break;
        }
    }
    return 0;
}

// Rolls back the transactions still in state 1, one after the other. It must follow Redo, because
// it reverses changes that may exist only in the page copies. It does not look at the dirty pages:
// a change already on disk has to be undone as well.
api::Result CNtfsLog::Undo() {
    api::IBaseLog* log = m_volume->GetLog();
    ReplayState& rs = *m_rs;
    for (uint32_t at = kTableHeader; at < rs.tt.End(); at += rs.tt.EntrySize()) {
        if (!rs.tt.IsAllocated(at))
            continue;
        uint64_t next = NtfsLoad64(rs.tt.At(at), kTrUndoNext);
        // States 2 and 3 were set by codes 25 and 26 and are not rolled back; without an undo link
        // there is nothing to reverse. The entry is simply released.
        if (rs.tt.At(at)[kTrState] != 1 || next == 0) {
            rs.tt.Free(at);
            continue;
        }
        if (log != nullptr)
            log->Trace(4, 2, "Abort transaction %x", at);
        // The chain runs back through the log, each link strictly older
        // (the walk fails otherwise); it ends at a link the log no longer
        // needs.
        LCB rec;
        api::Result r = ReadLogRecord(next, kUndoChain, &rec);
        while (r == 0) {
            // A chain that wanders into another transaction is not one.
            if (rec.hdr.recordType != LfsRecordHdr::kTypeClient || rec.hdr.transactionId != at ||
                !CheckLogRecord(rec.data, rec.hdr.clientDataLength, rec.hdr.transactionId,
                                rs.entrySize)) {
                FreeLogRecord(&rec);
                return NTFS_FAIL(log, api::kErrInconsistent);
            }
            if (log != nullptr)
                log->Trace(4, 2, "Undo of Log Record at: %llx",
                           static_cast<unsigned long long>(rec.hdr.clientUndoNextLsn));
            const uint8_t* h = rec.data;
            const uint32_t undo = NtfsLoad16(h, LogRecHdr::kUndoOperation);
            const uint32_t target = NtfsLoad16(h, LogRecHdr::kTargetAttribute);
            if (undo != 0 && !SkippedCode(undo)) {
                // The open attribute entry is addressed only inside the table.
                if (!rs.oat.IsAllocated(target)) {
                    FreeLogRecord(&rec);
                    if (log != nullptr)
                        log->Trace(2, 0, "TargetAttribute %x, %zx %x", target, size_t{kTableHeader},
                                   rs.entrySize);
                    return NTFS_FAIL(log, api::kErrInconsistent);
                }
                // An LSN of 0 selects undo in DoAction: page LSNs are not compared with the
                // record, and the changed pages are marked for the stamp in WriteReplay.
                r = DoAction(h, undo, h + NtfsLoad16(h, LogRecHdr::kUndoOffset),
                             NtfsLoad16(h, LogRecHdr::kUndoLength), rec.hdr.clientDataLength, 0);
                if (r != 0)
                    break;
            } else if (undo != 0 && log != nullptr) {
                log->Trace(4, 2, "Skip undo '%s'",
                           OperationName(undo) != nullptr ? OperationName(undo) : "?");
            }
            // The record was read with kUndoChain, so the next one is the older record of this
            // transaction, not the next in the log.
            r = ReadNextLogRecord(&rec, &next);
            if (r == 0 && next == 0)
                break;
        }
        FreeLogRecord(&rec);
        if (r != 0)
            return r;
        // Released only after the whole chain was undone; on an error the entry stays listed.
        rs.tt.Free(at);
    }
    return 0;
}

// Sends the dirty copies to the disk, then the mark for a check if one is due, then flushes. It is
// the step after which the old log is no longer needed, so it has to succeed before
// WriteFreshRestart runs.
api::Result CNtfsLog::WriteReplay() {
    api::IBaseLog* log = m_volume->GetLog();
    ReplayState& rs = *m_rs;
    const uint32_t cs = m_volume->m_ClusterSize;
    const uint32_t recordSize = m_volume->m_RecordSize;
    for (auto& [key, p] : rs.pages) {
        (void)key;
        if (!p.dirty)
            continue;
        // PrepareFixups changes the sector ends, so it works on a copy and the page in memory
        // stays free of the update sequence.
        std::vector<uint8_t> out = p.bytes;
        if (p.kind != ReplayPage::kRaw && p.fixups) {
            // What the undo pass changed carries an LSN past the old log:
            // a replay cut short and run again leaves it alone.
            if (p.undone)
                NtfsStore64(out.data(), kRcLsn, m_CurrentLsn + 1);
            if (!CFileSystemNtfs::PrepareFixups(out.data(), uint32_t(out.size()))) {
                if (log != nullptr)
                    log->Trace(2, 0, "Replayed page at %llx has no update sequence",
                               static_cast<unsigned long long>(p.pieces.front().first));
                m_NeedsCheck = true;
                continue;
            }
        }
        uint32_t done = 0;
        for (const auto& piece : p.pieces) {
            const api::Result r =
                m_volume->ReadWriteBytes(piece.first, piece.second, out.data() + done, RW_WRITE);
            if (r != 0)
                return NTFS_FAIL(log, r);
            done += piece.second;
        }
        // Low $MFT records are also written to the mirror, from the same prepared image, so that
        // the two match. Slots beyond the number of mirrored records are left out.
        if (p.mirror != 0 && p.mirror <= m_volume->m_MirrorRecords && out.size() == recordSize) {
            const uint64_t at =
                uint64_t{m_volume->m_MftMirrLcn} * cs + uint64_t{p.mirror - 1} * recordSize;
            const api::Result r = m_volume->ReadWriteBytes(at, recordSize, out.data(), RW_WRITE);
            if (r != 0)
                return NTFS_FAIL(log, r);
        }
    }
    // An action that could not be applied leaves the volume for a check;
    // the mark is on the disk before the log is made clean.
    if (m_NeedsCheck) {
        std::vector<uint8_t> vol(recordSize);
        bool damaged = false;
        // Read after the pages went out, so that the mark is added to record 3 as replayed and
        // does not bring back an older image.
        api::Result r = m_volume->ReadWriteRecord(3, vol.data(), RW_READ, &damaged);
        if (r == 0 && SoundRecord(vol.data(), recordSize)) {
            const uint32_t inUse = NtfsLoad32(vol.data(), kRcInUse);
            for (uint32_t at = NtfsLoad16(vol.data(), kRcFirstAttr); at + 8 <= inUse;) {
                const uint8_t* a = vol.data() + at;
                if (NtfsLoad32(a, 0) == 0xFFFFFFFF)
                    break;
                if (NtfsLoad32(a, 0) == 0x70 && a[8] == 0 && NtfsLoad32(a, 0x10) >= 12) {
                    uint8_t* v = vol.data() + at + NtfsLoad16(a, 0x14);
                    // The value of the volume information attribute has its flags in the 16 bits
                    // at offset 10, hence the minimum of 12 bytes. Bit 0 marks the volume as
                    // dirty, and the other flags are kept.
                    NtfsStore16(v, 10, uint16_t(NtfsLoad16(v, 10) | 1));
                    r = m_volume->ReadWriteRecord(3, vol.data(), RW_WRITE, nullptr);
                    if (r != 0)
                        return NTFS_FAIL(log, r);
                    break;
                }
                at += NtfsLoad32(a, 4);
            }
        }
    }
    // The fresh restart pages that follow drop what could redo these
    // writes: they must be on the disk first.
    if (m_volume->GetDevice() != nullptr) {
        const api::Result r = m_volume->GetDevice()->Flush(0);
        if (r != 0)
            return NTFS_FAIL(log, r);
    }
    return 0;
}

// Replaces the restart pages, after which the old log is no longer replayed. Call it only when
// WriteReplay has returned success, as the old log is the only means to repeat a replay that was
// cut short.
api::Result CNtfsLog::WriteFreshRestart() {
    api::IBaseLog* log = m_volume->GetLog();
    const uint32_t logPage = 4096;
    m_LogPageSize = logPage;
    m_SystemPageSize = logPage;
    // The log is set up again from the size of its data, held to 32 bits, and continues from the
    // current LSN, so that new LSNs do not fall below those already stamped by redo.
    Create(m_data->GetDataSize() > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(m_data->GetDataSize()),
           m_CurrentLsn, m_OpenLogCount, false, true);
    std::vector<uint8_t> page(logPage);
    api::Result r = BuildRestartPage(page.data());
    if (r != 0)
        return r;
    // Page 0 first, its copy after: either one, newer than the old log's
    // pages, makes the log clean.
    if (r == 0)
        r = m_data->ReadWriteRaw(0, page.data(), logPage, true);
    if (r == 0)
        r = m_data->ReadWriteRaw(logPage, page.data(), logPage, true);
    if (r == 0 && m_volume->GetDevice() != nullptr)
        r = m_volume->GetDevice()->Flush(0);
    if (r != 0)
        return NTFS_FAIL(log, r);
    return 0;
}

}  // namespace VOZD
