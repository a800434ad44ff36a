// One input of the ReFS 3.x volume-log harness, shared by the libFuzzer
// harness and the regression test that replays what it found.
//
// The input is a volume log: data entries (each a merged redo block the
// input gives byte for byte, placed by a writer's rules from the oldest LSN
// of the volume's last checkpoint, which the input may move so that the
// log wraps), edits of their headers and of the two control pages, and raw
// bytes anywhere in the log area. The harness seals every entry and
// control page it writes with the log checksum (MlLog::ChecksumEntryHeader),
// and a checkpoint record it changes with its self checksum, unless the
// input's flag byte says not to.
// The log goes on a volume our formatter made at start-up (512 MiB, a
// folder and files put through the driver), of 4 KiB clusters, or of 64 KiB
// ones when the flag byte says so: the log's pages are 4 KiB on both, its
// area and control pages are placed in clusters.
//
// Rules:
// - a read-only mount succeeds, writes nothing and replays nothing;
// - a writable mount on a copy succeeds; when it leaves the volume
//   read-only (a log it could not open or replay) the log's entries are
//   unchanged, and its control pages too when it did not open; when it
//   replayed, the next mount finds an empty log;
// - the next mount (read-only) succeeds and writes nothing, and the check
//   answers as the framework wants;
// - nothing reads or writes past the device.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/memory.h"
#include "core/string_manager.h"
#include "vozd/src/checksum.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/refs/fuzz/refs_sparse_device.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_log.h"
#include "vozd/src/refs/refs3/refs3_redo.h"

