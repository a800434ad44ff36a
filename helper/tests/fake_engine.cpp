/*
 * Plays the engine behind the C entry points stubInit, stubAct and stubDone, on an invented table
 * of disks and partitions kept as byte records. A test resets the shared state, fills the table by
 * hand or from a scenario, runs the code under test and then reads the log of calls. stubAct logs
 * a call, checks its step handle, returns a forced result if the table has one for the code, and
 * otherwise lets Serve read and write fields at fixed offsets of the caller's record. Handles
 * handed out are shifted by session, so those from before a stubDone stop resolving. The state has
 * no lock; overlapping calls are merely noted in the log.
 */
#include "helper/tests/fake_engine.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace fake_engine {

// Partition types as text. guid() turns them into the 16 bytes that a partition record keeps at
// offset 1497.
const char* const kEfiType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char* const kHfsType = "48465300-0000-11AA-AA11-00306543ECAC";
const char* const kCoreStorageType = "53746F72-6167-11AA-AA11-00306543ECAC";
const char* const kApfsType = "7C3457EF-0000-11AA-AA11-00306543ECAC";
const char* const kBasicDataType = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char* const kMsReservedType = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
const char* const kRecoveryType = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";

namespace {

// The distance between the handles of two sessions: table handle 0x100 is seen as 0x100 in the
// first session and as 0x100100 in the second. Table handles have to stay below it, or the ranges
// would meet.
constexpr uint64_t kSessionStride = 0x100000;
// Step handles count from here, the first being 0x70000001, far from the disk and partition
// handles. The session does not shift them.
constexpr uint64_t kStepBase = 0x70000000;

// Disks and partitions have separate number ranges, and objectId tells them apart by the bound
// 0x200, so there is room for 256 disks. The steps are a stack with the innermost at the back.
struct State {
    Table table;
    Log log;
    uint64_t session = 0;
    std::vector<uint64_t> steps;
    uint64_t nextStep = 1;
    uint64_t nextDisk = 0x100;
    uint64_t nextPartition = 0x200;
    bool scenarioChecked = false;
};

// Allocated once and not freed, so calls that arrive while the process is ending still find it.
State& S() {
    static auto* s = new State;
    return *s;
}

// Zero means "no object" and is passed through unshifted, so the end of a partition chain stays
// zero in later sessions.
uint64_t Live(uint64_t base) {
    return base == 0 ? 0 : base + S().session * kSessionStride;
}

// The table handle of a live one of this session, or 0.
uint64_t Base(uint64_t live) {
    // In the second session the shift is 0x100000, so an old handle 0x100 gives 0, and no table
    // handle is 0. A handle from a later session than the current one comes out too large to be
    // found.
    uint64_t shift = S().session * kSessionStride;
    return live > shift ? live - shift : 0;
}

// Takes a handle as the caller holds it, not a table handle. The pointer goes into the vector of
// disks and does not outlive an addDisk or a reset.
Disk* FindDisk(uint64_t live) {
    uint64_t base = Base(live);
    for (Disk& d : S().table.disks) {
        if (d.handle == base) {
            return &d;
        }
    }
    return nullptr;
}

Bytes* FindPartition(uint64_t live) {
    auto it = S().table.partitions.find(Base(live));
    return it == S().table.partitions.end() ? nullptr : &it->second;
}

uint8_t* At(void* record, size_t off) {
    return static_cast<uint8_t*>(record) + off;
}

// Little-endian and byte by byte, so neither odd offsets such as 385 nor the host's byte order
// matter: the bytes 34 12 read as 0x1234.
uint64_t Get(const void* record, size_t off, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) {
        v = v << 8 | static_cast<const uint8_t*>(record)[off + i];
    }
    return v;
}

// Stores the low bytes and drops what does not fit the width: 0x1234 with a width of 1 leaves
// 0x34.
void Put(void* record, size_t off, size_t width, uint64_t v) {
    for (size_t i = 0; i < width; ++i) {
        At(record, off)[i] = uint8_t(v >> (8 * i));
    }
}

// The disk that lists a table partition, or null.
Disk* DiskOfPartition(uint64_t base) {
    // Expects a table handle, so callers pass it through Base first. Logical partitions are not
    // searched, which keeps the layout acts to the primaries.
    for (Disk& d : S().table.disks) {
        if (std::find(d.primaries.begin(), d.primaries.end(), base) != d.primaries.end()) {
            return &d;
        }
    }
    return nullptr;
}

