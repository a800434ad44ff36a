// Virtual-drive archive records from the fuzzer. The input's first byte
// picks the block ("VDa:", "VDr:" or "VDh:") and how the rest makes it: a
// whole block, or an edit spliced into a valid one so that most inputs get
// past the first checks. The block is stored in an index file and read
// back through the readers; a record they accept must stay inside its
// buffer through every walk, the dump and the selection (the sanitizers
// watch), and must take an update with itself and read back the same.
// The descriptor is also checked as a bare buffer, as callers hand them in.
//
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// runs a fixed budget of inputs from a fixed seed (ORV_FUZZ_SEED and
// ORV_FUZZ_ROUNDS change them).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "enginetest/file_device.h"
#include "ite/index_file.h"
#include "runtime/services.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupphv.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <random>
#endif

namespace {

using namespace VD_Arc;

// Copies the record's memory as it stands, so T has to be trivially copyable. `value` must not lie
// inside `out`, which may move when it grows.
template <class T>
void Append(std::vector<uint8_t>* out, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), p, p + sizeof value);
}

// Call this last, on a finished block of at least 32 bytes: DataSize is taken from the size at
// that moment, less the 32 header bytes. `versionAt` differs by record, 32 for the reference and
// 36 for the other two.
void Header(std::vector<uint8_t>* b, uint32_t tag, uint32_t versionAt, uint32_t version) {
    api::BlockHeader h{};
    h.Tag = tag;
    h.Number = 1;
    h.DataSize = uint32_t(b->size() - 32);
    std::memcpy(b->data(), &h, sizeof h);
    std::memcpy(b->data() + versionAt, &version, 4);
}

// One disk of two partitions with mask lists, beside an exclusion list.
const std::vector<uint8_t>& ValidArc() {
    static const std::vector<uint8_t> arc = [] {
        // Built from the inside out, because each length includes what is nested in it: partitions
        // first, then the disk, then the archive.
        std::vector<uint8_t> parts;
        for (int i = 0; i < 2; ++i) {
            _VDArcPart p{};
            // The explicit 7 keeps both closing zeros, five characters and two zeros, which a
            // plain literal would lose. The second partition has no masks, so the empty case is in
            // the block too.
            const std::string masks = i == 0 ? std::string("*.tmp\0\0", 7) : std::string();
            p.length = uint32_t(sizeof p + masks.size());
            p.masks2Length = uint32_t(masks.size());
            p.source.set_u64(_VDPartHandle::kOffSize, 1000 + uint64_t(i));
            p.source.set_u32(_VDPartHandle::kOffSectorSize, 512);
            p.source.set_u64(_VDPartHandle::kOffFlags,
                             i == 0 ? (kVDPartPrimary | kVDPartFormatted) : kVDPartDynamic);
            Append(&parts, p);
            parts.insert(parts.end(), masks.begin(), masks.end());
        }
        _VDArcDisk d{};
        d.length = uint32_t(sizeof d + parts.size());
        d.partCount = 2;
        d.source.set_u16(_VDDiskHandle::kOffFlags, kVDDiskDynamic);
        // Copies the ten characters without a zero; the record was zeroed, so the name still ends.
        std::memcpy(d.imageName, "hdd-0.vhdx", 10);
        const std::string excl("*.bak\0\0", 7);
        VDArc a{};
        // The disk's length already holds its two partitions, so they are not added again.
        a.length = uint32_t(sizeof a + excl.size() + d.length);
        a.excludeMasksLength = uint32_t(excl.size());
        a.diskCount = 1;
        std::memcpy(a.self.indexPath, "/b/b.vfi", 8);
        std::vector<uint8_t> out;
        // The order is archive record, exclusion masks, disk, partitions. FixedBudget computes its
        // offsets from this order and from the 7 mask bytes, so a change here has to be made there
        // as well.
        Append(&out, a);
        out.insert(out.end(), excl.begin(), excl.end());
        Append(&out, d);
        out.insert(out.end(), parts.begin(), parts.end());
        Header(&out, kTagVDArc, 36, kVDArcVersion);
        return out;
    }();
    return arc;
}

