#include "vozd/src/block_journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"

namespace {

using VOZD::CBlockJournal;
using VOZD::JournalHeader;

constexpr uint32_t kBlock = 512;
constexpr uint32_t kList = 1024;  // 62 entries a list
constexpr uint64_t kAreaBytes = 256 * 1024;
constexpr uint64_t kVolumeBytes = 1024 * 1024;

// The journal area and the volume in memory; the volume is the device.
class MemHost final : public VOZD::IJournalHost {
public:
    MemHost() : area(kAreaBytes, 0), volume(kVolumeBytes, 512) {}

    api::Result JournalAreaIo(uint64_t pos, void* buffer, uint32_t length, bool write) override {
        EXPECT_LE(pos + length, area.size());
        write ? std::memcpy(&area[pos], buffer, length) : std::memcpy(buffer, &area[pos], length);
        return api::kOk;
    }
    api::Result JournalWriteHeader(const uint8_t* header, uint32_t length, uint32_t) override {
        std::memcpy(area.data(), header, length);
        return api::kOk;
    }
    api::Result JournalReadHome(uint64_t offset, void* buffer, uint32_t length) override {
        return volume.ReadBytes(offset, buffer, length, 0);
    }
    api::Result JournalWriteHome(uint64_t offset, const void* buffer, uint32_t length,
                                 bool) override {
        if (failHome) {
            return api::kErrWrite;
        }
        ++homeWrites;
        return volume.WriteBytes(offset, buffer, length, 0);
    }
    bool JournalHomeValid(uint64_t offset, uint32_t length) override {
        return offset <= kVolumeBytes && length <= kVolumeBytes - offset;
    }

    std::vector<uint8_t> area;
    testing_dev::MemDevice volume;
    bool failHome = false;
    int homeWrites = 0;
};

class BlockJournal : public ::testing::Test {
public:
    // An open journal over the host, empty or as its header says.
    void Open(CBlockJournal* j, bool fromDisk) {
        j->Attach(&host, &host.volume, env.mm, nullptr);
        j->blockSize = kBlock;
        j->headerBytes = kBlock;
        j->header = static_cast<uint8_t*>(env.mm->Malloc(kBlock, api::kMallocZero));
        j->blhdr = static_cast<uint8_t*>(env.mm->Malloc(kList, api::kMallocZero));
        j->units = uint32_t(kAreaBytes / kBlock);
        j->maxTransaction = 128;
        j->maxRunBytes = 8 * kBlock;
        if (fromDisk) {
            bool swapped = false;
            uint32_t computed = 0;
            ASSERT_TRUE(
                CBlockJournal::DecodeHeader(host.area.data(), &j->hdr, &swapped, &computed));
            ASSERT_EQ(j->hdr.checksum, computed);
        } else {
            j->hdr = JournalHeader{CBlockJournal::kMagic,
                                   CBlockJournal::kEndian,
                                   kBlock,
                                   kBlock,
                                   kAreaBytes,
                                   kList,
                                   0,
                                   kBlock,
                                   7};
        }
    }

    static std::string Fill(char c, size_t blocks = 1) { return std::string(blocks * kBlock, c); }

    // Commits and flushes `writes` with every home write failing: the
    // journal holds them, committed, as a crash after its header leaves it.
    void Journal(const std::vector<std::pair<uint64_t, std::string>>& writes) {
        CBlockJournal j;
        Open(&j, false);
        for (const auto& [offset, data] : writes) {
            ASSERT_EQ(j.Write(offset, data.data(), data.size(), false), api::kOk);
        }
        j.Commit();
        host.failHome = true;
        EXPECT_NE(j.Flush(), api::kOk);
        host.failHome = false;
        j.Release();
    }

    // The first block list, its checksum made right again after `edit`.
    template <typename Edit>
    void EditFirstList(Edit edit) {
        uint8_t* list = &host.area[base::LoadLe64(&host.area[8])];
        edit(list);
        base::StoreLe32(list + 8, 0);
        base::StoreLe32(list + 8, ~VOZD::JournalChecksum(list, 32));
    }