// Each primary's next handle (360) names the one after it.
void Relink(Disk& d) {
    // Has to run after every change to the list of primaries. The links hold table handles, and
    // act 174 makes them live as it copies a record out: the list {0x200, 0x201} gives 0x200 the
    // link 0x201 and 0x201 the link 0.
    auto& parts = S().table.partitions;
    for (size_t i = 0; i < d.primaries.size(); ++i) {
        put(parts[d.primaries[i]], 360, 8, i + 1 < d.primaries.size() ? d.primaries[i + 1] : 0);
    }
}

// A table partition of the layout acts, not chained yet.
uint64_t NewEntry(const Disk& d, uint64_t start, uint64_t sectors, bool free) {
    // Offset 385 holds the length and 449 the start, both in sectors. The sector size comes from
    // the disk. The caller still has to put the handle among the primaries and call Relink.
    const uint64_t handle = S().nextPartition++;
    Bytes p(2625, 0);
    put(p, 385, 8, sectors);
    put(p, 449, 8, start);
    put(p, 497, 4, uint32_t(get(d.info, 360, 4)));
    put(p, 1138, 8, free ? kFreeSpace : 0);
    S().table.partitions[handle] = p;
    return handle;
}

uint64_t EndOf(const Bytes& p) {
    return get(p, 449, 8) + get(p, 385, 8);
}

// The GPT area at either end of a disk of 512-byte sectors.
constexpr uint64_t kGptArea = 34;

// Acts 340, 332, 513 and 515 on the table as the engine's model would
// change; the step's changes show at once (the apply is act 262).
uint32_t Layout(uint32_t code, void* record) {
    Table& t = S().table;
    if (code == 340 || code == 332) {
        Disk* d = FindDisk(Get(record, 4, 8));
        if (!d) {
            return 0x10011;
        }
        const uint64_t sectors = get(d->info, 372, 8);
        if (code == 340) {
            // Replaces the whole layout with one free entry between the two GPT areas. On a disk
            // of 1000 sectors it starts at 34 and is 932 long, so it ends at 966.
            d->primaries = {NewEntry(*d, kGptArea, sectors - 2 * kGptArea, true)};
        } else {
            put(d->info, 406, 4, get(d->info, 406, 4) | kGpt);
            put(d->info, 438, 4, 0);
            // An EFI partition is added when a single free entry is all there is. A disk that
            // already has partitions keeps them and just changes its flags.
            const bool empty = d->primaries.size() == 1 &&
                               (get(t.partitions[d->primaries[0]], 1138, 8) & kFreeSpace);
            if (empty) {
                // Starts at 40 and ends at 409640, which is 200 MiB in 512-byte sectors. The free
                // entry begins right there and stops short of the GPT area at the end.
                const uint64_t efi = NewEntry(*d, 40, 409600, false);
                std::memcpy(t.partitions[efi].data() + 1497, guid(kEfiType).data(), 16);
                d->primaries = {efi, NewEntry(*d, 409640, sectors - kGptArea - 409640, true)};
            }
        }
        Relink(*d);
        return 0;
    }
    if (code == 513) {
        const uint64_t base = Base(Get(record, 20, 8));
        Disk* d = DiskOfPartition(base);
        if (!d || Get(record, 0, 2) != 0x10) {
            return 0x10060;
        }
        Bytes& p = t.partitions[base];
        // The start must be the one in the table and the length no greater than now, so this act
        // can shrink a partition but neither move nor grow it.
        if (Get(record, 4, 8) != get(p, 449, 8) || Get(record, 12, 8) > get(p, 385, 8)) {
            return 0x10060;
        }
        // Taken before the length is overwritten, because the gap left behind is measured from the
        // old end.
        const uint64_t oldEnd = EndOf(p);
        put(p, 385, 8, Get(record, 12, 8));
        auto at = std::find(d->primaries.begin(), d->primaries.end(), base);
        if (at + 1 != d->primaries.end() && (get(t.partitions[*(at + 1)], 1138, 8) & kFreeSpace)) {
            Bytes& free = t.partitions[*(at + 1)];
            // The length is set before the start, since EndOf(free) is computed from both. A
            // partition at 40 cut from 100 to 60 sectors ends at 100, and a free entry from 140 to
            // 200 becomes 100 long, starting at 100.
            put(free, 385, 8, EndOf(free) - EndOf(p));
            put(free, 449, 8, EndOf(p));
        } else {
            d->primaries.insert(at + 1, NewEntry(*d, EndOf(p), oldEnd - EndOf(p), true));
        }
        Relink(*d);
        return 0;
    }
    // 515
    const uint64_t base = Base(Get(record, 0, 8));
    Disk* d = DiskOfPartition(base);
    if (!d || !(get(t.partitions[base], 1138, 8) & kFreeSpace)) {
        return 0x10060;
    }
    // A copy, because new entries are added to the same table below. The old free record stays in
    // that table but is no longer on the disk's list.
    const Bytes free = t.partitions[base];
    const uint64_t start = Get(record, 172, 8), sectors = Get(record, 180, 8);
    if (start < get(free, 449, 8) || sectors == 0 || start + sectors > EndOf(free)) {
        return 0x10060;
    }
    auto at = std::find(d->primaries.begin(), d->primaries.end(), base);
    const size_t index = size_t(at - d->primaries.begin());
    const uint64_t made = NewEntry(*d, start, sectors, false);
    // Numbered by the place in the list, free entries included: a partition made from the third
    // entry of disk0 is called disk0s3.
    const std::string name = text(d->info, 2850, 256) + "s" + std::to_string(index + 1);
    putText(t.partitions[made], 535, name);
    // Up to three entries take the place of the free one. With free space from 100 to 1000 and a
    // request for 300 sectors at 200, they are free 100 to 200, the partition 200 to 500, and free
    // 500 to 1000.
    std::vector<uint64_t> replaced;
    if (start > get(free, 449, 8)) {
        replaced.push_back(NewEntry(*d, get(free, 449, 8), start - get(free, 449, 8), true));
    }
    replaced.push_back(made);
    if (start + sectors < EndOf(free)) {
        replaced.push_back(NewEntry(*d, start + sectors, EndOf(free) - start - sectors, true));
    }
    at = d->primaries.erase(at);
    d->primaries.insert(at, replaced.begin(), replaced.end());
    Relink(*d);
    Put(record, 164, 8, Live(made));
    return 0;
}