const std::vector<uint8_t>& ValidRef() {
    static const std::vector<uint8_t> ref = [] {
        VDArcRef r{};
        r.chainNumber = 1;
        std::vector<uint8_t> out;
        Append(&out, r);
        Header(&out, kTagVDArcRef, 32, kVDArcRefVersion);
        return out;
    }();
    return ref;
}

const std::vector<uint8_t>& ValidHv() {
    static const std::vector<uint8_t> hv = [] {
        VD_ArcHv::VDArcHv h{};
        const std::string data = "<config/>";
        h.length = uint32_t(sizeof h + data.size());
        h.dataOffset = 1;
        // The config text follows the fixed record directly, and `length` covers both.
        h.dataLength = uint32_t(data.size());
        h.configKind = VD_ArcHv::kHvConfigXml;
        std::vector<uint8_t> out;
        Append(&out, h);
        out.insert(out.end(), data.begin(), data.end());
        Header(&out, kTagVDArcHv, 36, VD_ArcHv::kVDArcHvVersion);
        return out;
    }();
    return hv;
}

// Bit 2 of the mode byte clear: the rest is the block behind the valid
// header. Set: two bytes of offset choose where of the valid block the rest
// lands.
std::vector<uint8_t> BlockOf(const std::vector<uint8_t>& base, const uint8_t* data, size_t size) {
    if ((data[0] & 4) == 0) {
        std::vector<uint8_t> raw(data + 1, data + size);
        if (raw.size() < 32) {
            raw.resize(32, 0);
        }
        // The first 32 bytes of the input give way to the valid header, and DataSize at offset 16
        // is set to the real length. An input of 101 bytes makes a block of 100 with DataSize 68;
        // one shorter than 33 is padded to a bare header with DataSize 0.
        std::memcpy(raw.data(), base.data(), 32);
        uint32_t dataSize = uint32_t(raw.size() - 32);
        std::memcpy(raw.data() + 16, &dataSize, 4);
        return raw;
    }
    // Without the mode byte and both offset bytes there is nothing to splice, and the valid block
    // goes through unchanged.
    if (size < 3) {
        return base;
    }
    // The offset is read high byte first and wrapped into the block: with a base of 1000 bytes,
    // 0x04 0x00 is 1024 and lands at 24. The splice is cut at the end of the block, so the size
    // never changes, and DataSize only when the splice hits it.
    const size_t at = (size_t(data[1]) << 8 | data[2]) % base.size();
    const size_t n = std::min(size - 3, base.size() - at);
    std::vector<uint8_t> out = base;
    std::memcpy(out.data() + at, data + 3, n);
    return out;
}

// Volatile, so the reads in Touch have a visible effect and cannot be optimized away before the
// sanitizers see them.
volatile uint8_t g_sink;

void Touch(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    // A null pointer is skipped whatever the length says.
    for (size_t i = 0; b != nullptr && i < n; ++i) {
        g_sink = g_sink ^ b[i];
    }
}

