// The virtual-drive archive acts (the whole range 832 to 895) with random
// records of random lengths through the public act entry, over the engine
// on a simulated Mac with one small disk and an archive orv_vdarc made of
// a qemu-made VHDX drive, with the archive's key, its index file and small
// item numbers planted where the records keep them: no act may crash, read
// or write past its record, or leave the engine unable to answer. A fixed
// budget from a fixed seed (ORV_FUZZ_SEED and ORV_FUZZ_ROUNDS change it);
// under the sanitizers a crash names its case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

const std::string kTool = ORV_VDARC_TOOL;

char g_case[160] = "";

void NameCase() {
    std::fprintf(stderr, "virtual-drive act fuzz case: %s\n", g_case);
}

uint64_t FromEnv(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

// The selector's index path inside the records that begin with one.
constexpr size_t kSelectorPath = 40 + 165;

class VdarcActsFuzz : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("qemu-img", "sgdisk", "mkfs.fat");
        ASSERT_NE(::getcwd(m_old, sizeof m_old), nullptr);
        ASSERT_EQ(::chdir(m_work.path().c_str()), 0);
        std::snprintf(m_params + 8, 1032, "%s", (m_work / "data").c_str());
        m_index = m_work / "arc.vfi";
        std::string out;
        ASSERT_EQ(RunShell("cd " + Quote(m_work.path()) +
                               " && truncate -s 16M disk.raw"
                               " && sgdisk -o -n 1:2048:+8M -t 1:0700 -n 2:0:0 -t 2:0700 "
                               "disk.raw >/dev/null"
                               " && truncate -s 8M p1.img && mkfs.fat p1.img >/dev/null"
                               " && dd if=p1.img of=disk.raw bs=512 seek=2048 conv=notrunc "
                               "status=none && qemu-img convert -O vhdx disk.raw hdd-0.vhdx && " +
                               Quote(kTool) +
                               " index arc.vfi hdd-0.vhdx 2>&1 && mkdir kept && cp arc.vfi "
                               "hdd-0.vhdx kept/",
                           &out),
                  0)
            << out;
        ASSERT_TRUE(m_mac.AddGptDisk(0, 32, {{"EF00", 8, "EFI"}, {"0700", 0, "BC"}}, &m_why))
            << m_why;
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    }
    // The delete and merge acts may remove or change the archive for good
    // when a planted record asks them to: it is put back as it was made.
    bool PutBackWhenGone() {
        const std::string drive = m_work / "hdd-0.vhdx";
        if (::access(m_index.c_str(), F_OK) == 0 && ::access(drive.c_str(), F_OK) == 0) {
            return false;
        }
        EXPECT_EQ(RunShell("cd " + Quote(m_work.path()) + " && cp kept/arc.vfi kept/hdd-0.vhdx ."),
                  0);
        return true;
    }
    void TearDown() override {
        CBaseObj::m_writeEnable = 0;
        stubDone();
        ASSERT_EQ(::chdir(m_old), 0);
    }
    // The archive's key, as act 852 gives it.
    uint64_t Key() {
        std::vector<uint8_t> r(_GET_VIRTUAL_DRIVES_ARCHIVE_INFO::kSize, 0);
        std::memcpy(r.data() + kSelectorPath, m_index.data(), m_index.size());
        EXPECT_EQ(stubAct(0, 852, r.data(), r.size()), 0u);
        uint64_t key = 0;
        std::memcpy(&key, r.data() + _GET_VIRTUAL_DRIVES_ARCHIVE_INFO::kOffGuid, 8);
        return key;
    }
    void Fill(std::vector<uint8_t>& record, int shape, uint64_t key) {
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
                // The archive named as the records name it, items small.
                if (record.size() >= 16) {
                    std::memcpy(record.data(), &key, 8);
                    const uint32_t disk = uint32_t(m_random() % 3);
                    const uint32_t part =
                        m_random() % 4 == 0 ? 0xFFFFFFFF : uint32_t(m_random() % 5);
                    std::memcpy(record.data() + 8, &disk, 4);
                    std::memcpy(record.data() + 12, &part, 4);
                }
                if (record.size() > kSelectorPath + m_index.size() && m_random() % 2 == 0) {
                    std::memset(record.data(), 0, 8);
                    std::memcpy(record.data() + kSelectorPath, m_index.data(), m_index.size() + 1);
                }
                for (size_t n = record.size() / 512; n-- > 0;) {
                    record[16 + m_random() % (record.size() - 16)] = uint8_t(byte(m_random));
                }
                break;
        }
        // Paths the records carry stay inside the working folder, but for
        // the archive's own.
        const bool own =
            record.size() > kSelectorPath + m_index.size() &&
            std::memcmp(record.data() + kSelectorPath, m_index.data(), m_index.size() + 1) == 0;
        for (size_t i = 0; i < record.size(); ++i) {
            if (record[i] == '/' && !(own && i >= kSelectorPath && i < kSelectorPath + 1024)) {
                record[i] = '.';
            }
        }
    }
    size_t Length() {
        static const size_t kSizes[] = {0,    1,    16,   22,   24,   28,   1372, 1392, 2140,
                                        2196, 2214, 2664, 2667, 2741, 2809, 2842, 2845, 3168,
                                        3375, 3425, 4533, 4973, 5549, 5625, 9193, 11288};
        switch (m_random() % 3) {
            case 0:
                return kSizes[m_random() % std::size(kSizes)];
            case 1:
                return kSizes[m_random() % std::size(kSizes)] + m_random() % 64;
            default:
                return m_random() % 12000;
        }
    }

    std::mt19937_64 m_random{FromEnv("ORV_FUZZ_SEED", 20270102)};
    plat::testing::TestMachine m_mac;
    plat::testing::TempDir m_work;
    char m_old[4096] = {};
    char m_params[1040] = {};
    std::string m_index;
    std::string m_why;
};