// `detail` goes to the events file only.
void Event(const std::string& e, const std::string& detail = "") {
    // The file is opened for each event in append mode and closed again, so a line is written out
    // by the time the call goes on, and several processes can add to one file.
    S().log.events.push_back(e);
    if (const char* path = std::getenv("FAKE_ENGINE_EVENTS")) {
        std::ofstream(path, std::ios::app) << e << (detail.empty() ? "" : " " + detail) << "\n";
    }
}

void CheckScenario() {
    // Loads the scenario at the first entry point of a process that has not called reset. Entry
    // points call this before they log anything, because loading a scenario clears the log.
    if (S().scenarioChecked) {
        return;
    }
    S().scenarioChecked = true;
    if (const char* name = std::getenv("FAKE_ENGINE_SCENARIO")) {
        loadScenario(name);
    }
}

uint32_t Serve(uint64_t handle, uint32_t code, void* record, uint64_t length) {
    Table& t = S().table;
    // A null record counts as too short. The codes that use it check before touching a byte, and
    // the code returned for a short record differs between them.
    auto small = [&](uint64_t need) { return record == nullptr || length < need; };
    switch (code) {
        case 7:
            if (small(14100)) {
                return 0x1101A;
            }
            std::memcpy(record, t.settings.data(), 14100);
            return 0;
        case 8:
            if (small(14100)) {
                return 0x1101A;
            }
            std::memcpy(t.settings.data(), record, 14100);
            return 0;
        case 17: {
            if (small(3106)) {
                return 0x10093;
            }
            Disk* d = FindDisk(Get(record, 4, 8));
            if (!d) {
                return 0x11009;
            }
            std::memcpy(record, d->info.data(), 3106);
            // The copy has just overwritten the caller's handle with the table's bytes, so the
            // live one is put back.
            Put(record, 4, 8, Live(d->handle));
            return 0;
        }
        case 174:
        case 162: {
            if (small(2625)) {
                return 0x10093;
            }
            Bytes* p = FindPartition(Get(record, 4, 8));
            if (!p) {
                return 0x10005;
            }
            if (code == 162) {
                std::memcpy(At(record, 1162), p->data() + 1162, 4);
                return 0;
            }
            // Saved before the copy runs over it. The handle of the next partition is also
            // rewritten, as the table holds it without the session's shift.
            uint64_t self = Get(record, 4, 8);
            std::memcpy(record, p->data(), 2625);
            Put(record, 4, 8, self);
            Put(record, 360, 8, Live(get(*p, 360, 8)));
            return 0;
        }
        case 129: {
            if (small(44)) {
                return 0x1101A;
            }
            // Cleared before anything can fail, so that a caller who ignores the result does not
            // take an old value for the answer.
            Put(record, 32, 8, 0);
            Disk* d = FindDisk(Get(record, 24, 8));
            if (!d) {
                return 0x10011;
            }
            const uint32_t primary = uint32_t(Get(record, 0, 4));
            const uint32_t number = uint32_t(Get(record, 4, 4));
            const uint64_t start = Get(record, 8, 8);
            const uint8_t flags = At(record, 40)[0];
            uint64_t found = 0;
            // Three ways to ask: by start sector, by index among the primaries, or by index among
            // the logicals. Bit 0 of the flags forces the first, which is the one way to ask for
            // start 0. It also writes the index found back to the record.
            if (start != 0 || (flags & 1)) {
                for (size_t i = 0; i < d->primaries.size(); ++i) {
                    if (get(t.partitions[d->primaries[i]], 449, 8) == start) {
                        found = d->primaries[i];
                        Put(record, 4, 4, i);
                    }
                }
            } else if (primary != 0) {
                found = number < d->primaries.size() ? d->primaries[number] : 0;
            } else {
                if (d->logicals.empty()) {
                    return 0x10060;
                }
                found = number < d->logicals.size() ? d->logicals[number] : 0;
            }
            if (!found) {
                return 0x1101B;
            }
            Put(record, 32, 8, Live(found));
            return 0;
        }
        case 543: {
            if (small(204)) {
                return 0x1101A;
            }
            uint64_t live = Get(record, 0, 8);
            if (live == 0) {
                return 0x10060;
            }
            if (!FindPartition(live)) {
                return 0x10005;
            }
            auto it = t.limits.find(Base(live));
            // A partition without limits leaves the record untouched and still gives 0. With a
            // reason, the limits are withheld, and the reason is written just for a record of 208
            // bytes, as its field takes bytes 204 to 207.
            if (it != t.limits.end()) {
                if (it->second.reason == 0) {
                    Put(record, 164, 8, Live(it->second.partner));
                    Put(record, 172, 8, it->second.minSectors);
                    Put(record, 180, 8, it->second.maxSectors);
                } else if (length == 208) {
                    Put(record, 204, 4, uint32_t(it->second.reason));
                }
            }
            return 0;
        }
        case 313: {
            if (small(164)) {
                return 0x1101A;
            }
            uint64_t base = Base(Get(record, 0, 8));
            if (FindDisk(Live(base)) || t.partitions.count(base)) {
                Bytes id = objectId(base);
                std::memcpy(At(record, 8), id.data(), id.size());
            }
            return 0;
        }
        case 302: {
            if (small(164)) {
                return 0x1101A;
            }
            // The id starts at offset 8 of the record and holds its handle 4 bytes in. This is the
            // table handle, so an id saved in one session finds the object again in the next,
            // under its new live handle. An id that does not match gives handle 0, with result 0.
            const uint64_t base = Get(record, 12, 8);
            const bool known = std::memcmp(At(record, 8), objectId(base).data(), 156) == 0 &&
                               (FindDisk(Live(base)) || t.partitions.count(base));
            Put(record, 0, 8, known ? Live(base) : 0);
            return 0;
        }
        case 21: {
            if (small(12)) {
                return 0x1101A;
            }
            const uint32_t number = uint32_t(Get(record, 0, 4));
            for (Disk& d : t.disks) {
                if (get(d.info, 336, 4) == number) {
                    Put(record, 4, 8, Live(d.handle));
                    return 0;
                }
            }
            // A number of no disk leaves the record as it was.
            return 0;
        }
        case 340:
        case 332:
            if (small(3106)) {
                return 0x10093;
            }
            return Layout(code, record);
        case 513:
            if (small(188)) {
                return 0x1101A;
            }
            return Layout(code, record);
        case 544: {
            // The left partition gets the size asked, clamped to its limits
            // as the engine clamps it, as a redistribution that reaches it.
            if (small(204)) {
                return 0x1101A;
            }
            const uint64_t live = Get(record, 0, 8);
            Bytes* p = FindPartition(live);
            if (!p) {
                return 0x10005;
            }
            uint64_t size = Get(record, 188, 8);
            auto limits = t.limits.find(Base(live));
            // std::clamp is undefined when the lower bound exceeds the upper, so such limits are
            // passed over. With limits of 20 and 50 GiB, a request for 60 ends at 50.
            if (limits != t.limits.end() && limits->second.reason == 0 &&
                limits->second.minSectors <= limits->second.maxSectors) {
                size = std::clamp(size, limits->second.minSectors, limits->second.maxSectors);
            }
            // Overrides both the request and the limits, so a test can have the act succeed and
            // yet end at another size. A size of 0 leaves the partition as it was.
            if (t.redistributeReaches != 0) {
                size = t.redistributeReaches;
            }
            if (size != 0) {
                put(*p, 385, 8, size);
            }
            return 0;
        }
        case 515:
            if (small(6455)) {
                return 0x1101A;
            }
            return Layout(code, record);
        case 183: {
            if (small(2625)) {
                return 0x10093;
            }
            Bytes* p = FindPartition(Get(record, 4, 8));
            if (!p) {
                return 0x10005;
            }
            // Just the 16 type bytes are taken over; other changes in the caller's record are
            // ignored.
            std::memcpy(p->data() + 1497, At(record, 1497), 16);
            return 0;
        }
        case 517:
        case 516: {
            if (small(6322)) {
                return 0x1101A;
            }
            Bytes* p = FindPartition(Get(record, 0, 8));
            if (!p) {
                return 0x10005;
            }
            if (code == 517) {
                std::memset(At(record, 229), 0, 259);
                const std::string label = text(*p, 1199, 259);
                std::memcpy(At(record, 229), label.data(), label.size());
                At(record, 488)[0] = 255;
                return 0;
            }
            put(*p, 368, 1, At(record, 168)[0]);
            // The label comes with a length byte, so it is at most 255 bytes. The field has 259
            // and is zeroed first, which leaves the text terminated and without remains of a
            // longer one.
            const size_t n = At(record, 488)[0];
            std::memset(p->data() + 1199, 0, 259);
            std::memcpy(p->data() + 1199, At(record, 229), n);
            return 0;
        }
        case 382: {
            if (small(1041)) {
                return 0x10093;
            }
            std::memset(record, 0, 1041);
            // The record has a count byte and, from offset 17, room for 128 handles of 8 bytes,
            // which ends exactly at 1041.
            size_t n = std::min<size_t>(t.disks.size(), 128);
            // computerCount, when not negative, replaces the count alone. The handles written are
            // still those of the disks in the table.
            At(record, 0)[0] = uint8_t(t.computerCount >= 0 ? t.computerCount : int(n));
            for (size_t i = 0; i < n; ++i) {
                Put(record, 17 + 8 * i, 8, Live(t.disks[i].handle));
            }
            return 0;
        }
        case 258: {
            if (small(8)) {
                return 0x1101A;
            }
            uint64_t step = kStepBase + S().nextStep++;
            S().steps.push_back(step);
            Put(record, 0, 8, step);
            return 0;
        }
        case 259: {
            if (small(8)) {
                return 0x1101A;
            }
            auto& steps = S().steps;
            // Steps close in reverse order, innermost first. stubAct has already refused a
            // non-zero handle that is not open, so 0x11004 is left for a step with another one
            // still open inside it.
            if (steps.empty() || steps.back() != handle) {
                return handle == 0 ? 0x11003 : 0x11004;
            }
            steps.pop_back();
            Put(record, 0, 8, steps.empty() ? 0 : steps.back());
            return 0;
        }
        case 286: {
            if (record == nullptr) {
                return 0x10060;
            }
            // For this code the length argument is the number of a text and not a size. The record
            // receives a pointer into the table, valid as long as that text is not changed or
            // reset.
            auto it = t.texts.find(uint32_t(length));
            const char* text = it == t.texts.end() ? "" : it->second.c_str();
            std::memcpy(record, &text, sizeof text);
            return text[0] ? 0 : 0x10060;
        }
        case 289:
            if (small(104)) {
                return 0x1101A;
            }
            S().log.progressTable.assign(static_cast<uint8_t*>(record),
                                         static_cast<uint8_t*>(record) + 104);
            return 0;
        case 262: {
            if (small(8)) {
                return 0x1101A;
            }
            // The apply reports its progress through the caller's table.
            const Bytes table = S().log.progressTable;
            // No table set means no reports, and the apply still succeeds. The size check also
            // covers the reads at offsets 24 to 47 below.
            if (table.size() == 104) {
                using Percent = uint32_t (*)(void*, uint32_t, uint32_t);
                using Comment = uint32_t (*)(void*, uint32_t, uint32_t, const char*);
                using Teletype = uint32_t (*)(void*, uint32_t, uint32_t, const char*, int);
                Percent percent;
                Comment comment;
                Teletype teletype;
                // The pointers are copied out of the bytes because a byte buffer is not to be read
                // as if it held function pointers.
                std::memcpy(&percent, table.data() + 24, sizeof percent);
                std::memcpy(&comment, table.data() + 32, sizeof comment);
                std::memcpy(&teletype, table.data() + 40, sizeof teletype);
                for (const Report& r : t.applyReports) {
                    if (r.kind == Report::kPercent && percent) {
                        percent(nullptr, r.bar, r.percent);
                    } else if (r.kind == Report::kComment && comment) {
                        comment(nullptr, 0, 1, r.text.c_str());
                    } else if (r.kind == Report::kTeletype && teletype) {
                        teletype(nullptr, 1, 0xFFFFFFFF, r.text.c_str(), 0);
                    }
                }
            }
            return 0;
        }
        default:
            return 0;
    }
}

}  // namespace

