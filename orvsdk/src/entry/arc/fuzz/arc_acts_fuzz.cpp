// The sector-archive acts and the incremental acts with random records of
// random lengths through the public act entry, over the engine on a
// simulated Mac with one small disk, with open archives, live read/write
// blocks and the model's handles planted in the records: no act may crash,
// read or write past its record, follow a value the engine did not hand
// out, or leave the engine unable to answer. A fixed budget from a fixed
// seed (ORV_FUZZ_SEED and ORV_FUZZ_ROUNDS change it); under the
// sanitizers a crash names its case.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/testing/arc_info_kit.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

char g_case[160] = "";

void NameCase() {
    std::fprintf(stderr, "archive act fuzz case: %s\n", g_case);
}

uint64_t FromEnv(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

// Every code of the range but those whose record is, by contract, a
// caller's function the engine calls later (275 statistics print, 289
// progress functions) or points at the caller's comment bytes (314, 315).
std::vector<uint32_t> Codes() {
    std::vector<uint32_t> codes;
    for (uint32_t c = 272; c <= 347; ++c) {
        if (c != 275 && c != 289 && c != 314 && c != 315) {
            codes.push_back(c);
        }
    }
    codes.push_back(375);
    codes.push_back(380);
    return codes;
}

// The offsets where the records of these acts keep handles and block
// values.
constexpr size_t kHandleOffsets[] = {0, 4, 5, 8, 12, 16, 20, 923, 919};

// The engine in a working folder of its own, on a simulated Mac with one
// 32 MiB GPT disk.
class ArcActsFuzz : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        const std::string data = m_work / "data";
        std::snprintf(m_params + 8, 1032, "%s", data.c_str());
    }
    void TearDown() override {
        stubDone();
        ASSERT_EQ(::chdir(m_old), 0);
    }
    bool AddDisk() {
        return m_mac.AddGptDisk(0, 32, {{"EF00", 8, "EFI"}, {"AF00", 12, "Mac"}, {"0700", 0, "BC"}},
                                &m_why);
    }
    void Fill(std::vector<uint8_t>& record, int shape) {
        std::uniform_int_distribution<int> byte(0, 255);
        switch (shape) {
            case 0:
                break;
            case 1:
                for (auto& b : record) {
                    b = uint8_t(byte(m_random));
                }
                break;
            case 2:
                for (size_t n = record.empty() ? 0 : 1 + record.size() / 64; n-- > 0;) {
                    record[m_random() % record.size()] = uint8_t(byte(m_random));
                }
                break;
            default:
                // Live values where the records keep them, and elsewhere.
                for (size_t off : kHandleOffsets) {
                    if (off + 8 <= record.size() && !m_live.empty() && m_random() % 2 == 0) {
                        const uint64_t v = m_live[m_random() % m_live.size()];
                        std::memcpy(record.data() + off, &v, 8);
                    }
                }
                for (size_t n = record.size() < 8 ? 0 : 1 + record.size() / 512; n-- > 0;) {
                    const uint64_t v = m_live.empty() ? 0 : m_live[m_random() % m_live.size()];
                    std::memcpy(record.data() + m_random() % (record.size() - 7), &v, 8);
                }
                break;
        }
        // A record's paths stay inside the working folder.
        for (auto& b : record) {
            if (b == '/') {
                b = '.';
            }
        }
    }
    size_t Length() {
        static const size_t kSizes[] = {0,    1,    8,    9,    15,   16,   20,   25,   517,  1095,
                                        1096, 1119, 1120, 1224, 1847, 2115, 2120, 3974, 4370, 6644};
        switch (m_random() % 3) {
            case 0:
                return kSizes[m_random() % std::size(kSizes)];
            case 1:
                return kSizes[m_random() % std::size(kSizes)] + m_random() % 64;
            default:
                return m_random() % 7000;
        }
    }
    // Archive files opened through act 278, a block of each through act
    // 320, and the model's disk and partition handles.
    void CollectLive() {
        m_live.clear();
        m_opened = 0;
        for (const std::string& path : m_archives) {
            std::vector<uint8_t> r(_GET_ARC_HANDLE_INFO::kOffNames + path.size() + 2, 0);
            const uint32_t len = uint32_t(r.size());
            std::memcpy(r.data(), &len, 4);
            std::memcpy(r.data() + _GET_ARC_HANDLE_INFO::kOffNames + 1, path.data(), path.size());
            if (stubAct(0, 278, r.data(), r.size()) != 0) {
                continue;
            }
            uint64_t h = 0;
            std::memcpy(&h, r.data() + _GET_ARC_HANDLE_INFO::kOffHandle, 8);
            m_live.push_back(h);
            ++m_opened;
            _ARC_RW_BLOCK_INFO block{h, 0};
            if (stubAct(0, 320, &block, sizeof block) == 0 && block.block != 0) {
                m_live.push_back(block.block);
            }
        }
        for (uint32_t n = 0; n < 2; ++n) {
            _DISK_HANDLE_INFO d{n, 0};
            if (stubAct(0, 21, &d, sizeof d) == 0 && d.diskHandle != 0) {
                const uint64_t disk = d.diskHandle;
                m_live.push_back(disk);
                _PART_FIND_INFO find{};
                find.primary = 1;
                find.diskHandle = disk;
                if (stubAct(0, 129, &find, sizeof find) == 0 && find.partHandle != 0) {
                    m_live.push_back(uint64_t(find.partHandle));
                }
            }
        }
    }

    std::mt19937_64 m_random{FromEnv("ORV_FUZZ_SEED", 20270102)};
    std::vector<uint64_t> m_live;
    std::vector<std::string> m_archives;
    size_t m_opened = 0;
    plat::testing::TestMachine m_mac;
    plat::testing::TempDir m_work;
    char m_old[4096] = {};
    char m_params[1040] = {};
    std::string m_why;
};