TEST_F(VdarcActsFuzz, RandomRecordsForEveryVirtualDriveAct) {
    const uint64_t key = Key();
    ASSERT_NE(key, 0u);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(&NameCase);
#endif
    const uint64_t rounds = FromEnv("ORV_FUZZ_ROUNDS", 1);
    uint64_t cases = 0;
    uint64_t answered = 0;  // queries that found the planted archive
    uint64_t putBack = 0;
    for (uint64_t round = 0; round < rounds; ++round) {
        for (int write : {0, 1}) {
            CBaseObj::m_writeEnable = uint32_t(write);
            for (uint32_t code = 832; code <= 895; ++code) {
                for (int shape = 0; shape < 4; ++shape) {
                    for (int k = 0; k < 2; ++k) {
                        const size_t length = Length();
                        std::vector<uint8_t> record(length);
                        Fill(record, shape, key);
                        if (code == 856 && length >= 28) {
                            // Its answer is an array the caller frees.
                            std::memset(record.data() + 16, 0, 12);
                        }
                        std::snprintf(g_case, sizeof g_case,
                                      "round %llu, writes %d, act %u, shape %d, length %zu",
                                      static_cast<unsigned long long>(round), write, code, shape,
                                      length);
                        const uint32_t r =
                            stubAct(0, code, record.empty() ? nullptr : record.data(), length);
                        if (code == 856 && r == 0 && length >= 28) {
                            void* deps = nullptr;
                            std::memcpy(&deps, record.data() + 20, sizeof deps);
                            std::free(deps);
                        }
                        ++cases;
                        putBack += PutBackWhenGone() ? 1 : 0;
                        answered += r == 0 && code >= 852 && code <= 867 ? 1 : 0;
                    }
                }
            }
        }
    }
    CBaseObj::m_writeEnable = 0;
    std::snprintf(g_case, sizeof g_case, "the acts after the fuzz");
    // The engine still answers, and the archive still reads.
    std::vector<uint8_t> layout(1 << 16);
    EXPECT_EQ(stubAct(0, 7, layout.data(), layout.size()), 0u);
    EXPECT_EQ(Key(), key);
    EXPECT_GT(cases, 0u);
    std::printf("%llu cases, the archive put back %llu times\n",
                static_cast<unsigned long long>(cases), static_cast<unsigned long long>(putBack));
    EXPECT_GT(answered, 0u) << "no planted record reached an answer";
}

}  // namespace