// An awkward run for a receiver of progress: bars 1 and 2 mixed in with bar 0, repeated values, a
// step back from 50 to 45, and lines that are empty or hold just a newline.
std::vector<Report> engineLikeReports() {
    auto percent = [](uint32_t bar, uint32_t p) { return Report{Report::kPercent, bar, p, {}}; };
    auto line = [](const char* text) { return Report{Report::kTeletype, 0, 0, text}; };
    return {line("(Restart enabled)\n"),
            percent(1, 10),
            percent(0, 0),
            percent(0, 33),
            percent(0, 33),
            line(""),
            line("\n"),
            percent(0, 50),
            percent(0, 45),
            Report{Report::kComment, 0, 0, "Moving data"},
            percent(2, 80),
            percent(0, 66),
            line("(Restart disabled)\n"),
            percent(0, 100),
            percent(0, 100)};
}

Table& table() {
    return S().table;
}

Log& log() {
    return S().log;
}

// Replaces the table and the log in place, so references from table() and log() stay usable while
// pointers to single disks or partitions do not.
void reset() {
    State& s = S();
    s.table = Table{};
    s.log = Log{};
    s.session = 0;
    s.steps.clear();
    s.nextStep = 1;
    s.nextDisk = 0x100;
    s.nextPartition = 0x200;
    // Set to true and not to false, so that a table a test is about to fill is not replaced by a
    // scenario from the environment at the first call.
    s.scenarioChecked = true;
}

