// Every act code, known or not, with records of random lengths and random
// contents over the engine on a simulated Mac with one small disk, in
// virtual mode and with writes on: no act may crash, read or write past
// its record, or leave the engine unable to answer the next act. A fixed
// budget of cases from a fixed seed (ORV_FUZZ_SEED and ORV_FUZZ_ROUNDS
// change them); under the sanitizers a crash names its case.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "entry/act_catalogue.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub_entry_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// What runs now, for the report of a crash.
char g_case[160] = "";

void NameCase() {
    std::fprintf(stderr, "stub act fuzz case: %s\n", g_case);
}

// Acts whose record is a caller's function, or a table of them, that the
// engine calls later; the settings record, which names the folders the
// engine writes in; and the estimate, whose record points at the caller's
// wipe request; the job and notification acts whose records hold the
// addresses of the caller's operation record, script request, recipients
// or report texts. Random bytes there are a caller's fault by contract.
bool TakesCode(uint32_t code) {
    return code == 8 || code == 257 || code == 275 || code == 289 || code == 531 || code == 897 ||
           code == 899 || (code >= 935 && code <= 937);
}

uint64_t FromEnv(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

class StubActsFuzz : public StubEntry {
protected:
    // Random bytes, never '/': a record's path stays inside the working
    // folder.
    void Fill(std::vector<uint8_t>& record, int shape) {
        std::uniform_int_distribution<int> byte(0, 255);
        switch (shape) {
            case 0:  // zeros
                break;
            case 1:  // random throughout
                for (auto& b : record) {
                    b = uint8_t(byte(m_random));
                }
                break;
            case 2:  // zeros with a few random bytes
                for (size_t n = record.empty() ? 0 : 1 + record.size() / 64; n-- > 0;) {
                    record[m_random() % record.size()] = uint8_t(byte(m_random));
                }
                break;
            default:  // zeros with live handles at random places
                for (size_t n = record.size() < 8 ? 0 : 1 + record.size() / 256; n-- > 0;) {
                    const uint64_t h =
                        m_handles.empty() ? 0 : m_handles[m_random() % m_handles.size()];
                    std::memcpy(record.data() + m_random() % (record.size() - 7), &h, 8);
                }
                break;
        }
        for (auto& b : record) {
            if (b == '/') {
                b = '.';
            }
        }
    }
    size_t Length(uint32_t code) {
        const ActRow* row = FindActRow(int32_t(code));
        const size_t size = row != nullptr ? row->recordSize : 0;
        switch (m_random() % 6) {
            case 0:
                return 0;
            case 1:
                return 1 + m_random() % 16;
            case 2:
                return size > 0 ? size - 1 : 24;
            case 3:
                return size > 0 ? size : 2625;
            case 4:
                return size + 1 + m_random() % 64;
            default:
                return m_random() % 6000;
        }
    }
    // The handles a caller sees: the disks of act 21's snapshot and the
    // partitions act 129 finds.
    void CollectHandles() {
        m_handles.clear();
        for (uint32_t n = 0; n < 4; ++n) {
            _DISK_HANDLE_INFO h{n, 0};
            if (stubAct(0, 21, &h, sizeof h) != 0 || h.diskHandle == 0) {
                continue;
            }
            // Copies: the records are packed.
            const uint64_t disk = h.diskHandle;
            m_handles.push_back(disk);
            _PART_FIND_INFO find{};
            find.primary = 1;
            find.diskHandle = disk;
            const uint64_t part =
                stubAct(0, 129, &find, sizeof find) == 0 ? uint64_t(find.partHandle) : 0;
            if (part != 0) {
                m_handles.push_back(part);
            }
        }
    }

    std::mt19937_64 m_random{FromEnv("ORV_FUZZ_SEED", 20261220)};
    std::vector<uint64_t> m_handles;
};

TEST_F(StubActsFuzz, RandomRecordsForEveryActCode) {
    ASSERT_TRUE(AddDisk()) << m_why;
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(&NameCase);
#endif
    const uint64_t rounds = FromEnv("ORV_FUZZ_ROUNDS", 1);
    uint64_t cases = 0;
    for (uint64_t round = 0; round < rounds; ++round) {
        for (int write : {0, 1}) {
            CBaseObj::m_writeEnable = uint32_t(write);
            CollectHandles();
            for (uint32_t code = 0; code < 1000; ++code) {
                if (TakesCode(code)) {
                    continue;
                }
                for (int shape = 0; shape < 4; ++shape) {
                    const size_t length = Length(code);
                    // Exactly the length given, on the heap: a read or a
                    // write past it is caught.
                    // Act 286 takes an error code where the others take the
                    // length, and writes a text's address into its 8 bytes.
                    std::vector<uint8_t> record(code == 286 ? 8 : length);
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
    CBaseObj::m_writeEnable = 0;
    // The engine still answers: the layout record reads back.
    std::vector<uint8_t> layout(1 << 16);
    std::snprintf(g_case, sizeof g_case, "the act after the fuzz");
    EXPECT_EQ(stubAct(0, 7, layout.data(), layout.size()), 0u);
    EXPECT_GT(cases, 0u);
}

}  // namespace
