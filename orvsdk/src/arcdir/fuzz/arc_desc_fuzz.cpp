// Object descriptors and directory row texts from the fuzzer. The input's
// first byte picks the target: a large or compact partition or disk
// descriptor, a row's "disk{", "part{" and "arc{" texts of some row
// version, or the archive information record the archive row filler
// writes its columns from; the rest is the whole input or an edit spliced into a valid one,
// so that most inputs get past the first checks. Buffers are exactly as
// long as the input gives (the sanitizers watch every read). What a reader
// accepts must be written again and read back: a descriptor read from a
// record it wrote is accepted, and a text written from a record it read is
// a fixed point of reading and writing; the filler's texts read back.
//
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// runs a fixed budget of inputs from a fixed seed (ORV_FUZZ_SEED and
// ORV_FUZZ_ROUNDS change them).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arcdir/arcdir_texts.h"
#include "core/api/result_codes.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_desc.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <random>
#endif

namespace {

using namespace ArchiveDirectory;
using DI = _DISK_INFO;
using PI = _PARTITION_INFO;

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

std::unique_ptr<PI> SamplePart() {
    auto p = std::make_unique<PI>();
    p->set_u32(PI::kOffLength, 2625);
    p->set_u32(PI::kOffId, 6);
    p->set_u8(PI::kOffFSType, 2);
    p->set_u64(PI::kOffSize, 0x100000);
    p->set_u64(PI::kOffVolumeSize, 0x100000);
    p->set_u64(PI::kOffNewStart, 0x800);
    p->set_u64(PI::kOffEnd, 0x800 + 0x100000 - 1);
    p->set_u32(PI::kOffSectorSize, 512);
    p->set_u32(PI::kOffClusterSize, 8);
    p->set_u64(PI::kOffUsedSize, 0x2000);
    p->set_u64(PI::kOffPartFlags, 0x31 | (1u << 10) | (1u << 22));
    p->set_u8(PI::kOffPartMbrType, 7);
    p->SetText(PI::kOffVolumeLabel, PI::kVolumeLabelSize, "FUZZ VOLUME");
    return p;
}

std::unique_ptr<DI> SampleDisk() {
    auto d = std::make_unique<DI>();
    d->set_u32(DI::kOffLength, 3106);
    d->set_u32(DI::kOffDiskNumber, 1);
    d->set_u64(DI::kOffFullSectors, 0x3a38600);
    d->set_u64(DI::kOffChsSectors, 0x3a37b40);
    d->set_u32(DI::kOffHeads, 255);
    d->set_u32(DI::kOffSectorsPerTrack, 63);
    d->set_u32(DI::kOffDiskFlags, 0x26);
    d->set_u8(DI::kOffDiskFlagsHigh, 1);
    d->SetText(DI::kOffSerial, DI::kSerialSize, "SERIAL");
    d->SetText(DI::kOffModel, DI::kModelSize, "MODEL");
    return d;
}

// The valid form of each descriptor target, to splice edits into.
std::vector<uint8_t> ValidDesc(int target) {
    std::vector<uint8_t> d;
    switch (target) {
        case 0:
            d.resize(kLargePartDescSize);
            FillPartHandleFromInfo(d.data(), d.size(), SamplePart().get());
            break;
        case 1:
            d.assign(kCompactPartDescSize, 0);
            d[0] = 0x80;
            d[1] = 7;
            d[16] = 63;
            d[20] = 100;
            d[53] = 2;
            break;
        case 2:
            d.resize(kLargeDiskDescSize);
            FillDiskHandleFromInfo(d.data(), d.size(), SampleDisk().get());
            break;
        default:
            d.assign(kCompactDiskDescSize, 0);
            d[0] = 0x80;
            d[12] = 0xc1;
            d[24] = 63;
            break;
    }
    return d;
}

// Bit 1 of the mode byte clear: the rest is the input itself. Set: edits
// of (offset high, offset low, length, bytes) spliced into the valid form.
std::vector<uint8_t> Build(std::vector<uint8_t> valid, const uint8_t* data, size_t size) {
    if ((data[0] & 2) == 0) {
        return std::vector<uint8_t>(data + 1, data + size);
    }
    size_t i = 1;
    while (i + 3 <= size && !valid.empty()) {
        const size_t at = (size_t(data[i]) << 8 | data[i + 1]) % valid.size();
        size_t n = data[i + 2];
        i += 3;
        for (size_t k = 0; k < n && i < size; ++k, ++i) {
            valid[(at + k) % valid.size()] = data[i];
        }
    }
    return valid;
}

void RunDesc(int target, const uint8_t* data, size_t size) {
    const std::vector<uint8_t> input = Build(ValidDesc(target), data, size);
    // Exactly the input's length on the heap.
    std::unique_ptr<uint8_t[]> desc(new uint8_t[input.size()]);
    if (!input.empty()) {
        std::memcpy(desc.get(), input.data(), input.size());
    }
    const bool large = target == 0 || target == 2;
    if (target <= 1) {
        auto info = std::make_unique<PI>();
        const uint32_t r =
            FillPartInfoFromHandle(desc.get(), input.size(), info.get(), large, nullptr);
        Check(r == api::kOk || r == api::kEngBadArchive || r == api::kEngParamTooSmall);
        if (r != api::kOk) {
            return;
        }
        Check(info->u32(PI::kOffLength) == 2625);
        Check(info->u64(PI::kOffUsedSize) <= info->u64(PI::kOffSize));
        Check(info->u64(PI::kOffMinSize) <= info->u64(PI::kOffSize));
        std::vector<uint8_t> again(kLargePartDescSize);
        Check(FillPartHandleFromInfo(again.data(), again.size(), info.get()) == api::kOk);
        auto back = std::make_unique<PI>();
        Check(FillPartInfoFromHandle(again.data(), again.size(), back.get(), true, nullptr) ==
              api::kOk);
        return;
    }
    auto info = std::make_unique<DI>();
    const uint32_t r =
        FillDiskInfoFromHandle(desc.get(), input.size(), info.get(), large, (data[0] & 1) != 0);
    Check(r == api::kOk || r == api::kEngBadArchive || r == api::kEngParamTooSmall);
    if (r != api::kOk) {
        return;
    }
    Check(info->u32(DI::kOffLength) == 3106);
    std::vector<uint8_t> again(kLargeDiskDescSize);
    Check(FillDiskHandleFromInfo(again.data(), again.size(), info.get()) == api::kOk);
    auto back = std::make_unique<DI>();
    Check(FillDiskInfoFromHandle(again.data(), again.size(), back.get(), true, false) == api::kOk);
    // A large descriptor written from what a large one gave reads the same.
    if (large) {
        Check(std::memcmp(back->raw, info->raw, DI::kSize) == 0);
    }
}

// Valid texts of a row version, to splice edits into.
std::string ValidText(int version) {
    switch (version) {
        case 1:
            return "disk{       1,      80,  3a3860,  3a37b4,     3b9,      ff,      3f,    3ec1,"
                   "       3, 1, 1, 1, 2, 1,          SERIAL-01,  Vendor X                      "
                   "       }part{    abcd,     800,  100000,   fff00,    2000,   fe000,     120,"
                   "     200, 8, 2, 301, 100, 0, 0, 0,OLD}arc{       1,       5, 1, 1, 1, 1}";
        case 2:
        case 3:
            return "disk{       1,      80,  3a3860,  3a37b4,     3b9,      ff,      3f,    3ec1,"
                   "       3,80000001,          SERIAL-01,  Vendor X                            "
                   " }part{    abcd,     800,  100000,   fff00,    2000,   fe000,      20,     "
                   "200, 8, 2, 301, 100, 7,    1031,LBL}arc{       1,       5, 1, 0, 1, 1, 1}";
        default: {
            char text[kDiskTextMax + kPartTextMax + 64];
            auto part = SamplePart();
            CPartInfoHelper(part.get(), SampleDisk().get()).Describe7(text, sizeof text - 32);
            const size_t n = std::strlen(text);
            DescribeFlags(text + n, sizeof text - n, 3, 5, 0x4f);
            return text;
        }
    }
}

// A text written from a record read back must come out the same when it
// is read and written once more.
void DiskFixedPoint(const DI& first) {
    char t2[kDiskTextMax + 1];
    char t3[kDiskTextMax + 1];
    Check(size_t(DescribeDisk(t2, sizeof t2, &first)) < sizeof t2);
    auto second = std::make_unique<DI>();
    Check(ReadDiskText(t2, 8, second.get()) == 12);
    DescribeDisk(t3, sizeof t3, second.get());
    Check(std::strcmp(t2, t3) == 0);
}

void PartFixedPoint(PI& first) {
    char t2[kPartTextMax + 1];
    char t3[kPartTextMax + 1];
    Check(size_t(DescribePart(t2, sizeof t2, &first)) < sizeof t2);
    auto second = std::make_unique<PI>();
    Check(ReadPartText(t2, 8, second.get()) > 0);
    DescribePart(t3, sizeof t3, second.get());
    Check(std::strcmp(t2, t3) == 0);
}

void RunText(const uint8_t* data, size_t size) {
    if (size < 3) {
        return;
    }
    const int version = int(data[1] % 11) - 1;  // -1 to 9
    const int type = data[2] % 10;
    const std::string valid = ValidText(version);
    const std::vector<uint8_t> bytes =
        Build(std::vector<uint8_t>(valid.begin(), valid.end()), data + 2, size - 2);
    std::string text;
    for (uint8_t b : bytes) {
        text.push_back(b != 0 ? char(b) : ' ');
    }

    // Straight through the readers, without the row's column checks.
    auto disk = std::make_unique<DI>();
    if (ReadDiskText(text.c_str(), version, disk.get()) > 0) {
        DiskFixedPoint(*disk);
    }
    auto part = std::make_unique<PI>();
    if (ReadPartText(text.c_str(), version, part.get()) > 0) {
        PartFixedPoint(*part);
    }
    ARC_INFO info;
    const int n = ReadArcText(text.c_str(), version, &info);
    Check(n >= 0 && n <= 9);
    uint32_t word = 0;
    for (int k = 0; k < 9; ++k) {
        Check(info.flags[k] <= 1);
        word |= uint32_t(info.flags[k]) << k;
    }
    char flags[32];
    DescribeFlags(flags, sizeof flags, info.files, info.level, word);
    ARC_INFO back;
    Check(ReadArcText(flags, 8, &back) == 3);
    Check(std::memcmp(back.flags, info.flags, sizeof info.flags) == 0);
    Check(back.files == info.files && back.level == info.level);

    // And through a row, as the directory keeps it.
    CTableRow row;
    row.field(DBVersion) = version;
    row.field(ArchiveType) = type;
    row.field(SourceDescription) = text.c_str();
    row.field(ArchiveFlags) = text.c_str();
    auto rowDisk = std::make_unique<DI>();
    const int rd = row.GetSourceDiskInfo(rowDisk.get());
    Check(rd == kOk || rd == kWrongType || rd == kBadVersion);
    auto rowPart = std::make_unique<PI>();
    const int rp = row.GetSourcePartInfo(rowPart.get());
    Check(rp == kOk || rp == kWrongType || rp == kBadVersion);
    Check(row.GetArchiveInfo(&info) <= 9);
}

// An archive whose information record is the fuzzer's.
class InfoArchive : public CArchive {
public:
    uint32_t GetInfo2(_GET_ARCHIVE_INFO* info) override {
        *info = record;
        return 0;
    }
    const char* GetArchiveName() override { return "C:/fuzz/archive.vbf"; }
    _GET_ARCHIVE_INFO record;
};

// The archive row filler over any information record: what it writes reads
// back with the newest readers.
void RunFiller(const uint8_t* data, size_t size) {
    auto archive = std::make_unique<InfoArchive>();
    const std::vector<uint8_t> bytes = Build(std::vector<uint8_t>(4370, 0), data, size);
    std::memcpy(archive->record.raw, bytes.data(), std::min<size_t>(bytes.size(), 4370));
    // The record's buffer pointers are the archive's own, never input.
    for (size_t off : {size_t{4330}, size_t{4342}, size_t{4354}}) {
        archive->record.set_u64(off, 0);
    }
    archive->record.set_u32(16, archive->record.u32(16) % 8);
    FieldList fields;
    fields << *archive;
    for (const CTableField& f : fields) {
        if (f.idx() == ArchiveFlags) {
            ARC_INFO info;
            Check(ReadArcText(f.asString(), 8, &info) == 3);
        }
        if (f.idx() == SourceDescription && std::strncmp(f.asString(), "Total", 5) != 0) {
            auto disk = std::make_unique<DI>();
            auto part = std::make_unique<PI>();
            Check(ReadDiskText(f.asString(), 8, disk.get()) == 12 ||
                  ReadPartText(f.asString(), 8, part.get()) > 0);
        }
    }
}

void RunOne(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const int target = (data[0] >> 2) % 6;
    if (target == 5) {
        RunFiller(data, size);
    } else if (target == 4) {
        RunText(data, size);
    } else {
        RunDesc(target, data, size);
    }
}

}  // namespace