    testing_services::EngineServices env{false};
    MemHost host;
};

// What a flush leaves in the journal a replay writes home: single blocks,
// runs joined into one entry, runs longer than an entry may be, and more
// entries than one list holds.
TEST_F(BlockJournal, FlushedListsReplayHome) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, std::string>> writes;
    };
    std::vector<std::pair<uint64_t, std::string>> scattered;
    for (int i = 0; i < 150; ++i) {
        scattered.emplace_back(uint64_t(i) * 2 * kBlock, Fill(char('A' + i % 26)));
    }
    const std::vector<Case> cases = {
        {"one block", {{4096, Fill('a')}}},
        {"a run", {{8192, Fill('b', 5)}}},
        {"a run longer than an entry", {{65536, Fill('c', 20)}}},
        {"more entries than a list holds", scattered},
        {"a part of a block keeps the rest", {{kBlock * 3 + 100, std::string(50, 'p')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = MemHost{};
        for (size_t i = 0; i < host.volume.bytes.size(); ++i) {
            host.volume.bytes[i] = uint8_t(i * 7);
        }
        std::vector<uint8_t> expected = host.volume.bytes;
        for (const auto& [offset, data] : c.writes) {
            std::memcpy(&expected[offset], data.data(), data.size());
        }
        Journal(c.writes);
        EXPECT_EQ(host.homeWrites, 0);
        CBlockJournal j;
        Open(&j, true);
        EXPECT_NE(j.hdr.start, j.hdr.end);
        ASSERT_EQ(j.Replay(), api::kOk);
        EXPECT_TRUE(host.volume.bytes == expected);
        EXPECT_EQ(j.hdr.start, j.hdr.end);
        j.Release();
    }
}

// Damage a replay must not write home, each as the format says: an empty
// journal, or a refusal that leaves volume and journal as they are.
TEST_F(BlockJournal, DamagedListsWriteNothingHome) {
    struct Case {
        const char* name;
        void (*damage)(BlockJournal* t);
        bool replays;  // false: the replay fails
    };
    const std::vector<Case> cases = {
        {"a torn block in the transaction",
         [](BlockJournal* t) {
             const uint64_t list = base::LoadLe64(&t->host.area[8]);
             t->host.area[list + kList + kBlock + 10] ^= 1;  // the second entry's data
         },
         true},
        {"a list header that does not sum",
         [](BlockJournal* t) { t->host.area[base::LoadLe64(&t->host.area[8]) + 8] ^= 1; }, true},
        {"counts that reach past the list",
         [](BlockJournal* t) {
             t->EditFirstList([](uint8_t* l) {
                 // Empty killed entries up to the list's end: the last
                 // counted one would lie past it.
                 base::StoreLe16(l, kList / 16);
                 base::StoreLe16(l + 2, kList / 16);
                 for (uint32_t e = 32 + 3 * 16; e < kList; e += 16) {
                     base::StoreLe64(l + e, ~uint64_t{0});
                     base::StoreLe32(l + e + 8, 0);
                 }
             });
         },
         false},
        {"more data than the list uses",
         [](BlockJournal* t) {
             t->EditFirstList([](uint8_t* l) { base::StoreLe32(l + 32 + 16 + 8, 64 * kBlock); });
         },
         true},
        {"a home past the volume",
         [](BlockJournal* t) {
             t->EditFirstList(
                 [](uint8_t* l) { base::StoreLe64(l + 32 + 32, kVolumeBytes / kBlock); });
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = MemHost{};
        // Three separate blocks: three entries in one list.
        Journal({{0, Fill('x')}, {4 * kBlock, Fill('y')}, {8 * kBlock, Fill('z')}});
        c.damage(this);
        const std::vector<uint8_t> volume = host.volume.bytes;
        const std::vector<uint8_t> area = host.area;
        CBlockJournal j;
        Open(&j, true);
        const api::Result r = j.Replay();
        EXPECT_EQ(host.homeWrites, 0);
        EXPECT_TRUE(host.volume.bytes == volume);
        if (c.replays) {
            EXPECT_EQ(r, api::kOk);
            EXPECT_EQ(base::LoadLe64(&host.area[8]), base::LoadLe64(&host.area[16]))
                << "the journal is empty";
        } else {
            EXPECT_NE(r, api::kOk);
            EXPECT_TRUE(host.area == area) << "a refusal writes nothing";
        }
        j.Release();
    }
}

}  // namespace