namespace refs3_log_fuzz {

using namespace VOZD;
using refs_fuzz::Chunks;
using refs_fuzz::FixedClock;
using refs_fuzz::SparseDevice;

constexpr uint64_t kImageBytes = uint64_t{512} << 20;
constexpr uint32_t kCluster = 4096;
constexpr uint32_t kLargeCluster = 65536;
constexpr uint32_t kPage = kMlPageSize;

// The input's first byte.
constexpr uint8_t kFlagNoSeal = 0x1;         // checksums stay as the input has them
constexpr uint8_t kFlagLargeClusters = 0x2;  // the volume of 64 KiB clusters

// The cluster size of the volume an input goes on.
inline uint32_t ClusterOfInput(const uint8_t* data, size_t size) {
    return size != 0 && (data[0] & kFlagLargeClusters) != 0 ? kLargeCluster : kCluster;
}

// Items after the flag byte; each begins with its kind (the byte mod 5).
enum Kind : uint8_t {
    // [extra pages] [covered] [length lo] [length hi] payload: one data
    // entry at the writer's end. Its pages are the fewest that hold the
    // payload plus (extra mod 3); covered 0 covers them all, else
    // (covered mod (pages + 2)) pages are covered.
    kEntry = 0,
    // [offset] [length] bytes: an edit of the last entry's header (offset
    // mod 0xB0, length mod 17), made before it is sealed.
    kEntryEdit = 1,
    // [copies] [offset] [length] bytes: an edit of the control area (bit 0
    // copy A, bit 1 copy B, 0 both; offset mod 0x50, length mod 17). With
    // entries or edits both control pages are written and sealed: the
    // made volume's area with the start moved up to the oldest LSN, then
    // the edits.
    kControlEdit = 2,
    // [page lo] [page hi] [offset lo] [offset hi] [length] bytes: raw bytes
    // at a page of the log area (mod its page count), written last.
    kRaw = 3,
    // [page lo] [page hi] [cycle]: before the first entry, the oldest LSN
    // moves to that page (mod the page count) of the made volume's cycle
    // (plus cycle mod 2): the newest checkpoint record names it (sealed
    // again) and the entries start there.
    kOldest = 4,
};
constexpr uint8_t kKinds = 5;
constexpr uint32_t kMaxEntryPages = 16;

// Where the volume keeps its log and what it held as made.
struct Image {
    uint32_t cluster = kCluster;
    Chunks chunks;
    api::IBaseStringManager* strings = nullptr;
    uint64_t firstPage = 0;  // log area start / 4096
    uint32_t pageCount = 0;
    uint64_t controlPage[2] = {};
    uint32_t volumeSignature = 0;
    MlHdr control = {};  // the control area the mount chose
    SmsLsn oldestLsn = 0;
    uint64_t newestRecord = 0;    // cluster of the newest checkpoint record
    std::vector<uint8_t> record;  // its bytes
    uint32_t files = 0;
    std::string failure;
    bool ok = false;
};

// Where the superblock lists the checkpoint records, and a record's
// sequence, oldest LSN and self reference (offset, length).
constexpr uint32_t kSuperblockCluster = 30;
constexpr uint32_t kSuperblockRecordList = 0x70;
constexpr uint32_t kRecordSequence = 0x10;
constexpr uint32_t kRecordOldestLsn = 0x70;
constexpr uint32_t kRecordSelfOffset = 0x58;
constexpr uint32_t kRecordSelfLength = 0x5C;

inline uint32_t Le32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t Le64(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
}
inline void Put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
inline void Put64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

inline Image MakeImage(api::IMemoryManager* mm, uint32_t cluster = kCluster) {
    Image image;
    image.cluster = cluster;
    image.strings = api::MemNew<core::StringManager>(mm, mm, nullptr);
    if (image.strings == nullptr) {
        image.failure = "no string manager";
        return image;
    }
    SparseDevice device(nullptr, kImageBytes, true, cluster);
    FixedClock clock;
    CEmptyMessage sink;
    const OptFormat options{};
    Result r = FormatReFs3(mm, &device, image.strings, &clock, &sink, nullptr, 512, cluster,
                           kNameUtf16, nullptr, 0, nullptr, &options);
    if (r != api::kOk) {
        image.failure = "format: " + std::to_string(r);
        return image;
    }
    r = refs_fuzz::FillVolume(CreateFsRefs3, mm, image.strings, &clock, &device, &image.files);
    if (r != api::kOk) {
        image.failure = "fill: " + std::to_string(r);
        return image;
    }
    image.chunks = device.Flatten();

    // The log's place and state as a mount sees them.
    SparseDevice reader(&image.chunks, kImageBytes, false, cluster);
    auto* fs = static_cast<CFileSystemRefs*>(CreateFsRefs3(mm, image.strings, &clock, nullptr));
    if (fs == nullptr) {
        image.failure = "no memory for the volume";
        return image;
    }
    api::IDeviceRWBlock* devices[1] = {&reader};
    uint64_t report = 0;
    r = fs->Init(devices, 1, CFileSystemRefs::kRefs3MountReadOnly, &report);
    if (r == api::kOk && fs->GetDurableLog() != nullptr && fs->GetDurableLog()->Log() != nullptr) {
        uint8_t row[48];
        fs->GetLogfileInformation(row);
        const uint8_t shift = fs->GetClusterShift();
        image.firstPage = (Le64(row) << shift) / kPage;
        image.pageCount = uint32_t((Le64(row + 16) << shift) / kPage);
        image.controlPage[0] = (Le64(row + 24) << shift) / kPage;
        image.controlPage[1] = (Le64(row + 32) << shift) / kPage;
        image.volumeSignature = fs->GetVolumeSignature();
        image.oldestLsn = fs->GetOldestLsn();
        image.control = fs->GetDurableLog()->Log()->ControlArea();
        image.ok = image.files == 3 && image.pageCount > 2;
    }
    fs->Destroy();
    // The newest checkpoint record, as the first superblock lists them.
    std::vector<uint8_t> super(cluster);
    (void)reader.ReadBytes(uint64_t{kSuperblockCluster} * cluster, super.data(), cluster, 0);
    const uint32_t list = Le32(super.data() + kSuperblockRecordList);
    uint64_t sequence = 0;
    for (uint32_t i = 0; image.ok && i < 2 && list + 16 <= cluster; ++i) {
        const uint64_t at = Le64(super.data() + list + 8 * i);
        std::vector<uint8_t> record(cluster);
        if (at >= kImageBytes / cluster ||
            reader.ReadBytes(at * cluster, record.data(), cluster, 0) != api::kOk) {
            continue;
        }
        if (Le64(record.data() + kRecordOldestLsn) == image.oldestLsn &&
            Le64(record.data() + kRecordSequence) >= sequence) {
            sequence = Le64(record.data() + kRecordSequence);
            image.newestRecord = at;
            image.record = record;
        }
    }
    if (image.ok && image.record.empty()) {
        image.ok = false;
        image.failure = "no checkpoint record names the oldest LSN";
        return image;
    }
    if (!image.ok) {
        image.failure = "the made volume's log did not open: " + std::to_string(r);
    }
    return image;
}

// The log an input describes: what goes where on the device.
struct LogWrites {
    struct Write {
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<Write> writes;
    uint32_t entries = 0;
};

namespace detail {

// A control page of `area` (the harness's own layout of the page header).
inline std::vector<uint8_t> ControlPage(const Image& image, const MlHdr& area, bool seal) {
    std::vector<uint8_t> page(kPage, 0);
    MlEntry head = {};
    head.Signature = kMlSignature;
    head.VolumeSignature = image.volumeSignature;
    head.Format = kMlFormat;
    head.PageSize = kPage;
    std::memcpy(head.LogId, area.LogId, 16);
    head.Generation = area.Generation;
    head.PageCount = 1;
    head.CoveredPageCount = 1;
    head.RecordHeaderOffset = kMlRecordHeaderOffset;
    head.PayloadLength = kMlControlAreaSize;
    head.PayloadOffset = kMlRecordPayloadOffset;
    head.RecordLength = kPage - kMlRecordHeaderOffset;
    head.RecordType = kMlRecordControl;
    std::memcpy(page.data(), &head, sizeof(head));
    std::memcpy(page.data() + kMlPayloadOffset, &area, sizeof(area));
    if (seal) {
        Put64(page.data() + offsetof(MlEntry, Checksum),
              MlLog::ChecksumEntryHeader(page.data(), kPage));
    }
    return page;
}

// Seals an entry: the checksum over its covered pages, at the record
// header's checksum field when that lies inside the entry.
inline void SealEntry(std::vector<uint8_t>& entry) {
    MlEntry head;
    std::memcpy(&head, entry.data(), sizeof(head));
    const uint64_t covered =
        std::min<uint64_t>(uint64_t{head.CoveredPageCount} * kPage, entry.size());
    const uint64_t field = uint64_t{head.RecordHeaderOffset} + kMlChecksumInRecordHeader;
    if (field + 8 <= entry.size()) {
        Put64(entry.data() + field, MlLog::ChecksumEntryHeader(entry.data(), uint32_t(covered)));
    }
}

}  // namespace detail

// A checkpoint record's self checksum made anew, as the formatter seals
// it, with the self reference taken as zero: on 4 KiB clusters the CRC-32C
// of each 4 KiB, on 64 KiB clusters one CRC-64 of the whole cluster.
inline bool SealRecord(std::vector<uint8_t>& record) {
    const uint32_t at = Le32(record.data() + kRecordSelfOffset);
    const uint32_t length = Le32(record.data() + kRecordSelfLength);
    if (length < 40 || at > record.size() || length > record.size() - at) {
        return false;
    }
    const uint32_t header = record[at + 0x20 + 3];
    std::vector<uint8_t> zeroed = record;
    std::memset(zeroed.data() + at, 0, length);
    const bool large = record.size() > 4096;
    const size_t chunk = large ? record.size() : 4096;
    const size_t width = large ? 8 : 4;
    const size_t blocks = record.size() / chunk;
    if (0x20 + header + width * blocks > length) {
        return false;
    }
    uint8_t* sums = record.data() + at + 0x20 + header;
    for (size_t i = 0; i < blocks; ++i) {
        if (large) {
            Put64(sums + width * i, DoCrc64(zeroed.data() + chunk * i, chunk));
        } else {
            Put32(sums + width * i, ~crc32c(0xFFFFFFFF, zeroed.data() + chunk * i, chunk));
        }
    }
    return true;
}

// Reads the input into device writes (no device needed: tests look at
// them too).
inline LogWrites ParseInput(const Image& image, const uint8_t* data, size_t size) {
    LogWrites out;
    if (size == 0) {
        return out;
    }
    const bool seal = (data[0] & kFlagNoSeal) == 0;
    size_t at = 1;
    auto take = [&](size_t n) {
        const size_t got = std::min(n, size - at);
        const uint8_t* p = data + at;
        at += got;
        return std::pair<const uint8_t*, size_t>(p, got);
    };
    auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };

    MlHdr control[2] = {image.control, image.control};
    bool controlWritten = false;
    bool oldestMoved = false;
    // The edits of the control area, applied once the oldest LSN is known.
    struct ControlEditAt {
        uint8_t copies;
        uint8_t offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<ControlEditAt> controlEdits;
    std::vector<std::vector<uint8_t>> entries;
    std::vector<uint64_t> entryOffsets;
    std::vector<LogWrites::Write> raws;
    SmsLsn oldest = image.oldestLsn;
    SmsLsn end = oldest;
    SmsLsn last = 0;

    auto finishEntry = [&]() {
        if (!entries.empty() && seal) {
            detail::SealEntry(entries.back());
        }
    };

    while (at < size) {
        const uint8_t kind = byte() % kKinds;
        if (kind == kEntry) {
            const uint8_t extra = byte();
            const uint8_t covered = byte();
            const uint32_t length = uint32_t(byte()) | uint32_t(byte()) << 8;
            auto [payload, got] = take(length);
            const uint32_t fewest = uint32_t((kMlPayloadOffset + got + kPage - 1) / kPage);
            const uint32_t pages = std::min(fewest + extra % 3, kMaxEntryPages);
            // The writer's rule: an entry that does not fit before the
            // area's end goes to page 0 of the next cycle; one that would
            // reach the oldest page again is not written.
            uint32_t cycle = MlLsnCycle(end);
            uint32_t page = MlLsnPage(end);
            if (uint64_t{page} + pages > image.pageCount) {
                ++cycle;
                page = 0;
            }
            if (cycle != MlLsnCycle(oldest) && page + pages > MlLsnPage(oldest)) {
                break;
            }
            finishEntry();
            const SmsLsn lsn = MlMakeLsn(cycle, page);
            std::vector<uint8_t> entry(size_t{pages} * kPage, 0);
            MlEntry head = {};
            head.Signature = kMlSignature;
            head.VolumeSignature = image.volumeSignature;
            head.Format = kMlFormat;
            head.PageSize = kPage;
            std::memcpy(head.LogId, image.control.LogId, 16);
            head.Generation = image.control.Generation;
            head.Lsn = lsn;
            head.PreviousLsn = last;
            head.PageCount = pages;
            head.CoveredPageCount = covered == 0 ? pages : covered % (pages + 2);
            head.RecordHeaderOffset = kMlRecordHeaderOffset;
            head.RecordLsn = lsn;
            head.RecordPreviousLsn = last;
            head.PayloadLength = uint32_t(got);
            head.PayloadOffset = kMlRecordPayloadOffset;
            head.RecordLength = uint32_t(entry.size() - kMlRecordHeaderOffset);
            head.RecordType = kMlRecordData;
            std::memcpy(entry.data(), &head, sizeof(head));
            std::memcpy(entry.data() + kMlPayloadOffset, payload,
                        std::min<size_t>(got, entry.size() - kMlPayloadOffset));
            entries.push_back(std::move(entry));
            entryOffsets.push_back((image.firstPage + page) * kPage);
            last = lsn;
            page += pages;
            end = page == image.pageCount ? MlMakeLsn(cycle + 1, 0) : MlMakeLsn(cycle, page);
        } else if (kind == kEntryEdit) {
            const uint8_t offset = byte() % kMlPayloadOffset;
            const uint8_t length = byte() % 17;
            auto [bytes, got] = take(length);
            if (!entries.empty()) {
                const size_t n = std::min<size_t>(got, kMlPayloadOffset - offset);
                std::memcpy(entries.back().data() + offset, bytes, n);
            }
        } else if (kind == kControlEdit) {
            uint8_t copies = byte() % 4;
            copies = copies == 0 ? 3 : copies;
            const uint8_t offset = byte() % 0x50;
            const uint8_t length = byte() % 17;
            auto [bytes, got] = take(length);
            controlEdits.push_back({copies, offset, std::vector<uint8_t>(bytes, bytes + got)});
            controlWritten = true;
        } else if (kind == kOldest) {
            const uint32_t page = uint32_t(byte()) | uint32_t(byte()) << 8;
            const uint32_t cycle = MlLsnCycle(image.oldestLsn) + byte() % 2;
            if (entries.empty()) {
                oldest = MlMakeLsn(cycle, page % image.pageCount);
                end = oldest;
                oldestMoved = oldest != image.oldestLsn;
            }
        } else {
            const uint32_t page = uint32_t(byte()) | uint32_t(byte()) << 8;
            const uint32_t offset = (uint32_t(byte()) | uint32_t(byte()) << 8) % kPage;
            const uint8_t length = byte();
            auto [bytes, got] = take(length);
            const size_t n = std::min<size_t>(got, kPage - offset);
            raws.push_back({(image.firstPage + page % image.pageCount) * kPage + offset,
                            std::vector<uint8_t>(bytes, bytes + n)});
        }
    }
    finishEntry();