// Goes through the record twice, first with the counts the library reports and then with the raw
// counts and `hidden` set. Expects a record that has passed VD_Arc_CheckVDArc, since it follows
// the lengths as they are.
void Walk(VDArc* arc) {
    Touch(VD_Arc_GetVDArcExcludeMasks(arc), arc->excludeMasksLength);
    Touch(VD_Arc_GetVDArcExcludeWriters(arc), arc->excludeWritersLength);
    Touch(VD_Arc_GetVDArcHint(arc), arc->hintLength);
    for (bool hidden : {false, true}) {
        const uint32_t disks = hidden ? arc->diskCount : VD_Arc_GetVDArcDisksNumber(arc);
        for (uint32_t d = 0; d < disks; ++d) {
            uint32_t r = 0;
            _VDArcDisk* disk = VD_Arc_GetVDArcDisk(arc, d, &r, hidden);
            // An index below the count must give a disk; null means that count and getter
            // disagree, which is a finding and not a refusal.
            if (disk == nullptr) {
                std::abort();
            }
            char path[1024] = "/b/b.vfi";
            VD_Arc_FormatVDArcDiskPath(disk, path);
            const uint32_t parts = hidden ? disk->partCount : VD_Arc_GetVDArcDiskPartsNumber(disk);
            for (uint32_t p = 0; p < parts; ++p) {
                _VDArcPart* part = VD_Arc_GetVDArcPart(disk, p, &r, hidden);
                if (part == nullptr) {
                    std::abort();
                }
                for (int l = 1; l <= 4; ++l) {
                    uint32_t n = 0;
                    Touch(VD_Arc_GetVDArcPartMasks(part, l, &n), n);
                }
            }
        }
    }
    g_sink = g_sink ^ uint8_t(VD_Arc_GetArcItemsSize(arc));
    const std::string dump = VD_Arc_FormatArcComp(arc);
    Touch(dump.data(), dump.size());
    VDArcItemSelectorList list;
    // Builds the selection first without any items, then from two: one left zeroed and one that
    // names partition 1.
    VD_Arc_CreateVDArcPartItemSelectorList(nullptr, 0, arc, &list, false);
    _VIRTUAL_DRIVES_ARCHIVE_ITEM items[2] = {};
    items[1].archiveItemFlags = 1;
    items[1].PartitionNumber = 1;
    VD_Arc_CreateVDArcPartItemSelectorList(items, 2, arc, &list, false);
    _STUB_FILE_INFO file{};
    std::memcpy(file.path, "/b/b.vfi", 8);
    std::vector<_VIRTUAL_DRIVE_LOCATOR> locators;
    VD_Arc_GetVDArcDriveLocators(arc, &file, true, &locators, nullptr, nullptr);
}

std::string TempPath() {
    const char* tmp = std::getenv("TMPDIR");
    std::string p =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vdarc_fuzz_XXXXXX";
    // mkstemp writes the final name into its argument, so it needs a writable buffer with a
    // closing zero.
    std::vector<char> name(p.begin(), p.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
        // Only the name is wanted; the file stays behind, empty, and keeps the name taken.
        close(fd);
    }
    return std::string(name.data());
}

const std::string& IndexPath() {
    // Finished before the exit handler below is registered, so it is destroyed after that handler
    // has run and the handler can still use it.
    static const std::string path = TempPath();
    // Gone when the process ends, also after a failed case.
    static const int removal = std::atexit([] { std::remove(IndexPath().c_str()); });
    (void)removal;
    return path;
}

// An index file open for the length of a scope. `index` stays null when opening fails, and the
// users test for that.
struct Index {
    Index(int mode) : device(IndexPath(), true) {
        ite::ITE_GetIndexFile(static_cast<api::IInterface*>(VOZD_GetInterface(0)), &device, mode,
                              &index);
    }
    // The index goes in the destructor's body, while the device it was opened on still exists;
    // members are destroyed only afterwards.
    ~Index() {
        if (index != nullptr) {
            index->Destroy();
        }
    }
    testing_dev::FileDevice device;
    api::IIndexFile* index = nullptr;
};

bool Store(const std::vector<uint8_t>& block, int copies) {
    // The writer appends, so the blocks of the previous input have to go first.
    std::remove(IndexPath().c_str());
    Index w(ite::kIndexAppend);
    if (w.index == nullptr) {
        return false;
    }
    for (int i = 0; i < copies; ++i) {
        uint64_t written = 0;
        if (w.index->AppendBlock(block.data(), block.size(), true, &written) != api::kOk) {
            return false;
        }
    }
    // The flush runs before `w` is destroyed, and the file is closed by the time the caller opens
    // it for reading.
    return w.index->Flush() == api::kOk;
}

