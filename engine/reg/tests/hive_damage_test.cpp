/*
 * Feeds damaged hives to the engine and checks that each is either refused at opening or reported
 * as damaged, without a write to a file that did not open. Tests build a sample hive in memory,
 * spoil it either in the raw bytes or through the engine's own cells, and pass the bytes to a
 * common exercise step. That step opens them read-only to check and walk them, then opens a fresh
 * copy for editing. The last test repeats this with seeded random changes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "hive_support.h"
#include "reg/regnt.h"

namespace reg_test {
namespace {

reg::Name N8(const char* s) {
    return reg::Name{reinterpret_cast<const uint8_t*>(s), false, uint32_t(strlen(s))};
}

// Visits every key and value through the C functions; the first failure
// ends the walk. Bounded, so a looping hive cannot hold it.
reg::Result Walk(reg::HREG h, reg::HKEY key, int depth, int& budget) {
    // The budget is passed by reference, so it counts keys over the whole walk and not per branch.
    // Running out returns kOk: a loop in the hive is left for CheckReg to report, not for this
    // function.
    if (depth > 40 || --budget < 0) {
        return api::kOk;
    }
    for (uint32_t i = 0;; ++i) {
        const uint8_t *name, *data;
        bool wide;
        uint32_t len, size;
        reg::t_RegType type;
        reg::Result r = reg::EnumRegValue(h, key, i, &name, &wide, &len, &data, &size, &type);
        if (r == reg::kErrNoMoreItems) {
            break;
        }
        if (r != api::kOk) {
            return r;
        }
        // Reads each byte the engine claims to have returned, so a sanitizer sees a size that runs
        // past its memory. Without volatile the compiler could drop the loop.
        volatile uint8_t sink = 0;
        for (uint32_t j = 0; j < size; ++j) {
            sink = sink ^ data[j];
        }
        r = reg::QueryRegValue(h, key, name, wide, len, &data, &size, &type);
        // Big data is a valid answer here, as a value can be enumerated and still be too
        // fragmented for a query to return.
        if (r != api::kOk && r != reg::kErrBigData) {
            return r;
        }
    }
    for (uint32_t i = 0;; ++i) {
        const uint8_t* name;
        bool wide;
        uint32_t len;
        reg::HKEY sub;
        reg::Result r = reg::EnumRegKey(h, key, i, &name, &wide, &len, &sub);
        if (r == reg::kErrNoMoreItems) {
            break;
        }
        if (r != api::kOk) {
            return r;
        }
        // Opening by the enumerated name tests the lookup path as well. The walk goes down through
        // sub, and the two handles are not compared, since damage may leave two keys with one
        // name.
        reg::HKEY again;
        r = reg::OpenRegKey(h, key, name, wide, len, &again);
        if (r != api::kOk) {
            return r;
        }
        if ((r = Walk(h, sub, depth + 1, budget)) != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

class HiveDamage : public ::testing::Test {
protected:
    // A hive of our own: keys in two levels, values of every storage form.
    Bytes Sample(uint32_t minor = 3) {
        // The bytes are taken from the file only after RegClose has written the changes back.
        MemFile f(m_s, MinimalHive(minor));
        reg::HREG h = nullptr;
        EXPECT_EQ(reg::RegInit(&f, &h, false), api::kOk);
        for (int i = 0; i < 12; ++i) {
            std::string n = "Key" + std::to_string(i);
            reg::HKEY k, sub;
            EXPECT_EQ(reg::AddRegKey(h, 0, n.data(), false, uint32_t(n.size()), &k), api::kOk);
            EXPECT_EQ(reg::AddRegKey(h, k, "Sub", false, 3, &sub), api::kOk);
            // Sizes run from 0 for Key0 to 3300 for Key11, 19800 bytes in total, so the hive needs
            // several bins. Tests below rely on this: Key6\Sub, for instance, holds 1800 bytes.
            Bytes data(size_t(i * 300), uint8_t(i));
            EXPECT_EQ(reg::SetValue(h, sub, "v", false, 1, reg::REG_BINARY, data.data(),
                                    uint32_t(data.size())),
                      api::kOk);
            EXPECT_EQ(reg::SetValue(h, k, "d", false, 1, reg::REG_DWORD, "abcd", 4), api::kOk);
        }
        EXPECT_EQ(reg::RegClose(h), api::kOk);
        return f.bytes;
    }

    // Changes the sample through the engine's own view of its cells.
    Bytes Damage(const std::function<void(reg::CRegNt&)>& change) {
        MemFile f(m_s, Sample());
        reg::CRegNt hive(false);
        EXPECT_EQ(hive.Init(&f), api::kOk);
        change(hive);
        // Edits made straight through cells do not tell the engine that anything changed, so the
        // dirty flag is set by hand before the flush.
        hive.SetDirty(true);
        EXPECT_EQ(hive.Flush(), api::kOk);
        return f.bytes;
    }

    // Opens, checks, walks and edits; nothing may crash, and a hive that does
    // not open is never written.
    reg::Result Exercise(const Bytes& b, bool* opened = nullptr) {
        MemFile f(m_s, b);
        reg::HREG h = nullptr;
        reg::Result r = reg::RegInit(&f, &h, true);
        if (opened) {
            *opened = r == api::kOk;
        }
        if (r != api::kOk) {
            // A refused hive ends here, and its opening error becomes the result.
            EXPECT_EQ(f.writes, 0u);
            return r;
        }
        reg::Result check = reg::CheckReg(h, nullptr);
        int budget = 2000;
        reg::Result walk = Walk(h, 0, 0, budget);
        EXPECT_EQ(reg::RegClose(h), api::kOk);
        EXPECT_EQ(f.writes, 0u);

        // The editing pass gets its own copy of the bytes, so the write count of the read-only
        // pass stays meaningful.
        MemFile w(m_s, b);
        if (reg::RegInit(&w, &h, false) == api::kOk) {
            reg::HKEY k;
            const char* names[] = {"Key3", "Key7\\Sub", "Key11"};
            for (const char* n : names) {
                if (reg::OpenRegKey(h, 0, n, false, uint32_t(strlen(n)), &k) == api::kOk) {
                    // Results are ignored because any error is acceptable on a damaged hive; the
                    // edits only have to come back. In the undamaged sample only Key7\Sub has a
                    // value "v", so the other two keys also try deleting a value that is absent.
                    reg::SetValue(h, k, "new", false, 3, reg::REG_BINARY, "0123456789", 10);
                    reg::DelRegValue(h, k, "v", false, 1);
                    reg::HKEY added;
                    reg::AddRegKey(h, k, "Added", false, 5, &added);
                    reg::DelRegKey(h, k);
                }
            }
            reg::CheckReg(h, nullptr);
            reg::RegClose(h);
        }
        // The check's error takes precedence; the walk's result counts only when the check found
        // nothing.
        return check != api::kOk ? check : walk;
    }

    testing_services::EngineServices m_s;
};

// Gives the damage tests their baseline: the untouched sample must pass, or their errors could
// come from the sample itself.
TEST_F(HiveDamage, SampleIsClean) {
    Bytes b = Sample();
    bool opened;
    EXPECT_EQ(Exercise(b, &opened), api::kOk);
    EXPECT_TRUE(opened);
}

TEST_F(HiveDamage, CraftedDamageIsRefusedOrReported) {
    Bytes sample = Sample();
    ASSERT_GT(sample.size(), 3 * 4096u);
    // The word at 36 in the header is the offset of the root key's cell.
    auto root = [](reg::CRegNt& h) { return h.Offset2Cell(base::LoadLe32(h.Header() + 36)); };
    // Uses EXPECT because ASSERT cannot return from a lambda that yields a value. A key handle
    // doubles as the offset of its cell.
    auto key = [](reg::CRegNt& h, const char* path) {
        uint32_t k = 0;
        EXPECT_EQ(h.OpenKey(0, N8(path), &k), api::kOk);
        return h.Offset2Cell(k);
    };
    // The opens field separates damage that RegInit must refuse from damage inside cells, which it
    // lets through for the check or walk to find.
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        bool opens;
    };
    // The first two cuts keep 4 and 6000 bytes after the 4096-byte header, so the file ends inside
    // a bin.
    std::vector<Case> cases = {
        {"cut at 4100", [&] { return Bytes(sample.begin(), sample.begin() + 4100); }, false},
        {"cut mid-bin", [&] { return Bytes(sample.begin(), sample.begin() + 4096 + 6000); }, false},
        {"size past the file",
         [&] {
             Bytes b = sample;
             // The header now promises one more 4096-byte block than the file has. The checksum is
             // renewed so that the size, not the checksum, causes the refusal.
             base::StoreLe32(b.data() + 40, base::LoadLe32(b.data() + 40) + 4096);
             FixChecksum(b);
             return b;
         },
         false},
        {"first bin size 0",
         [&] {
             Bytes b = sample;
             // Bins lie outside the checksummed header, so this change needs no new checksum.
             base::StoreLe32(b.data() + 4096 + 8, 0);
             return b;
         },
         false},
        {"cell crossing its bin",
         [&] {
             Bytes b = sample;
             uint32_t last = 4096 + 0x78 + 48;  // the first cell after the sk
             // A negative size marks a used cell. This one claims 8192 bytes inside a 4096-byte
             // bin.
             base::StoreLe32(b.data() + last, uint32_t(-int32_t(8192)));
             return b;
         },
         true},
        {"ri listing itself",
         [&] {
             return Damage([&](reg::CRegNt& h) {
                 reg::Cell r = root(h);
                 // Offset 28 of a key holds its subkey list. The list is rewritten as an ri with
                 // one entry, its own offset, so following it without a limit would never end.
                 reg::Cell leaf = h.Offset2Cell(r.U32(28));
                 leaf.Set16(0, reg::kSigRi);
                 leaf.Set16(2, 1);
                 leaf.Set32(4, r.U32(28));
             });
         },
         true},
        {"leaf entry pointing at an ancestor",
         [&] {
             return Damage([&](reg::CRegNt& h) {
                 reg::Cell k = key(h, "Key5");
                 reg::Cell leaf = h.Offset2Cell(k.U32(28));
                 // The first entry now names the root, which makes Key5 both a descendant and a
                 // parent of the root.
                 leaf.Set32(4, base::LoadLe32(h.Header() + 36));
             });
         },
         true},
        {"leaf count 0xFFFF",
         [&] {
             return Damage([&](reg::CRegNt& h) {
                 reg::Cell leaf = h.Offset2Cell(root(h).U32(28));
                 // The leaf really holds 12 entries, one for each key under the root.
                 leaf.Set16(2, 0xFFFF);
             });
         },
         true},
        {"value count 0xFFFF",
         [&] { return Damage([&](reg::CRegNt& h) { key(h, "Key2").Set32(36, 0xFFFF); }); }, true},
        {"key name length past the cell",
         [&] { return Damage([&](reg::CRegNt& h) { key(h, "Key4\\Sub").Set16(72, 0xFFFF); }); },
         true},
        {"value name length past the cell",
         [&] {
             return Damage([&](reg::CRegNt& h) {
                 reg::Cell k = key(h, "Key4");
                 // Goes from the key's value list (offset 40) to the first entry in it, and from
                 // there to the value record, whose name length is at offset 2.
                 reg::Cell vk = h.Offset2Cell(h.Offset2Cell(k.U32(40)).U32(0));
                 vk.Set16(2, 0xFFFF);
             });
         },
         true},
        {"data size past its cell",
         [&] {
             return Damage([&](reg::CRegNt& h) {
                 reg::Cell k = key(h, "Key6\\Sub");
                 reg::Cell vk = h.Offset2Cell(h.Offset2Cell(k.U32(40)).U32(0));
                 // The value really has 1800 bytes, so 9000 runs past the cell.
                 vk.Set32(4, 9000);
             });
         },
         true},
        {"sk missing",
         [&] { return Damage([&](reg::CRegNt& h) { key(h, "Key1").Set32(44, 0x20); }); }, true},
    };
    // Damage that gets past opening must come back as kErrHiveDamaged exactly, while a refused
    // hive may fail with another error.
    for (const Case& c : cases) {
        bool opened = false;
        reg::Result r = Exercise(c.make(), &opened);
        EXPECT_EQ(opened, c.opens) << c.what;
        EXPECT_NE(r, api::kOk) << c.what;
        if (opened) {
            EXPECT_EQ(r, reg::kErrHiveDamaged) << c.what;
        }
    }
}

TEST_F(HiveDamage, InlineDataLongerThanItsFieldIsRefused) {
    Bytes b = Damage([](reg::CRegNt& h) {
        uint32_t k = 0;
        ASSERT_EQ(h.OpenKey(0, N8("Key0"), &k), api::kOk);
        const uint8_t* data;
        uint32_t size;
        reg::t_RegType type;
        // Four bytes are stored inline, so the returned pointer leads into the value record
        // itself, and subtracting the field's offset gives the start of the record.
        ASSERT_EQ(h.QueryValue(k, N8("d"), &data, &size, &type), api::kOk);
        ASSERT_EQ(size, 4u);
        // The size word of the record, marked inline, claims far more.
        auto* vk = const_cast<uint8_t*>(data) - REG_FIELD(reg::vk_key, data);
        // Bit 31 means inline; the rest, 0xF60000, claims about 16 million bytes in a four-byte
        // field.
        base::StoreLe32(vk + REG_FIELD(reg::vk_key, dataSize), 0x80F60000);
    });
    MemFile f(m_s, b);
    reg::HREG h = nullptr;
    // Opening still succeeds, because the bad size is only met when the value is queried.
    ASSERT_EQ(reg::RegInit(&f, &h, true), api::kOk);
    reg::HKEY k;
    ASSERT_EQ(reg::OpenRegKey(h, 0, "Key0", false, 4, &k), api::kOk);
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    reg::t_RegType type;
    EXPECT_EQ(reg::QueryRegValue(h, k, "d", false, 1, &data, &size, &type), reg::kErrHiveDamaged);
    EXPECT_EQ(reg::RegClose(h), api::kOk);
    Exercise(b);
}

TEST_F(HiveDamage, SizePastZeroedBinsOpensWhatIsThere) {
    Bytes b = Sample();
    size_t bins = b.size() - 4096;
    // Unlike the "size past the file" case, the extra 4096 bytes do exist but are zero, so the bin
    // there has no signature. The bins before it are kept.
    b.resize(b.size() + 4096, 0);
    base::StoreLe32(b.data() + 40, uint32_t(bins + 4096));
    FixChecksum(b);
    MemFile f(m_s, b);
    reg::HREG h = nullptr;
    ASSERT_EQ(reg::RegInit(&f, &h, false), api::kOk);
    EXPECT_TRUE(m_s.Logged("Empty bin signature at offset"));
    // Write access was asked for, yet the hive comes up read-only because it was not loaded to its
    // stated end.
    EXPECT_TRUE(reg::IsRegReadOnly(h));
    EXPECT_EQ(reg::CheckReg(h, nullptr), api::kOk);
    EXPECT_EQ(reg::RegClose(h), api::kOk);
    EXPECT_EQ(f.writes, 0u);
}

TEST_F(HiveDamage, StoppedAtABadBinOpensReadOnly) {
    Bytes b = Sample();
    // The first bin is 4096 bytes long, so the second starts at 8192. With one good bin loaded the
    // hive opens; the same damage in the first bin is refused.
    base::StoreLe32(b.data() + 4096 + 4096 + 8, 0);  // second bin's size
    MemFile f(m_s, b);
    reg::HREG h = nullptr;
    ASSERT_EQ(reg::RegInit(&f, &h, false), api::kOk);
    EXPECT_TRUE(m_s.Logged("Incorrect bin size"));
    EXPECT_TRUE(reg::IsRegReadOnly(h));
    EXPECT_EQ(reg::GetRegBinsNumber(h), 1u);
    // Clearing read-only has no effect on a partly loaded hive. Neither that nor the dirty flag
    // may lead to a write, since only one bin of the file is in memory.
    reg::SetRegReadOnly(h, false);
    reg::HKEY k;
    EXPECT_EQ(reg::AddRegKey(h, 0, "x", false, 1, &k), reg::kErrHiveReadOnly);
    reg::SetRegDirty(h, true);
    EXPECT_EQ(reg::RegClose(h), api::kOk);
    EXPECT_EQ(f.writes, 0u);
    EXPECT_EQ(f.bytes, b);
}

// Random damage under the sanitizers: nothing crashes, and what does not open
// is never written.
TEST_F(HiveDamage, SeededMutations) {
    // Minor version 5 brings in lh leaves, where the other tests use the lf leaves of version 3.
    Bytes sample = Sample(5);
    // The fixed seed makes each run produce the same mutations, so a failing round can be
    // repeated.
    std::mt19937 rng(20261217);
    for (int round = 0; round < 400; ++round) {
        Bytes b = sample;
        int flips = 1 + int(rng() % 12);
        for (int i = 0; i < flips; ++i) {
            // Starts after the header, which keeps the checksum valid and lets the damage reach
            // the bin and cell code.
            size_t at = 4096 + rng() % (b.size() - 4096);
            if (rng() % 3 == 0) {
                b[at] = uint8_t(rng());
            } else {
                b[at] ^= uint8_t(1u << (rng() % 8));
            }
        }
        // Every tenth round also changes a header byte, and every twentieth renews the checksum,
        // so 20 of the 400 rounds carry a changed header past the checksum test.
        if (round % 10 == 0) {
            b[rng() % 512] ^= uint8_t(rng());
            if (round % 20 == 0) {
                FixChecksum(b);
            }
        }
        Exercise(b);
    }
}

}  // namespace
}  // namespace reg_test
