// BCD stores made at test time with hivexregedit and read back with the
// hivex tools: updates after a move, presence queries, new entries,
// removals, the dump, and writes cut after the k-th.
#include <cstdlib>

#include "base/guid_text.h"
#include "bcd_support.h"
#include "core/api/result_codes.h"
#include "stub1/testing/log_harness.h"
#include "winfix/bcd.h"
#include "winfix/guid_cache.h"

namespace {

using namespace bcd_test;
using testing_services::EngineServices;
using ExportKeys = std::map<std::string, std::set<std::string>>;

int64_t FixedSeconds() {
    return 1700000000;
}

class BcdStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!plat::testing::HaveTool("hivexregedit") && !plat::testing::ToolsRequired()) {
            return;
        }
        plat::testing::TempDir dir;
        mbr_ = new Bytes(MakeStore(MbrStoreKeys(), dir.path()));
        gpt_ = new Bytes(MakeStore(GptStoreKeys(), dir.path()));
        StoreOptions bare;
        bare.displayOrder = false;
        bare.guidCache = false;
        mbrBare_ = new Bytes(MakeStore(MbrStoreKeys(bare), dir.path()));
        gptBare_ = new Bytes(MakeStore(GptStoreKeys(bare), dir.path()));
        // The stores seed the fuzzer when asked.
        if (const char* seeds = std::getenv("ORV_BCD_FUZZ_SEEDS")) {
            plat::testing::WriteFile(std::string(seeds) + "/mbr.hiv", Str(*mbr_));
            plat::testing::WriteFile(std::string(seeds) + "/gpt.hiv", Str(*gpt_));
            plat::testing::WriteFile(std::string(seeds) + "/mbr_bare.hiv", Str(*mbrBare_));
            plat::testing::WriteFile(std::string(seeds) + "/gpt_bare.hiv", Str(*gptBare_));
        }
    }
    static void TearDownTestSuite() {
        for (Bytes** b : {&mbr_, &gpt_, &mbrBare_, &gptBare_}) {
            delete *b;
            *b = nullptr;
        }
        delete exports_;
        exports_ = nullptr;
    }
    void SetUp() override {
        ORV_REQUIRE_TOOL("hivexregedit", "hivexget");
        SetGuidClock(FixedSeconds);
        ResetGuidGenerator();
    }
    void TearDown() override { SetGuidClock(nullptr); }

    std::string Dir() const { return m_dir.path(); }
    // The export of one of the suite's stores, made once.
    const ExportKeys& Original(const Bytes* store) {
        if (exports_ == nullptr) {
            exports_ = new std::map<const Bytes*, ExportKeys>;
        }
        auto it = exports_->find(store);
        if (it == exports_->end()) {
            it = exports_->emplace(store, ExportMap(Export(*store, Dir()))).first;
        }
        return it->second;
    }

    static Bytes* mbr_;
    static Bytes* gpt_;
    static Bytes* mbrBare_;
    static Bytes* gptBare_;
    static std::map<const Bytes*, ExportKeys>* exports_;
    EngineServices m_services;
    CapturedLog m_log;
    plat::testing::TempDir m_dir;
};
Bytes* BcdStoreTest::mbr_ = nullptr;
Bytes* BcdStoreTest::gpt_ = nullptr;
Bytes* BcdStoreTest::mbrBare_ = nullptr;
Bytes* BcdStoreTest::gptBare_ = nullptr;
std::map<const Bytes*, ExportKeys>* BcdStoreTest::exports_ = nullptr;

std::string Key(const std::string& object, const std::string& id = "") {
    return "\\Objects\\" + object + (id.empty() ? "" : "\\Elements\\" + id);
}
std::string SzLine(const std::string& text) {
    return "\"Element\"=hex(1):" + HexList(Wide(text));
}
std::string BinLine(const Bytes& data) {
    return "\"Element\"=hex(3):" + HexList(data);
}

// The objects a change added to a store.
std::vector<std::string> NewObjects(const std::map<std::string, std::set<std::string>>& before,
                                    const std::map<std::string, std::set<std::string>>& after) {
    std::vector<std::string> out;
    for (const auto& [key, values] : after) {
        if (key.rfind("\\Objects\\{", 0) == 0 && key.size() == 9 + 38 && !before.count(key)) {
            out.push_back(key.substr(9));
        }
    }
    return out;
}

Bytes GuidOf(const std::string& name) {
    base::Guid g{};
    EXPECT_TRUE(base::ParseGuid(name.substr(1, 36), &g)) << name;
    Bytes b(16);
    base::StoreGuid(b.data(), g);
    return b;
}