// Up to the first successful read a refusal is a normal outcome and returns quietly. From then on
// the record counts as accepted, and a later refusal or difference aborts.
void RunArc(const std::vector<uint8_t>& block) {
    // As a bare buffer.
    std::vector<uint8_t> bare = block;
    // The check reads fields of the fixed record, so a buffer shorter than that is not handed to
    // it.
    if (bare.size() >= sizeof(VDArc)) {
        auto* arc = reinterpret_cast<VDArc*>(bare.data());
        if (VD_Arc_CheckVDArc(arc, bare.size()) == 0) {
            Walk(arc);
        }
    }
    if (!Store(block, 1)) {
        return;
    }
    VDArc* read = nullptr;
    {
        // The inner scope closes this reader before the update opens the same file.
        Index r(ite::kIndexRead);
        if (r.index == nullptr || VD_Arc_ReadUpdateVDArcIn(r.index, &read, false) != 0) {
            return;
        }
    }
    if (VD_Arc_CheckVDArc(read, read->length) != 0) {
        std::abort();
    }
    Walk(read);
    // Taken before the update, which gets the record by a pointer to the pointer, so that the
    // final comparison does not depend on what the update leaves in it.
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(read),
                                reinterpret_cast<uint8_t*>(read) + read->length);
    {
        Index u(ite::kIndexReadWrite);
        if (u.index == nullptr || VD_Arc_ReadUpdateVDArcIn(u.index, &read, true) != 0) {
            std::abort();
        }
    }
    VD_Arc_FreeVDArc(read);
    read = nullptr;
    Index r(ite::kIndexRead);
    if (VD_Arc_ReadUpdateVDArcIn(r.index, &read, false) != 0 ||
        std::memcmp(reinterpret_cast<uint8_t*>(read) + 32, before.data() + 32,
                    before.size() - 32) != 0) {
        // The header words are the writer's; the record behind them is the same.
        std::abort();
    }
    VD_Arc_FreeVDArc(read);
}

void RunRef(const std::vector<uint8_t>& block) {
    // Two copies, so the list reader has more than one reference to collect.
    if (!Store(block, 2)) {
        return;
    }
    Index r(ite::kIndexReadWrite);
    if (r.index == nullptr) {
        return;
    }
    PtrsList<VDArcRef> list;
    if (VD_Arc_ReadVDArcRefsIn(r.index, &list) == 0) {
        for (VDArcRef* ref : list) {
            Touch(ref, sizeof *ref);
            // Updates from a copy under the entry's own chain number, so the list being walked
            // stays as it was read.
            VDArcRef again = *ref;
            if (VD_Arc_ReadUpdateVDArcRefIn(r.index, &again, ref->chainNumber, true) != 0) {
                std::abort();
            }
        }
    }
    VDArcRef one{};
    // Looks up the number ValidRef carries. The edit may have changed it, so the result is not
    // judged; only the memory accesses matter here.
    VD_Arc_ReadUpdateVDArcRefIn(r.index, &one, 1, false);
}

void RunHv(const std::vector<uint8_t>& block) {
    if (!Store(block, 1)) {
        return;
    }
    VD_ArcHv::VDArcHv* read = nullptr;
    // One read-write index serves both the read and the update, where RunArc opens the file anew
    // for each.
    Index r(ite::kIndexReadWrite);
    if (r.index == nullptr || VD_ArcHv::VD_ArcHv_ReadUpdateVDArcHvIn(r.index, &read, false) != 0) {
        return;
    }
    Touch(VD_ArcHv::VD_ArcHv_GetConfigData(read), read->dataLength);
    // strlen stays inside the record only if the reader accepts nothing but ended names; otherwise
    // this is where the overread shows.
    Touch(read->name, std::strlen(read->name));
    if (VD_ArcHv::VD_ArcHv_ReadUpdateVDArcHvIn(r.index, &read, true) != 0) {
        std::abort();
    }
    VD_ArcHv::VD_ArcHv_FreeVDArcHv(read);
}