std::vector<uint32_t> codes() {
    std::vector<uint32_t> out;
    for (const Call& c : S().log.calls) {
        out.push_back(c.code);
    }
    return out;
}

std::vector<Call> calls(uint32_t code) {
    std::vector<Call> out;
    for (const Call& c : S().log.calls) {
        if (c.code == code) {
            out.push_back(c);
        }
    }
    return out;
}

uint64_t get(const Bytes& b, size_t off, size_t width) {
    return Get(b.data(), off, width);
}

void put(Bytes& b, size_t off, size_t width, uint64_t v) {
    Put(b.data(), off, width, v);
}

// Writes the text and a terminating zero without checking the room, so both have to fit the field.
// Bytes behind the zero keep their old value.
void putText(Bytes& b, size_t off, const std::string& text) {
    std::memcpy(b.data() + off, text.data(), text.size());
    b[off + text.size()] = 0;
}

std::string text(const Bytes& b, size_t off, size_t max) {
    size_t n = 0;
    // Stops at the first zero byte, at the field's width or at the end of the buffer, so a field
    // filled to the last byte needs no terminator.
    while (n < max && off + n < b.size() && b[off + n] != 0) {
        ++n;
    }
    return std::string(reinterpret_cast<const char*>(b.data() + off), n);
}