TEST_F(ArcActsFuzz, RandomRecordsForEveryArchiveAct) {
    ASSERT_TRUE(AddDisk()) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    for (const char* name : {"a.vbf", "b.vbf"}) {
        const std::string path = m_work / name;
        arcinfo::Spec spec;
        spec.options = IMGHDR::kOptSigned;
        arcinfo::MakeArchive(path, spec);
        m_archives.push_back(path);
    }
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(&NameCase);
#endif
    const uint64_t rounds = FromEnv("ORV_FUZZ_ROUNDS", 1);
    uint64_t cases = 0;
    for (uint64_t round = 0; round < rounds; ++round) {
        for (int write : {0, 1}) {
            CBaseObj::m_writeEnable = uint32_t(write);
            CollectLive();
            EXPECT_GT(m_opened, 0u) << "no archive to plant";
            for (uint32_t code : Codes()) {
                for (int shape = 0; shape < 4; ++shape) {
                    for (int k = 0; k < 2; ++k) {
                        const size_t length = Length();
                        std::vector<uint8_t> record(length);
                        Fill(record, shape);
                        std::snprintf(g_case, sizeof g_case,
                                      "round %llu, writes %d, act %u, shape %d, length %zu",
                                      static_cast<unsigned long long>(round), write, code, shape,
                                      length);
                        stubAct(0, code, record.empty() ? nullptr : record.data(), length);
                        ++cases;
                    }
                }
            }
        }
    }
    CBaseObj::m_writeEnable = 0;
    std::snprintf(g_case, sizeof g_case, "the acts after the fuzz");
    std::vector<uint8_t> layout(1 << 16);
    EXPECT_EQ(stubAct(0, 7, layout.data(), layout.size()), 0u);
    // An archive still opens and checks.
    CollectLive();
    EXPECT_GT(m_opened, 0u);
    EXPECT_GT(cases, 0u);
}

}  // namespace