void RunOne(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    // The remainder by 3 picks the record and bit 2 the way the block is made. Byte 6 is an
    // archive with a splice, 4 a reference with a splice, 1 a reference given whole.
    switch (data[0] % 3) {
        case 0:
            RunArc(BlockOf(ValidArc(), data, size));
            break;
        case 1:
            RunRef(BlockOf(ValidRef(), data, size));
            break;
        default:
            RunHv(BlockOf(ValidHv(), data, size));
            break;
    }
}

}  // namespace

#ifdef ORV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunOne(data, size);
    // Zero is the normal answer for libFuzzer; findings show as aborts or sanitizer reports.
    return 0;
}
#else
namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    // Base 0 lets the value be written in hex or octal too. An unset or empty variable gives the
    // fallback, but text that is no number gives 0.
    return v != nullptr && v[0] != '\0' ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

// Splices of the layouts' own values and of random words into valid
// blocks, mostly over the lengths and counts, and whole random blocks.
TEST(VDArcFuzz, FixedBudget) {
    // The generator's sequence is fixed by the C++ standard, and the numbers are cut down with %
    // and not with library distributions, so a seed gives the same inputs under any standard
    // library with the same record layouts.
    std::mt19937 rng(EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvNumber("ORV_FUZZ_ROUNDS", 1500);
    // The 7 is the length of the exclusion masks ValidArc puts between the archive record and its
    // disk.
    const size_t disk = sizeof(VDArc) + 7;
    const size_t part = disk + sizeof(_VDArcDisk);
    // Offsets of the fields that steer the readers, per block kind.
    const std::vector<size_t> hot[3] = {
        {16, 32, 36, 5522, 5526, 5530, 5534, disk, disk + 5816, part, part + 4, part + 5892,
         part + 5896, part + 5908, part + 5912, part + 6427},
        {16, 32, 40, 2428, 2440, 2520, 44 + 8},
        {16, 32, 36, 44, 172, 496, 500}};
    // Small counts, values around the 16-bit and 31-bit limits and all ones sit among the sizes,
    // to reach the edges of length arithmetic.
    static const uint32_t kWords[] = {
        0,    1,    2,      3,       6,          7,          0x70,       0x80, 512,  6046,
        6340, 6420, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 0x31, 0x40, 0x71};
    const std::vector<uint8_t>* bases[3] = {&ValidArc(), &ValidRef(), &ValidHv()};
    for (uint32_t i = 0; i < rounds; ++i) {
        const uint8_t kind = uint8_t(rng() % 3);
        std::vector<uint8_t> input;
        // About one input in ten is random throughout, 1 to 7000 bytes long.
        if (rng() % 10 == 0) {
            input.resize(1 + rng() % 7000);
            for (auto& b : input) {
                b = uint8_t(rng());
            }
            input[0] = kind;  // 0, 1, 2: bit 2 clear, a whole block
        } else {
            size_t at = hot[kind][rng() % hot[kind].size()];
            // A quarter of the splices go anywhere in the block, so fields missing from the table
            // are reached as well.
            if (rng() % 4 == 0) {
                at = rng() % bases[kind]->size();
            }
            // Bit 2 set and the kind as the remainder by 3.
            static const uint8_t kSplice[3] = {6, 4, 5};
            const uint8_t mode = kSplice[kind];
            input = {mode, uint8_t(at >> 8), uint8_t(at)};
            const uint32_t w = rng() % 2 == 0 ? kWords[rng() % (sizeof kWords / sizeof kWords[0])]
                                              : uint32_t(rng());
            // One, two or four bytes, about a third of the splices each. The low bytes go first,
            // so 0x10000 cut to two bytes writes zeros.
            const int width = rng() % 3 == 0 ? 1 : (rng() % 2 == 0 ? 2 : 4);
            for (int k = 0; k < width; ++k) {
                input.push_back(uint8_t(w >> (8 * k)));
            }
        }
        RunOne(input.data(), input.size());
    }
    std::remove(IndexPath().c_str());
}

}  // namespace
#endif