// The bytes of an exported value line ("name"=hex(N):aa,bb,...).
Bytes HexOf(const std::string& line) {
    Bytes out;
    const size_t colon = line.find("):");
    for (size_t i = colon == std::string::npos ? line.size() : colon + 2; i + 1 < line.size();
         i += 3) {
        out.push_back(uint8_t(std::stoul(line.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes BytesAt(const Bytes& hive, const std::string& key, const std::string& dir) {
    return Vec(HivexGet(hive, key.substr(1), "Element", dir));
}

// --- updates after a move --------------------------------------------------

TEST_F(BcdStoreTest, MbrUpdateRewritesEveryRecordOfThePartition) {
    MemFile file(m_services, *mbr_);
    uint32_t count = 99, second = 99;
    ASSERT_EQ(BCD_External_UpdateMbrPartitionInBcd(file.handle(), kSignature, kSignature, kMiB,
                                                   2 * kMiB, &count, &second),
              0u);
    // The loader's two records; the boot manager's own changed uncounted.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(second, 0u);
    for (const char* object : {kLoader, kBootMgr}) {
        for (const char* id : {"11000001", "21000001"}) {
            if (std::string(object) == kBootMgr && std::string(id) == "21000001") {
                continue;
            }
            Bytes got = BytesAt(file.bytes, Key(object, id), Dir());
            ASSERT_EQ(got.size(), 88u) << object << " " << id;
            EXPECT_EQ(base::LoadLe64(got.data() + 32), 2 * kMiB) << object << " " << id;
            EXPECT_EQ(base::LoadLe32(got.data() + 56), kSignature);
        }
    }
    // Only those start fields differ.
    auto before = Original(mbr_);
    auto after = ExportMap(Export(file.bytes, Dir()));
    std::set<std::string> changed;
    for (const auto& [key, values] : after) {
        if (before[key] != values) {
            changed.insert(key);
        }
    }
    EXPECT_EQ(changed, (std::set<std::string>{Key(kBootMgr, "11000001"), Key(kLoader, "11000001"),
                                              Key(kLoader, "21000001")}));
    for (const auto& key : changed) {
        ASSERT_EQ(before[key].size(), 1u);
        ASSERT_EQ(after[key].size(), 1u);
        const Bytes was = HexOf(*before[key].begin());
        const Bytes now = HexOf(*after[key].begin());
        ASSERT_EQ(was.size(), 88u);
        ASSERT_EQ(now.size(), 88u);
        for (size_t i = 0; i < was.size(); ++i) {
            if (i < 32 || i >= 40) {
                EXPECT_EQ(was[i], now[i]) << key << " byte " << i;
            }
        }
    }
    EXPECT_TRUE(m_log.Has("Found device " + std::string(kLoader) + "\\Elements\\21000001\n"));
    EXPECT_TRUE(m_log.Has("  on Mbr disk 0x12345678, start sector 0x800\n"));

    // Nothing names the old start any more: no record changes, no write.
    const Bytes updated = file.bytes;
    const uint32_t writes = file.writes;
    ASSERT_EQ(BCD_External_UpdateMbrPartitionInBcd(file.handle(), kSignature, kSignature, kMiB,
                                                   2 * kMiB, &count, nullptr),
              0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(file.writes, writes);
    EXPECT_EQ(file.bytes, updated);
}

TEST_F(BcdStoreTest, UpdateLeavesShortLongAndAnyDeviceElementsAlone) {
    MemFile file(m_services, *mbr_);
    uint32_t count = 0;
    ASSERT_EQ(BcdUpdateMbrBootEntry(file.handle(), kSignature, kSignature, kMiB, 2 * kMiB, &count,
                                    nullptr),
              0u);
    auto after = ExportMap(Export(file.bytes, Dir()));
    const ExportKeys& before = Original(mbr_);
    for (auto [object, id] :
         {std::pair{kRecovery, "11000001"}, std::pair{kRecovery, "21000001"},
          std::pair{kAnyDevice, "11000001"}, std::pair{kAnyDevice, "31000003"}}) {
        ASSERT_EQ(before.count(Key(object, id)), 1u);
        EXPECT_EQ(after[Key(object, id)], before.at(Key(object, id))) << object << " " << id;
    }
}

TEST_F(BcdStoreTest, GptUpdate) {
    // Another disk: the partition GUID alone names nothing.
    MemFile other(m_services, *gpt_);
    uint32_t count = 99;
    ASSERT_EQ(BCD_External_UpdateGptPartitionInBcd(other.handle(), kOtherDiskGuid, kOtherDiskGuid,
                                                   kPartGuid, kNewPartGuid, &count, nullptr),
              0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(other.writes, 0u);
    EXPECT_EQ(other.bytes, *gpt_);

    MemFile file(m_services, *gpt_);
    ASSERT_EQ(BCD_External_UpdateGptPartitionInBcd(file.handle(), kDiskGuid, kOtherDiskGuid,
                                                   kPartGuid, kNewPartGuid, &count, nullptr),
              0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(BytesAt(file.bytes, Key(kLoader, "21000001"), Dir()),
              GptRecord(kOtherDiskGuid, kNewPartGuid));
    EXPECT_EQ(BytesAt(file.bytes, Key(kBootMgr, "11000001"), Dir()),
              GptRecord(kOtherDiskGuid, kNewPartGuid));
    EXPECT_TRUE(
        m_log.Has("  on Gpt disk 44332211-6655-8877-99aa-bbccddeef001, part "
                  "e4e3e2e1-e6e5-e8e7-e9ea-ebecedeeef10\n"));
}

TEST_F(BcdStoreTest, TornHiveRefusesUpdates) {
    Bytes torn = *mbr_;
    base::StoreLe32(torn.data() + 4, SecondarySeq(torn) + 1);
    FixChecksum(torn);
    MemFile file(m_services, torn);
    uint32_t count = 0;
    EXPECT_EQ(BcdUpdateMbrBootEntry(file.handle(), kSignature, kSignature, kMiB, 2 * kMiB, &count,
                                    nullptr),
              reg::kErrHiveReadOnly);
    EXPECT_EQ(BcdAddMbrBootEntry(file.handle(), kSignature, 2 * kMiB, BCD_BOOT_WIN7),
              reg::kErrHiveReadOnly);
    EXPECT_EQ(file.writes, 0u);
    int32_t found = 0;
    EXPECT_EQ(BcdIsMbrPartitionIn(file.handle(), kSignature, kMiB, BCD_BOOT_WIN7, &found), 0u);
    EXPECT_EQ(found, 1);
}

// --- presence and enumeration ----------------------------------------------

TEST_F(BcdStoreTest, PresenceQueries) {
    struct Case {
        const char* what;
        bool gpt;
        const Bytes* store;
        uint32_t signature;
        uint64_t start;
        const uint8_t* disk;
        BCD_BOOT_TYPE kind;
        int32_t found;
    };
    const Case cases[] = {
        {"the partition", false, mbr_, kSignature, kMiB, nullptr, BCD_BOOT_WIN7, 1},
        // The device of type 8 stands for any partition of a Windows loader.
        {"any partition", false, mbr_, 0xDEAD, 5 * kMiB, nullptr, BCD_BOOT_WIN10, 1},
        {"no legacy loader", false, mbr_, kSignature, kMiB, nullptr, BCD_BOOT_LEGACY, 0},
        {"without type 8", false, gpt_, kSignature, kMiB, nullptr, BCD_BOOT_WIN10, 0},
        {"gpt partition", true, gpt_, 0, 0, kDiskGuid, BCD_BOOT_WIN10, 1},
        {"gpt other disk", true, gpt_, 0, 0, kOtherDiskGuid, BCD_BOOT_WIN10, 0},
    };
    for (const Case& c : cases) {
        MemFile file(m_services, *c.store);
        int32_t found = 7;
        uint32_t r = c.gpt ? BCD_External_IsGptPartitionInBcd(file.handle(), c.disk, kPartGuid,
                                                              c.kind, &found)
                           : BCD_External_IsMbrPartitionInBcd(file.handle(), c.signature, c.start,
                                                              c.kind, &found);
        EXPECT_EQ(r, 0u) << c.what;
        EXPECT_EQ(found, c.found) << c.what;
        EXPECT_EQ(file.writes, 0u) << c.what;
    }
    // Under a filter the 46-byte location element is seen and said so.
    EXPECT_TRUE(m_log.Has("\nFound location device " + std::string(kRecovery) +
                          "\\Elements\\11000001\n\n"));
    MemFile file(m_services, *mbr_);
    EXPECT_EQ(
        BCD_External_IsMbrPartitionInBcd(file.handle(), kSignature, kMiB, BCD_BOOT_WIN7, nullptr),
        0u);
    EXPECT_EQ(BCD_External_IsGptPartitionInBcd(file.handle(), kDiskGuid, kPartGuid, BCD_BOOT_WIN7,
                                               nullptr),
              api::kErrInvalid);
}

struct Seen {
    std::vector<uint32_t> lengths;
    bool change = false;
};

int32_t Collect(BcdPartDevice* device, uint32_t length, void* context) {
    auto* seen = static_cast<Seen*>(context);
    seen->lengths.push_back(length);
    if (seen->change && device->partitionStyle == kBcdStyleMbr && device->deviceType == 6) {
        device->partition[0] ^= 1;
        return 1;
    }
    return 0;
}

TEST_F(BcdStoreTest, ExternalEnumerationSkipsTheBootManagerAndShortElements) {
    MemFile file(m_services, *mbr_);
    Seen seen;
    uint32_t changed = 9;
    ASSERT_EQ(BCD_External_EnumerateBootDevices(file.handle(), Collect, &seen, &changed, nullptr),
              0u);
    // The loader's two, the any-device loader's two; not the 46- or 120-byte
    // elements, not the boot manager's.
    EXPECT_EQ(seen.lengths, (std::vector<uint32_t>{88, 88, 88, 88}));
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(file.writes, 0u);

    seen = {};
    seen.change = true;
    ASSERT_EQ(BCD_External_EnumerateBootDevices(file.handle(), Collect, &seen, &changed, nullptr),
              0u);
    EXPECT_EQ(changed, 3u);  // the loader's two and the 3 MiB device
    EXPECT_NE(file.bytes, *mbr_);
}

// --- new entries -----------------------------------------------------------

TEST_F(BcdStoreTest, AddEntriesOfEachKind) {
    struct Case {
        BCD_BOOT_TYPE kind;
        const char* description;
        bool policy;
    };
    for (const Case& c :
         {Case{BCD_BOOT_WIN7, "Windows 7", false}, Case{BCD_BOOT_WIN81, "Windows 8.1", true},
          Case{BCD_BOOT_WIN10, "Windows 10", true},
          Case{BCD_BOOT_LEGACY, "Microsoft Windows", false}}) {
        SCOPED_TRACE(c.description);
        MemFile file(m_services, *mbr_);
        ASSERT_EQ(BCD_External_AddMbrPartitionInBcd(file.handle(), kSignature, 2 * kMiB, c.kind),
                  0u);
        auto before = Original(mbr_);
        auto after = ExportMap(Export(file.bytes, Dir()));
        auto added = NewObjects(before, after);
        ASSERT_EQ(added.size(), 1u);
        const std::string name = added[0];
        const bool legacy = c.kind == BCD_BOOT_LEGACY;
        EXPECT_EQ(after[Key(name) + "\\Description"],
                  (std::set<std::string>{legacy ? "\"Type\"=dword:10300006"
                                                : "\"Type\"=dword:10200003"}));
        std::set<std::string> elements;
        for (const auto& [key, values] : after) {
            if (key.rfind(Key(name) + "\\Elements\\", 0) == 0) {
                elements.insert(key.substr(Key(name).size() + 10));
            }
        }
        const Bytes record = MbrRecord(kSignature, 2 * kMiB);
        EXPECT_EQ(after[Key(name, "11000001")], (std::set<std::string>{BinLine(record)}));
        EXPECT_EQ(after[Key(name, "12000004")], (std::set<std::string>{SzLine(c.description)}));
        if (legacy) {
            EXPECT_EQ(elements, (std::set<std::string>{"11000001", "12000002", "12000004",
                                                       "45000001", "47000001"}));
            EXPECT_EQ(after[Key(name, "12000002")], (std::set<std::string>{SzLine("\\ntldr")}));
            EXPECT_EQ(after[Key(name, "45000001")],
                      (std::set<std::string>{BinLine({1, 0, 0, 0, 0, 0, 0, 0})}));
            EXPECT_EQ(after[Key(name, "47000001")],
                      (std::set<std::string>{
                          BinLine({0x04, 0, 0, 0x12, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0})}));
        } else {
            std::set<std::string> want = {"11000001", "12000002", "12000004",
                                          "12000005", "21000001", "22000002"};
            if (c.policy) {
                want.insert("250000c2");
            }
            EXPECT_EQ(elements, want);
            EXPECT_EQ(after[Key(name, "12000002")],
                      (std::set<std::string>{SzLine("\\Windows\\system32\\winload.exe")}));
            EXPECT_EQ(after[Key(name, "21000001")], (std::set<std::string>{BinLine(record)}));
            EXPECT_EQ(after[Key(name, "22000002")], (std::set<std::string>{SzLine("\\Windows")}));
            // The boot manager's locale, being 12 bytes long.
            EXPECT_EQ(after[Key(name, "12000005")], (std::set<std::string>{SzLine("de-DE")}));
            if (c.policy) {
                EXPECT_EQ(after[Key(name, "250000c2")],
                          (std::set<std::string>{BinLine({1, 0, 0, 0, 0, 0, 0, 0})}));
            }
        }
        // Listed last; the default stays.
        const std::string order = "\"Element\"=" + MultiSz({kLoader, kRecovery, name});
        EXPECT_EQ(after[Key(kBootMgr, "24000001")], (std::set<std::string>{order}));
        EXPECT_EQ(after[Key(kBootMgr, "23000003")], before[Key(kBootMgr, "23000003")]);
        // The identifier came from the store's cache: version 1, variant 10.
        const Bytes guid = GuidOf(name);
        EXPECT_EQ(guid[7] >> 4, 1);
        EXPECT_EQ(guid[8] & 0xC0, 0x80);
        uint8_t expected[16];
        const uint8_t node[6] = {0x00, 0x0C, 0x29, 0x11, 0x22, 0x33};
        BuildTimeGuid(kCacheEnd - kCacheLeft, 0x0ABC, node, expected);
        EXPECT_EQ(guid, Bytes(expected, expected + 16));
        const Bytes cache = Vec(HivexGet(file.bytes, "Description", "GuidCache", Dir()));
        ASSERT_EQ(cache.size(), 24u);
        EXPECT_EQ(base::LoadLe32(cache.data() + 8), kCacheLeft - 1);
        EXPECT_TRUE(m_log.Has("Guid for new bcd entry " + name + "\n"));
        // Nothing else changed.
        for (const auto& [key, values] : before) {
            if (key != Key(kBootMgr, "24000001") && key != "\\Description") {
                EXPECT_EQ(after[key], values) << key;
            }
        }
    }
}

TEST_F(BcdStoreTest, AddToAStoreWithoutDisplayOrderOrCache) {
    MemFile file(m_services, *gptBare_);
    ASSERT_EQ(
        BCD_External_AddGptPartitionInBcd(file.handle(), kDiskGuid, kNewPartGuid, BCD_BOOT_WIN10),
        0u);
    auto after = ExportMap(Export(file.bytes, Dir()));
    auto added = NewObjects(Original(gptBare_), after);
    ASSERT_EQ(added.size(), 1u);
    const std::string name = added[0];
    EXPECT_EQ(after[Key(name, "12000002")],
              (std::set<std::string>{SzLine("\\Windows\\system32\\winload.efi")}));
    EXPECT_EQ(after[Key(name, "11000001")],
              (std::set<std::string>{BinLine(GptRecord(kDiskGuid, kNewPartGuid))}));
    // The display order holds the new entry alone, and it is the default.
    Bytes list = Wide(name);
    list.push_back(0);
    list.push_back(0);
    ASSERT_EQ(list.size(), 80u);
    EXPECT_EQ(after[Key(kBootMgr, "24000001")],
              (std::set<std::string>{"\"Element\"=hex(7):" + HexList(list)}));
    EXPECT_EQ(after[Key(kBootMgr, "23000003")],
              (std::set<std::string>{"\"Element\"=hex(1):" + HexList(list)}));
    // A cache was made for it: one value of the range taken.
    EXPECT_TRUE(m_log.Has("No Guid cache\n"));
    const Bytes cache = Vec(HivexGet(file.bytes, "Description", "GuidCache", Dir()));
    ASSERT_EQ(cache.size(), 24u);
    EXPECT_EQ(base::LoadLe32(cache.data() + 8), 10000u - 1);
    const Bytes guid = GuidOf(name);
    EXPECT_EQ(guid[7] >> 4, 1);
    EXPECT_EQ(guid[8] & 0xC0, 0x80);
}

TEST_F(BcdStoreTest, TwoIdentifiersOfOneSecondFollowEachOther) {
    MemFile file(m_services, *mbrBare_);
    ASSERT_EQ(BcdAddMbrBootEntry(file.handle(), kSignature, 2 * kMiB, BCD_BOOT_WIN7), 0u);
    const Bytes once = file.bytes;
    ASSERT_EQ(BcdAddMbrBootEntry(file.handle(), kSignature, 3 * kMiB, BCD_BOOT_WIN7), 0u);
    auto first = NewObjects(Original(mbrBare_), ExportMap(Export(once, Dir())));
    auto both = NewObjects(Original(mbrBare_), ExportMap(Export(file.bytes, Dir())));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(both.size(), 2u);
    const std::string second = both[0] == first[0] ? both[1] : both[0];
    const Bytes a = GuidOf(first[0]);
    const Bytes b = GuidOf(second);
    EXPECT_EQ(base::LoadLe32(b.data()), base::LoadLe32(a.data()) + 1);
    EXPECT_EQ(Bytes(a.begin() + 4, a.end()), Bytes(b.begin() + 4, b.end()));
    // The first store had no display order: the second entry is appended.
    auto after = ExportMap(Export(file.bytes, Dir()));
    EXPECT_EQ(after[Key(kBootMgr, "24000001")],
              (std::set<std::string>{"\"Element\"=" + MultiSz({first[0], second})}));
}

TEST_F(BcdStoreTest, SpentOrForeignCachesAreReplaced) {
    struct Case {
        const char* what;
        std::string value;
        const char* line;
    };
    const Case cases[] = {
        {"spent", Binary(CacheBytes(kCacheEnd, 0)), "Guid cache is empty\n"},
        {"a text", Sz("not a cache"), "No Guid cache\n"},
        {"short", Binary({1, 2, 3, 4}), "No Guid cache\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_log.Clear();
        StoreOptions o;
        o.guidCache = false;
        RegText keys = MbrStoreKeys(o);
        keys.Value("Description", "GuidCache", c.value);
        const Bytes store = MakeStore(keys, Dir());
        MemFile file(m_services, store);
        ASSERT_EQ(BcdAddMbrBootEntry(file.handle(), kSignature, 2 * kMiB, BCD_BOOT_WIN7), 0u);
        EXPECT_TRUE(m_log.Has(c.line)) << m_log.Text();
        auto after = ExportMap(Export(file.bytes, Dir()));
        bool binary = false;
        for (const auto& line : after["\\Description"]) {
            if (line.rfind("\"GuidCache\"=hex(3):", 0) == 0) {
                binary = true;
                // 24 bytes, 10000 reserved, one taken.
                EXPECT_EQ(line.size(), std::string("\"GuidCache\"=hex(3):").size() + 24 * 3 - 1);
            }
        }
        EXPECT_TRUE(binary);
    }
}

TEST_F(BcdStoreTest, FirmwareEntries) {
    for (uint32_t disk : {12u, 250u, 7u}) {
        SCOPED_TRACE(disk);
        MemFile file(m_services, *gpt_);
        uint8_t guid[16] = {};
        const bool entryOnly = disk == 7;
        ASSERT_EQ(BCD_External_AddGptPartitionInBcdForEfiNvram(file.handle(), kDiskGuid,
                                                               kNewPartGuid, disk, entryOnly, guid),
                  0u);
        char name[39];
        name[0] = '{';
        base::Guid g;
        base::LoadGuid(guid, &g);
        base::FormatGuid(g, name + 1, false);
        name[37] = '}';
        name[38] = 0;
        EXPECT_EQ(guid[7] >> 4, 1);
        EXPECT_EQ(guid[8] & 0xC0, 0x80);
        auto before = Original(gpt_);
        auto after = ExportMap(Export(file.bytes, Dir()));
        EXPECT_EQ(NewObjects(before, after), std::vector<std::string>{name});
        EXPECT_EQ(after[Key(name) + "\\Description"],
                  (std::set<std::string>{"\"Type\"=dword:10100002"}));
        EXPECT_EQ(after[Key(name, "11000001")],
                  (std::set<std::string>{BinLine(GptRecord(kDiskGuid, kNewPartGuid))}));
        EXPECT_EQ(after[Key(name, "12000002")],
                  (std::set<std::string>{SzLine("\\EFI\\Microsoft\\Boot\\bootmgfw.efi")}));
        const std::string shown = disk == 250 ? "99" : std::to_string(disk);
        EXPECT_EQ(after[Key(name, "12000004")],
                  (std::set<std::string>{SzLine("Windows Boot Manager on Disk " + shown)}));
        // What the boot manager has of the inherited elements, copied.
        for (const char* id : {"12000005", "16000074", "23000003", "24000001", "25000004"}) {
            if (entryOnly) {
                EXPECT_EQ(after.count(Key(name, id)), 0u) << id;
            } else {
                EXPECT_EQ(after[Key(name, id)], before[Key(kBootMgr, id)]) << id;
            }
        }
        for (const char* id : {"14000006", "23000006", "24000010"}) {
            EXPECT_EQ(after.count(Key(name, id)), 0u) << id;
        }
        // Made without the store's cache.
        EXPECT_EQ(after["\\Description"], before["\\Description"]);
        EXPECT_TRUE(m_log.Has("Guid for new gpt efi nvram bcd entry " + std::string(name) + "\n"));
    }
    // A given identifier is used as it is.
    MemFile file(m_services, *gpt_);
    uint8_t guid[16];
    memcpy(guid, kNewPartGuid, 16);
    ASSERT_EQ(BcdAddGptBootEntryForEfiNvram(file.handle(), kDiskGuid, kPartGuid, 0, 1, guid), 0u);
    EXPECT_EQ(Bytes(guid, guid + 16), Bytes(kNewPartGuid, kNewPartGuid + 16));
    auto after = ExportMap(Export(file.bytes, Dir()));
    EXPECT_EQ(after.count(Key("{54535251-5655-5857-595a-5b5c5d5e5f60}", "12000004")), 1u);
}

TEST_F(BcdStoreTest, AFailedAddLeavesTheStoreAsItWas) {
    // No boot manager: the add has made its object before it finds out.
    RegText keys;
    keys.Value("Description", "GuidCache", Binary(CacheBytes(kCacheEnd, kCacheLeft)));
    keys.Key("Objects");
    const Bytes store = MakeStore(keys, Dir());
    MemFile file(m_services, store);
    EXPECT_EQ(BcdAddMbrBootEntry(file.handle(), kSignature, kMiB, BCD_BOOT_WIN7),
              reg::kErrKeyNotFound);
    uint8_t guid[16] = {};
    EXPECT_EQ(BcdAddGptBootEntryForEfiNvram(file.handle(), kDiskGuid, kPartGuid, 1, 0, guid),
              reg::kErrKeyNotFound);
    EXPECT_EQ(Bytes(guid, guid + 16), Bytes(16, 0));  // not handed out
    EXPECT_EQ(file.writes, 0u);
    EXPECT_EQ(file.bytes, store);
    // An object that exists already is not made twice.
    MemFile twice(m_services, *gpt_);
    memcpy(guid, kNewPartGuid, 16);
    ASSERT_EQ(BcdAddGptBootEntryForEfiNvram(twice.handle(), kDiskGuid, kPartGuid, 1, 0, guid), 0u);
    const Bytes once = twice.bytes;
    EXPECT_EQ(BcdAddGptBootEntryForEfiNvram(twice.handle(), kDiskGuid, kPartGuid, 1, 0, guid),
              api::kErrExists);
    EXPECT_EQ(twice.bytes, once);
}

// --- removal ---------------------------------------------------------------

TEST_F(BcdStoreTest, RemoveTheEntriesOfAPartition) {
    MemFile file(m_services, *mbr_);
    ASSERT_EQ(BCD_External_RemoveMbrPartitionInBcd(file.handle(), kSignature, kMiB), 0u);
    auto before = Original(mbr_);
    auto after = ExportMap(Export(file.bytes, Dir()));
    for (const auto& [key, values] : before) {
        if (key.rfind(Key(kLoader), 0) == 0) {
            EXPECT_EQ(after.count(key), 0u) << key;
        } else if (key != Key(kBootMgr, "24000001")) {
            EXPECT_EQ(after[key], values) << key;
        }
    }
    EXPECT_EQ(after[Key(kBootMgr, "24000001")],
              (std::set<std::string>{"\"Element\"=" + MultiSz({kRecovery})}));
    EXPECT_TRUE(m_log.Has("Remove bcd Guid entry " + std::string(kLoader) + "\n"));
    // The boot manager names the partition too, and stays.
    EXPECT_TRUE(m_log.Has("Remove bcd Guid entry " + std::string(kBootMgr) + "\nSelf removing!\n"));

    MemFile gpt(m_services, *gpt_);
    ASSERT_EQ(BCD_External_RemoveGptPartitionInBcd(gpt.handle(), kDiskGuid, kPartGuid), 0u);
    after = ExportMap(Export(gpt.bytes, Dir()));
    EXPECT_EQ(after.count(Key(kLoader)), 0u);
    EXPECT_EQ(after.count(Key(kBootMgr)), 1u);
}

TEST_F(BcdStoreTest, RemovingWhatNothingNamesChangesNothing) {
    for (const Bytes* store : {mbr_, gpt_}) {
        MemFile file(m_services, *store);
        EXPECT_EQ(BCD_External_RemoveMbrPartitionInBcd(file.handle(), 0xDEAD, kMiB),
                  api::kNtNotFound);
        EXPECT_EQ(BCD_External_RemoveGptPartitionInBcd(file.handle(), kOtherDiskGuid, kPartGuid),
                  api::kNtNotFound);
        EXPECT_EQ(file.writes, 0u);
        EXPECT_EQ(file.bytes, *store);
    }
}

TEST_F(BcdStoreTest, RemovalOfAKeyTooDeepFailsWhole) {
    RegText keys = MbrStoreKeys();
    std::string deep = "Objects\\" + std::string(kLoader) + "\\Elements\\11000001";
    for (int i = 0; i < 40; ++i) {
        deep += "\\k";
    }
    keys.Key(deep);
    const Bytes store = MakeStore(keys, Dir());
    MemFile file(m_services, store);
    EXPECT_EQ(BcdRemoveMbrBootEntry(file.handle(), kSignature, kMiB), reg::kErrHiveDamaged);
    EXPECT_EQ(file.writes, 0u);
    EXPECT_EQ(file.bytes, store);
    // The dump goes on past what it cannot reach.
    m_log.Clear();
    EXPECT_EQ(BCD_External_TraceBcd(file.handle()), 0u);
    EXPECT_TRUE(m_log.Has("Failed to trace k\n"));
    EXPECT_TRUE(m_log.Has("# End BCD dump\n"));
}

// --- the dump --------------------------------------------------------------

TEST_F(BcdStoreTest, DumpOfTwentyBinaryBytes) {
    RegText keys;
    keys.Key("Objects");
    Bytes data;
    for (int i = 0; i < 20; ++i) {
        data.push_back(uint8_t("AB%\x01\x7f\xc1zz0123456789abcd"[i]));
    }
    keys.Value("T", "Data", Binary(data));
    keys.Value("T", "Words", MultiSz({"one", "two"}));
    keys.Value("T", "Count", Dword(0x2a));
    const Bytes store = MakeStore(keys, Dir());
    MemFile file(m_services, store);
    ASSERT_EQ(BCD_External_TraceBcd(file.handle()), 0u);
    const std::string rule(69, '#');
    const std::string want = "\n\n" + rule + "\n# Start BCD dump\n" + rule +
                             "\n"
                             "\"T\":\n"
                             "Data, Binary\n"
                             "0000: 41 42 25 01 7F C1 7A 7A 30 31 32 33 34 35 36 37   "
                             "AB...Azz01234567\n"
                             "0010: 38 39 61 62 " +
                             std::string(36, ' ') + "  89ab\n\n" +
                             "Words, REG_MULTI_SZ: one\ntwo\n"
                             "Count, DWORD: 0x2a\n"
                             "\n" +
                             rule + "\n# End BCD dump\n" + rule + "\n\n\n";
    EXPECT_EQ(m_log.Text(), want);
    EXPECT_EQ(file.writes, 0u);
}

TEST_F(BcdStoreTest, DumpOfAWholeStore) {
    MemFile file(m_services, *mbr_);
    ASSERT_EQ(TraceBcd(file.handle()), 0u);
    ExpectFile(m_log.Text(), "bcd_trace.txt");
}

// --- writes cut after the k-th ---------------------------------------------

// A store after a failed write is as it was, as the whole call makes it, or
// says that its write did not finish: never silently half changed.
void SweepCuts(EngineServices& services, const Bytes& store, uint32_t (*call)(MemFile& file)) {
    MemFile whole(services, store);
    ASSERT_EQ(call(whole), 0u);
    ASSERT_GT(whole.writes, 0u);
    for (uint32_t k = 0; k < whole.writes; ++k) {
        SCOPED_TRACE(k);
        ResetGuidGenerator();
        MemFile file(services, store);
        file.cutAfter = k;
        EXPECT_NE(call(file), 0u);
        const bool unchanged = file.bytes.size() >= store.size() &&
                               std::equal(store.begin(), store.end(), file.bytes.begin());
        const bool unfinished = PrimarySeq(file.bytes) != SecondarySeq(file.bytes);
        const bool finished =
            file.bytes.size() >= whole.bytes.size() &&
            std::equal(whole.bytes.begin(), whole.bytes.end(), file.bytes.begin());
        EXPECT_TRUE(unchanged || unfinished || finished);
        // What a later open sees is a hive, whichever it is.
        reg::HREG h = nullptr;
        ASSERT_EQ(reg::RegInit(&file, &h, false), api::kOk);
        EXPECT_EQ(reg::IsRegReadOnly(h), unfinished);
        reg::RegClose(h);
    }
}

TEST_F(BcdStoreTest, CutWritesOfAnUpdate) {
    SweepCuts(m_services, *mbr_, [](MemFile& file) {
        uint32_t count = 0;
        return BcdUpdateMbrBootEntry(file.handle(), kSignature, kSignature, kMiB, 2 * kMiB, &count,
                                     nullptr);
    });
}

TEST_F(BcdStoreTest, CutWritesOfAnAdd) {
    // Big enough to take a new bin, so the add writes past the hive's end.
    SweepCuts(m_services, *mbr_, [](MemFile& file) {
        return BcdAddMbrBootEntry(file.handle(), kSignature, 2 * kMiB, BCD_BOOT_WIN10);
    });
}

}  // namespace