    for (size_t i = 0; i < entries.size(); ++i) {
        out.writes.push_back({entryOffsets[i], std::move(entries[i])});
    }
    out.entries = uint32_t(entries.size());
    if (oldestMoved) {
        std::vector<uint8_t> record = image.record;
        Put64(record.data() + kRecordOldestLsn, oldest);
        if (seal) {
            (void)SealRecord(record);
        }
        out.writes.push_back({image.newestRecord * image.cluster, std::move(record)});
    }
    // A writer that appends to an emptied log first moves its start up to
    // the oldest LSN (one control write): the pages the harness writes
    // start there, then the edits.
    for (MlHdr& area : control) {
        area.Sequence = image.control.Sequence + 1;
        area.StartLsn = oldest;
        area.EndLsn = oldest;
        area.RestartLsn = oldest;
    }
    for (const ControlEditAt& e : controlEdits) {
        const size_t n = std::min<size_t>(e.bytes.size(), sizeof(MlHdr) - e.offset);
        for (int i = 0; i < 2; ++i) {
            if (n != 0 && ((e.copies >> i) & 1)) {
                std::memcpy(reinterpret_cast<uint8_t*>(&control[i]) + e.offset, e.bytes.data(), n);
            }
        }
    }
    if (controlWritten || !entries.empty() || oldestMoved) {
        for (int i = 0; i < 2; ++i) {
            out.writes.push_back(
                {image.controlPage[i] * kPage, detail::ControlPage(image, control[i], seal)});
        }
    }
    for (LogWrites::Write& w : raws) {
        out.writes.push_back(std::move(w));
    }
    return out;
}

// Whether two images hold the same bytes in [first, first + count) pages
// (through their chunks: the log area is large and mostly zeros).
inline bool SamePages(const Chunks& a, const Chunks& b, uint64_t first, uint64_t count) {
    const uint64_t from = first * (kPage / refs_fuzz::kChunk);
    const uint64_t to = (first + count) * (kPage / refs_fuzz::kChunk);
    auto ia = a.lower_bound(from);
    auto ib = b.lower_bound(from);
    for (;;) {
        const bool endA = ia == a.end() || ia->first >= to;
        const bool endB = ib == b.end() || ib->first >= to;
        if (endA || endB) {
            return endA && endB;
        }
        if (ia->first != ib->first || ia->second != ib->second) {
            return false;
        }
        ++ia;
        ++ib;
    }
}

// What one mount did.
struct Mounted {
    Result status = api::kOk;
    uint64_t report = 0;        // the log step's mount-info flags
    bool readOnly = false;      // as the volume ended up
    Result logOpen = api::kOk;  // why the log was not opened
    Result redo = api::kOk;     // why it was not replayed
};

inline Mounted Mount(const Image& image, api::IMemoryManager* mm, SparseDevice* device,
                     bool readOnly) {
    Mounted m;
    FixedClock clock;
    auto* fs = static_cast<CFileSystemRefs*>(CreateFsRefs3(mm, image.strings, &clock, nullptr));
    if (fs == nullptr) {
        m.status = api::kErrNoMemory;
        return m;
    }
    api::IDeviceRWBlock* devices[1] = {device};
    uint64_t report = 0;
    m.status = fs->Init(devices, 1, readOnly ? CFileSystemRefs::kRefs3MountReadOnly : 0, &report);
    if (m.status == api::kOk) {
        m.report = fs->GetLogReport();
        m.readOnly = fs->IsReadOnly();
        m.logOpen = fs->GetLogOpenStatus();
        m.redo = fs->GetRedoStatus();
    }
    fs->Destroy();
    return m;
}

// Runs one input; null when every rule held, else the rule broken.
// `writable` (may be null) gets what the writable mount did.
inline const char* RunInput(const Image& image, api::IMemoryManager* mm, const uint8_t* data,
                            size_t size, Mounted* writableMount = nullptr) {
    const LogWrites log = ParseInput(image, data, size);
    SparseDevice patched(&image.chunks, kImageBytes, false, image.cluster);
    for (const LogWrites::Write& w : log.writes) {
        patched.Patch(w.offset, w.bytes.data(), w.bytes.size());
    }
    const Chunks withLog = patched.Flatten();

    // Read-only: nothing written, nothing replayed.
    {
        SparseDevice device(&withLog, kImageBytes, false, image.cluster);
        const Mounted m = Mount(image, mm, &device, true);
        if (m.status != api::kOk) {
            return "a read-only mount of a volume whose log alone changed failed";
        }
        if ((m.report & kRefs3MountJournalReplayed) != 0) {
            return "a read-only mount replayed the log";
        }
        if (device.writes != 0) {
            return "a read-only mount wrote to the device";
        }
        if (device.pastEnd != 0) {
            return "a read-only mount read past the device";
        }
    }

    // Writable, on a copy: the replay runs.
    SparseDevice writable(&withLog, kImageBytes, true, image.cluster);
    const Mounted m = Mount(image, mm, &writable, false);
    if (writableMount != nullptr) {
        *writableMount = m;
    }
    if (m.status != api::kOk) {
        return "a writable mount of a volume whose log alone changed failed";
    }
    if (writable.pastEnd != 0) {
        return "a writable mount went past the device";
    }
    // A writable open gives the control pages the next generation; a log
    // that did not open keeps them too.
    const Chunks after = writable.Flatten();
    if (m.readOnly) {
        if (!SamePages(withLog, after, image.firstPage, image.pageCount)) {
            return "the entries of a log the mount could not replay were changed";
        }
        if (m.logOpen != api::kOk && (!SamePages(withLog, after, image.controlPage[0], 1) ||
                                      !SamePages(withLog, after, image.controlPage[1], 1))) {
            return "the control pages of a log that did not open were changed";
        }
    }
    if ((m.logOpen != api::kOk || m.redo != api::kOk) &&
        (m.report & kRefs3MountJournalNotReplayed) == 0) {
        return "a log that did not open or replay is not reported as not replayed";
    }
    if (m.readOnly && (m.report & kRefs3MountJournalReplayed) != 0) {
        return "a volume left read-only says its log was replayed";
    }

    // The next mount, read-only.
    {
        SparseDevice device(&after, kImageBytes, false, image.cluster);
        const Mounted next = Mount(image, mm, &device, true);
        if (next.status != api::kOk) {
            return "the mount after a writable one failed";
        }
        if ((m.report & kRefs3MountJournalReplayed) != 0 &&
            (next.report & (kRefs3MountJournalReplayed | kRefs3MountJournalNotReplayed)) != 0) {
            return "a replayed log was not empty at the next mount";
        }
        if (device.writes != 0 || device.pastEnd != 0) {
            return "the next read-only mount wrote or went past the device";
        }
    }

    // The check.
    {
        SparseDevice device(&after, kImageBytes, false, image.cluster);
        FixedClock clock;
        CEmptyMessage sink;
        CHKDSK_INFO info{};
        const OptCheck options{};
        const Result checked =
            CheckRefs3(mm, &device, image.strings, &clock, &sink, nullptr, &options, &info);
        if (checked == api::kOk && info.Status != kCheckClean && info.Status != kCheckErrorsLeft) {
            return "a check that ran answered neither clean nor errors left";
        }
        if (checked != api::kOk && info.Status != kCheckNotSupported) {
            return "a check that could not run gave a status";
        }
        if (device.writes != 0 || device.pastEnd != 0) {
            return "the check wrote or went past the device";
        }
    }
    return nullptr;
}

}  // namespace refs3_log_fuzz