#ifdef ORV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunOne(data, size);
    return 0;
}
#else
namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

// Splices of random bytes and of values that steer the readers into valid
// descriptors and texts, short and overlong descriptors, and random texts.
TEST(ArcDescFuzz, FixedBudget) {
    std::mt19937 rng(EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvNumber("ORV_FUZZ_ROUNDS", 3000);
    // Offsets that steer the descriptor readers: sector size, flags, the
    // BIOS number, type, start and size of the compact forms, the disk's
    // packed flags and layout fields.
    static const uint16_t kHot[] = {0,   1,   2,   5,    16,   20,   24,   53,   85,   266,
                                    268, 611, 619, 1088, 1092, 1100, 4370, 4386, 4882, 5766};
    static const uint8_t kBytes[] = {0, 1, 2, 0x10, 0x19, 0x7f, 0x80, 0xff, ',', '}', ' ', '0'};
    for (uint32_t i = 0; i < rounds; ++i) {
        std::vector<uint8_t> input;
        const uint8_t target = uint8_t(rng() % 6);
        const uint8_t mode = uint8_t(target << 2 | (rng() % 2));
        if (target == 5) {
            input = {uint8_t(mode | 2)};
            static const uint16_t kInfo[] = {16,   36,   40,   44,   44 + 12, 44 + 1138,
                                             3150, 3174, 3178, 3300, 4366};
            for (int e = 1 + int(rng() % 4); e > 0; --e) {
                const uint16_t at = rng() % 2 == 0 ? kInfo[rng() % (sizeof kInfo / sizeof kInfo[0])]
                                                   : uint16_t(rng() % 4370);
                const uint8_t n = uint8_t(1 + rng() % 16);
                input.insert(input.end(), {uint8_t(at >> 8), uint8_t(at), n});
                for (int k = 0; k < n; ++k) {
                    input.push_back(uint8_t(rng()));
                }
            }
        } else if (target == 4) {
            input = {uint8_t(mode | (rng() % 4 != 0 ? 2 : 0)), uint8_t(rng()), uint8_t(rng())};
            if ((input[0] & 2) == 0) {
                input.resize(3 + rng() % 600);
                for (size_t k = 3; k < input.size(); ++k) {
                    input[k] = uint8_t(32 + rng() % 95);
                }
            } else {
                for (int e = 1 + int(rng() % 3); e > 0; --e) {
                    const uint16_t at = uint16_t(rng() % 640);
                    const uint8_t n = uint8_t(1 + rng() % 4);
                    input.insert(input.end(), {uint8_t(at >> 8), uint8_t(at), n});
                    for (int k = 0; k < n; ++k) {
                        input.push_back(rng() % 2 == 0 ? kBytes[rng() % sizeof kBytes]
                                                       : uint8_t(rng()));
                    }
                }
            }
        } else if (rng() % 8 == 0) {
            // Whole inputs of any length up to past the large forms.
            const size_t n = rng() % 2 == 0 ? rng() % 600 : rng() % 24000;
            input.resize(1 + n);
            for (size_t k = 1; k < input.size(); ++k) {
                input[k] = uint8_t(rng());
            }
            input[0] = mode;
        } else {
            input = {uint8_t(mode | 2)};
            for (int e = 1 + int(rng() % 3); e > 0; --e) {
                const uint16_t at =
                    rng() % 3 != 0 ? kHot[rng() % (sizeof kHot / sizeof kHot[0])] : uint16_t(rng());
                input.insert(input.end(), {uint8_t(at >> 8), uint8_t(at), 4});
                const uint32_t w = rng() % 2 == 0 ? uint32_t(kBytes[rng() % sizeof kBytes])
                                                        << (8 * (rng() % 4))
                                                  : uint32_t(rng());
                for (int k = 0; k < 4; ++k) {
                    input.push_back(uint8_t(w >> (8 * k)));
                }
            }
        }
        RunOne(input.data(), input.size());
    }
}

}  // namespace
#endif