Bytes guid(const char* text) {
    // 8-4-4-4-12 hexadecimal digits; the first three fields little-endian.
    auto hex = [&](size_t pos) {
        return uint8_t(std::stoi(std::string(text + pos, 2), nullptr, 16));
    };
    Bytes g(16);
    // Positions in the text of the 16 bytes in stored order. "C12A7328-F81F-11D2-..." becomes 28
    // 73 2A C1, 1F F8, D2 11, and from position 19 on the bytes follow in reading order.
    const size_t order[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
    for (size_t i = 0; i < 16; ++i) {
        g[i] = hex(order[i]);
    }
    return g;
}

// Valid for the session at the time of the call; a test has to ask again after a stubDone.
uint64_t liveHandle(uint64_t tableHandle) {
    return Live(tableHandle);
}

Bytes objectId(uint64_t handle) {
    // The filler makes the bytes beyond the first twelve non-zero, so an id that was cut short or
    // cleared on its way fails the comparison in act 302.
    Bytes id(156, 0xA5);
    put(id, 0, 4, handle >= 0x200 ? 6 : 5);
    put(id, 4, 8, handle);
    return id;
}

uint64_t addDisk(const char* description, const char* bsdName, uint64_t flags, uint64_t sectors,
                 uint32_t sectorSize, const char* description2) {
    Disk d;
    d.handle = S().nextDisk++;
    d.info.assign(3106, 0);
    // The first disk after a reset gets number 0 and the next one 1. Act 21 looks disks up by this
    // field.
    put(d.info, 336, 4, d.handle - 0x100);
    put(d.info, 360, 4, sectorSize);
    put(d.info, 372, 8, sectors);
    put(d.info, 406, 4, uint32_t(flags));
    // The flags are 40 bits wide in the record, the low 32 at offset 406 and the next 8 here.
    // Higher bits are lost.
    put(d.info, 410, 1, uint8_t(flags >> 32));
    putText(d.info, 2770, description);
    putText(d.info, 2810, description2);
    putText(d.info, 2850, bsdName);
    S().table.disks.push_back(d);
    return d.handle;
}

uint64_t addPartition(uint64_t disk, const PartitionDesc& desc) {
    const uint64_t handle = S().nextPartition++;
    Bytes p(2625, 0);
    Bytes type = guid(desc.type);
    std::memcpy(p.data() + 1497, type.data(), 16);
    put(p, 368, 1, desc.fsCode);
    put(p, 385, 8, desc.sectors);
    put(p, 449, 8, desc.start);
    put(p, 497, 4, desc.sectorSize);
    putText(p, 535, desc.device);
    putText(p, 791, desc.mount);
    put(p, 1060, 8, desc.used);
    put(p, 1138, 8, desc.flags);
    put(p, 1162, 4, desc.windows);
    putText(p, 1199, desc.label);
    putText(p, 2269, desc.csGroupName);
    putText(p, 2397, desc.csGroupUuid);
    auto& table = S().table;
    for (Disk& d : table.disks) {
        if (d.handle != disk) {
            continue;
        }
        // Chains the new partition to the one added before it, so the order of the calls is the
        // order on the disk. With an unknown disk handle the record enters the table but belongs
        // to no disk.
        if (!d.primaries.empty()) {
            put(table.partitions[d.primaries.back()], 360, 8, handle);
        }
        d.primaries.push_back(handle);
    }
    table.partitions[handle] = p;
    return handle;
}

void setLimits(uint64_t partition, const Limits& limits) {
    S().table.limits[partition] = limits;
}

// 2^30 bytes in sectors of 512.
constexpr uint64_t kSectorsPerGiB = 2097152;

PartitionDesc sampleLeft() {
    return {.type = kHfsType,
            .fsCode = 23,
            .start = 409640,
            .sectors = 40 * kSectorsPerGiB,
            .used = 12 * kSectorsPerGiB,
            .device = "disk0s2",
            .label = "Macintosh HD",
            .mount = "/"};
}

// The right partition starts where a left one of 40 GiB at sector 409640 ends. A caller who passes
// another left partition, or some in between, has to choose their positions to suit.
BootCamp addBootCampDisk(const PartitionDesc& left, const std::vector<PartitionDesc>& between) {
    BootCamp b;
    b.disk = addDisk("APPLE SSD SM0256G", "disk0", kGpt, 64 * kSectorsPerGiB, 512, " (internal)");
    b.efi = addPartition(
        b.disk,
        {.type = kEfiType, .start = 40, .sectors = 409600, .device = "disk0s1", .label = "EFI"});
    b.left = addPartition(b.disk, left);
    for (const PartitionDesc& p : between) {
        addPartition(b.disk, p);
    }
    b.right = addPartition(b.disk, {.type = kBasicDataType,
                                    .fsCode = 4,
                                    .start = 409640 + 40 * kSectorsPerGiB,
                                    .sectors = 20 * kSectorsPerGiB,
                                    .used = 9 * kSectorsPerGiB,
                                    .device = "disk0s3",
                                    .label = "BOOTCAMP",
                                    .mount = "/Volumes/BOOTCAMP"});
    setLimits(
        b.left,
        {.partner = b.right, .minSectors = 20 * kSectorsPerGiB, .maxSectors = 50 * kSectorsPerGiB});
    return b;
}

// Starts from an empty state each time. The failing scenarios force a result for one code, which
// stubAct returns without serving the call. An unknown name gives false but leaves the Boot Camp
// disk in the table.
bool loadScenario(const std::string& name) {
    reset();
    if (name == "none") {
        return true;
    }
    BootCamp b = addBootCampDisk();
    if (name == "bootcamp") {
        return true;
    }
    if (name == "bad-layout") {
        setLimits(b.left, {.reason = 7});
        put(table().partitions[b.right], 1138, 8, kErroneous);
        return true;
    }
    if (name == "init-fails") {
        table().results[382] = 0x100A4;
        return true;
    }
    if (name == "resize-fails") {
        table().results[544] = 0x10093;
        return true;
    }
    return false;
}

}  // namespace fake_engine

