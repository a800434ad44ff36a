// Information and merge blocks from the fuzzer. The input's first byte
// picks the target: an information block of one of the three layouts, or a
// merge block stored in an index file; the rest is a whole block or an
// edit spliced into a valid one, so that most inputs get past the layout
// checks. A block the checks accept must read without leaving its buffer
// (the sanitizers watch) and stay accepted after the edits this system
// makes to it; a merge block is either loaded, refused with 0x12027 or
// replaced by an empty one.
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

#include "core/api/rwblock.h"
#include "ite/index_file.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/copy/copy_index_files.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <random>
#endif

namespace {

namespace bi = StubBackupInfoIndex;

std::vector<uint8_t> ValidInfo(int layout) {
    auto b = bi::MakeInfoBlock(layout);
    b->Initialize(bi::kInfoSize, true);
    b->SetArchiveGuid(1, 2);
    b->SetArchivePath("/backups/disk.vbf");
    b->SetParentIndexPath("/backups/parent.vfi");
    b->AddChildIndexFileInfo("/backups/c1.vfi");
    b->AddChildIndexFileInfo("/backups/c2.vfi");
    b->AddCommentStrings("comment", nullptr);
    uint32_t size = 0;
    const uint8_t* p = b->QueryBuffer(&size);
    return std::vector<uint8_t>(p, p + size);
}

std::vector<uint8_t> ValidMerge() {
    bi::CBackupIndexBlock b(nullptr);
    b.CreateMergeBlock(3);
    b.AddMergedArchiveEx("a.vbf", 1, 0, 0);
    b.AddMergedArchiveEx("b.vbf", 2, 1, 1);
    b.AddMergedArchiveEx("c.vbf", 3, 1, 2);
    return std::vector<uint8_t>(b.MergeBlock(), b.MergeBlock() + b.MergeBlockBytes());
}

// Bit 1 of the mode byte clear: the rest is the block (padded). Set: two
// bytes of offset and one of length choose what of the valid block the
// rest replaces.
std::vector<uint8_t> BlockOf(std::vector<uint8_t> base, const uint8_t* data, size_t size) {
    if ((data[0] & 2) == 0) {
        std::vector<uint8_t> raw(data + 1, data + size);
        raw.resize(base.size(), 0);
        std::memcpy(raw.data(), base.data(), 32);  // the index file's header
        return raw;
    }
    if (size < 4) {
        return base;
    }
    const size_t at = (size_t(data[1]) << 8 | data[2]) % base.size();
    const size_t cut = std::min<size_t>(data[3], base.size() - at);
    const size_t n = std::min(size - 4, base.size() - at);
    std::vector<uint8_t> out = base;
    (void)cut;
    std::memcpy(out.data() + at, data + 4, n);
    return out;
}

volatile uint8_t g_sink;

void Touch(const uint8_t* p, size_t n) {
    for (size_t i = 0; p != nullptr && i < n; ++i) {
        g_sink = g_sink ^ p[i];
    }
}

void Touch(const char* s) {
    if (s != nullptr) {
        Touch(reinterpret_cast<const uint8_t*>(s), std::strlen(s) + 1);
    }
}

void ReadAll(const bi::IBackupInfoBlock& b) {
    Touch(b.ArchivePath());
    Touch(b.BaseIndexPath());
    Touch(b.ParentIndexPath());
    auto parent = b.GetPrevIndexFileInfo();
    Touch(parent ? parent->path : nullptr);
    for (uint32_t i = 0; i < b.Children() && i < 64; ++i) {
        auto child = b.GetChildIndexFileInfo(i);
        Touch(child ? child->path : nullptr);
    }
    uint32_t n = 0;
    const uint8_t* p = b.GetAdditionalData(&n);
    Touch(p, n);
    p = b.GetExcludes(&n);
    Touch(p, n);
    p = b.GetVssWriters(&n);
    Touch(p, n);
}

void RunInfo(int layout, const uint8_t* data, size_t size) {
    const std::vector<uint8_t> block = BlockOf(ValidInfo(layout), data, size);
    auto b = bi::MakeInfoBlock(layout);
    b->Initialize(bi::kInfoSize, false);
    uint32_t bytes = 0;
    std::memcpy(b->QueryBuffer(&bytes), block.data(), bi::kInfoSize);
    if (b->Validate() != 0) {
        return;
    }
    ReadAll(*b);
    // Edits of an accepted block keep it inside its room.
    b->AddChildIndexFileInfo("/backups/new.vfi");
    b->SetArchivePath("/backups/moved.vbf");
    b->DeleteChildIndexFileInfo("/backups/c1.vfi");
    b->AddCommentStrings("another comment", nullptr);
    if (b->Validate() != 0) {
        std::abort();
    }
    ReadAll(*b);
}

std::string TempPath() {
    const char* tmp = std::getenv("TMPDIR");
    std::string p =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/backup_index_fuzz_XXXXXX";
    std::vector<char> name(p.begin(), p.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd >= 0) {
        close(fd);
    }
    return std::string(name.data());
}

const std::string& IndexPath() {
    static const std::string path = TempPath();
    // Gone when the process ends, also after a failed case.
    static const int removal = std::atexit([] { std::remove(IndexPath().c_str()); });
    (void)removal;
    return path;
}

void RunMerge(const uint8_t* data, size_t size) {
    std::vector<uint8_t> block = BlockOf(ValidMerge(), data, size);
    std::remove(IndexPath().c_str());
    _STUB_FILE_INFO l;
    std::memset(&l, 0, sizeof l);
    std::memcpy(l.path, IndexPath().data(), IndexPath().size());
    api::IDeviceRWBlock* dev = nullptr;
    api::IIndexFile* index = nullptr;
    if (CopyIndexFiles() == nullptr ||
        CopyIndexFiles()->GetFile(nullptr, nullptr, &l, ICopyIndexFiles::kWrite, &dev, &index) !=
            0) {
        std::abort();
    }
    uint64_t written = 0;
    index->AppendBlock(block.data(), block.size(), true, &written);
    {
        bi::CBackupIndexBlock b(index);
        const uint32_t r = b.CreateMergeBlock(0);
        if (r != 0 && r != 0x12027) {
            std::abort();
        }
        ARCHIV_GUID g = 0;
        b.GetArchiveGuid(g);
        for (uint32_t w = b.GetFirstMergedGuid(1, g); w == 0; w = b.GetNextMergedGuid(1, g)) {
        }
        for (uint32_t w = b.GetLastMergedGuid(1, g); w == 0; w = b.GetPrevMergedGuid(1, g)) {
        }
        b.AddMergedArchiveEx("d.vbf", 4, 1, 3);
    }
    index->Destroy();
    dev->Destroy();
}

void RunOne(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const int target = (data[0] >> 2) % 4;
    if (target == 3) {
        RunMerge(data, size);
    } else {
        RunInfo(target, data, size);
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

// Splices of random bytes and of the layouts' own values into valid
// blocks, mostly over the counts and offsets, and whole random blocks.
TEST(BackupIndexFuzz, FixedBudget) {
    std::mt19937 rng(EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvNumber("ORV_FUZZ_ROUNDS", 3000);
    // Offsets of the fields that steer the readers.
    static const uint16_t kHot[] = {36,   60,   82,   86,   90,   94,   98,   102,
                                    106,  110,  114,  118,  122,  126,  130,  150,
                                    1774, 1778, 1782, 1786, 7446, 7450, 7454, 7458};
    static const uint32_t kWords[] = {0,          1,          2,          0xFFFF,     0x10000,
                                      16229,      16230,      16384,      0x7FFFFFFF, 0xFFFFFFFF,
                                      0x2A2A2A2A, 0x2B2B2B2B, 0x20111118, 0x20121212};
    for (uint32_t i = 0; i < rounds; ++i) {
        std::vector<uint8_t> input;
        const uint8_t target = uint8_t(rng() % 4) << 2;
        if (rng() % 8 == 0) {
            input.resize(1 + rng() % 2000);
            for (auto& b : input) {
                b = uint8_t(rng());
            }
            input[0] = target;
        } else {
            uint16_t at = target == 12 ? uint16_t(32 + rng() % 600)
                                       : kHot[rng() % (sizeof kHot / sizeof kHot[0])];
            if (rng() % 4 == 0) {
                at = uint16_t(rng() % bi::kInfoSize);
            }
            input = {uint8_t(target | 2), uint8_t(at >> 8), uint8_t(at), 4};
            const uint32_t w = rng() % 2 == 0 ? kWords[rng() % (sizeof kWords / sizeof kWords[0])]
                                              : uint32_t(rng());
            for (int k = 0; k < 4; ++k) {
                input.push_back(uint8_t(w >> (8 * k)));
            }
        }
        RunOne(input.data(), input.size());
    }
    std::remove(IndexPath().c_str());
}

}  // namespace
#endif