using fake_engine::S;

namespace {

// Marks the calls that run while another one is running.
class Inside {
public:
    Inside() {
        // fetch_add gives the count before this call, so anything but 0 means that another call is
        // still inside. One made from within a progress callback, on the same thread, counts too.
        if (count().fetch_add(1) != 0) {
            overlap().store(true);
        }
    }
    ~Inside() {
        count()--;
        // Noted on the way out, so a scenario loaded during the call cannot wipe the mark from the
        // log. The exchange clears the flag for later calls.
        if (overlap().exchange(false)) {
            S().log.overlapped = true;
        }
    }

private:
    static std::atomic<int>& count() {
        static std::atomic<int> c{0};
        return c;
    }
    static std::atomic<bool>& overlap() {
        static std::atomic<bool> o{false};
        return o;
    }
};

}  // namespace

extern "C" {

uint32_t stubInit(uint32_t flags, const void* params) {
    Inside inside;
    fake_engine::CheckScenario();
    auto& log = S().log;
    log.entryThreads.push_back(std::this_thread::get_id());
    log.initFlags = flags;
    // Reads 1040 bytes whatever the caller passed, so the parameters must be at least that long.
    log.initRecord.assign(static_cast<const uint8_t*>(params),
                          static_cast<const uint8_t*>(params) + 1040);
    char cwd[4096];
    log.initDirectory = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    fake_engine::Event("init", "cwd=" + log.initDirectory);
    return 0;
}

uint32_t stubAct(uint64_t handle, uint32_t code, void* record, uint64_t length) {
    Inside inside;
    fake_engine::CheckScenario();
    fake_engine::Event("act " + std::to_string(code));
    fake_engine::Call call{handle, code, length, {}, std::this_thread::get_id()};
    // Code 286 is left out because its length is a text number, and copying that many bytes would
    // read past the record. Lengths above 1 MiB are not copied either; the call is still logged,
    // without bytes.
    if (record && code != 286 && length <= (1u << 20)) {
        call.bytes.assign(static_cast<uint8_t*>(record), static_cast<uint8_t*>(record) + length);
    }
    // Logged before it is served, so the bytes show the request as sent, and refused calls appear
    // as well.
    S().log.calls.push_back(std::move(call));
    auto& steps = S().steps;
    // Handle 0 stands for no step and passes. This check comes before the forced results, so a
    // closed or foreign step handle gives 0x11007 even for a code that has one.
    if (handle != 0 && std::find(steps.begin(), steps.end(), handle) == steps.end()) {
        return 0x11007;
    }
    auto forced = S().table.results.find(code);
    if (forced != S().table.results.end()) {
        return forced->second;
    }
    return fake_engine::Serve(handle, code, record, length);
}

uint32_t stubDone(void) {
    Inside inside;
    fake_engine::CheckScenario();
    fake_engine::Event("done");
    S().log.entryThreads.push_back(std::this_thread::get_id());
    S().steps.clear();
    // Every disk and partition handle given out so far stops resolving from here on, while the
    // table itself stays. The step counter runs on, so an old step handle is not issued again.
    S().session++;
    return 0;
}
}
