// The engine's small services: mask lists, GUIDs, the computer's name and
// the user-name forms, the platform queries, the disk-I/O hook of the
// bad-sector maps and the BitLocker stores.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "base/guid_text.h"
#include "entry/stub1man.h"
#include "entry/support_services.h"
#include "stub1/bad_block_map.h"
#include "stub1/part.h"
#include "stub1/partbas.h"

namespace {

std::vector<std::string> Entries(const char* list) {
    std::vector<std::string> out;
    for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) {
        out.emplace_back(p);
    }
    return out;
}

std::string Host() {
    char name[512] = {};
    EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
    return name;
}

TEST(SupportServices, JoinsMaskListsWithoutRepeats) {
    const char first[] = "a.txt\0B.TMP\0";
    struct Case {
        const char* second;
        size_t secondSize;
        bool single;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"b.tmp\0c.log\0", 13, false, {"a.txt", "B.TMP", "c.log"}},
        {"c.log", 6, true, {"a.txt", "B.TMP", "c.log"}},
        {"\0", 2, false, {"a.txt", "B.TMP"}},
        {"A.TXT\0a.txt\0", 13, false, {"a.txt", "B.TMP"}},
    };
    for (const Case& c : cases) {
        std::string second(c.second, c.secondSize);
        uint32_t size = 0;
        const char* joined = CStubMan::ConcatMaskLists(&size, first, second.data(), c.single);
        ASSERT_NE(joined, nullptr);
        ASSERT_NE(joined, first);
        EXPECT_EQ(Entries(joined), c.want) << c.second;
        size_t expected = 1;
        for (const std::string& e : c.want) {
            expected += e.size() + 1;
        }
        EXPECT_EQ(size, expected);
        EXPECT_EQ(joined[size - 1], '\0');
        delete[] joined;
    }
    uint32_t size = 77;
    EXPECT_EQ(CStubMan::ConcatMaskLists(&size, first, nullptr, false), first);
    EXPECT_EQ(size, 77u);
    // Repeats are only dropped against the first list.
    const char* twice = CStubMan::ConcatMaskLists(&size, nullptr, "x\0x\0", false);
    EXPECT_EQ(Entries(twice), (std::vector<std::string>{"x", "x"}));
    EXPECT_EQ(size, 5u);
    delete[] twice;
}

TEST(SupportServices, GuidsAreVersionFour) {
    base::Guid previous{};
    for (int i = 0; i < 64; ++i) {
        base::Guid g{};
        CStubMan::GetNewGUID(&g);
        EXPECT_EQ(g.Data3 >> 12, 4) << i;
        EXPECT_NE(std::memcmp(&g, &previous, sizeof g), 0);
        previous = g;
    }
    CStubMan::GetNewGUID(nullptr);
    EXPECT_NEAR(double(CStubMan::GetCurTime()), double(::time(nullptr)), 2.0);
}

TEST(SupportServices, ComputerAndUserNames) {
    const std::string host = Host();
    ASSERT_FALSE(host.empty());
    char name[8];
    std::memset(name, 'x', sizeof name);
    GetLocalComputerName(name, sizeof name);
    EXPECT_EQ(std::string(name), host.substr(0, sizeof name - 1));

    std::string upper = host;
    for (char& ch : upper) {
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    }
    struct Case {
        std::string in;
        int toDomain;
        std::string want;
    };
    const Case cases[] = {
        {"user", 1, host + "\\user"},
        {upper + "\\user", 0, "user"},
        {host.substr(0, 1) + "\\user", 0, "user"},
        {"zz-not-this-host\\user", 0, "zz-not-this-host\\user"},
        {"user", 0, "user"},
        {host + "\\user", 1, host + "\\user"},
        {"user@" + host, 1, "user@" + host},
        {"", 1, ""},
    };
    for (const Case& c : cases) {
        char field[277] = {};
        std::snprintf(field, sizeof field, "%s", c.in.c_str());
        EXPECT_EQ(ConvertUsernameToLocalDomain(field, c.toDomain), 0u);
        EXPECT_EQ(std::string(field), c.want) << c.in << " " << c.toDomain;
    }

    char a[4] = "abc", b[8] = "abcdefg";
    GetComputerSystemInfo(a, sizeof a, b, sizeof b, nullptr, 0);
    EXPECT_EQ(std::string(a, sizeof a), std::string(sizeof a, '\0'));
    EXPECT_EQ(std::string(b, sizeof b), std::string(sizeof b, '\0'));
}

TEST(SupportServices, PlatformQueries) {
    EXPECT_FALSE(HB_IsSupported());
    EXPECT_FALSE(Snapkeeper_IsSupported());
    EXPECT_FALSE(CStubMan::Sche_IsSupport());
    uint32_t result = 0;
    EXPECT_FALSE(CStubMan::Sche_JobAction({}, "job", nullptr, nullptr, nullptr, 0, &result, nullptr,
                                          nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(result, 0x11161u);
    EXPECT_EQ(ORV_ExecuteCommand(0, "/bin/true", "", nullptr), -1);
    // The freeze switch is read from the settings each time.
    CStubMan::GetLayout();
    const uint32_t word = CStubMan::m_Layout.u32(47);
    CStubMan::m_Layout.set_u32(47, word | 1u << 21);
    EXPECT_TRUE(FreezeFs_IsSupported());
    CStubMan::m_Layout.set_u32(47, word & ~(1u << 21));
    EXPECT_FALSE(FreezeFs_IsSupported());
    CStubMan::m_Layout.set_u32(47, word);
}

TEST(SupportServices, DiskTransfersMarkTheBadSectorMaps) {
    BadBlockMap::CBadBlockMaps* saved = CStubMan::m_pBadBlockMaps;
    BadBlockMap::CBadBlockMapsImpl maps(4);
    ASSERT_NE(maps.createBadBlockMap(1, 100000), nullptr);
    CStubMan::m_pBadBlockMaps = &maps;
    uint32_t retry = 7;
    // Not enabled: nothing is marked.
    EXPECT_EQ(RegisterDiskIO(129, 10, 5, 0x10090, &retry), 0u);
    EXPECT_EQ(retry, 0u);
    maps.setEnabled(true);
    maps.setMustRetry(true);
    EXPECT_EQ(RegisterDiskIO(129, 10, 5, 0x10090, &retry), 1u);
    EXPECT_EQ(retry, 1u);
    EXPECT_EQ(RegisterDiskIO(1, 40, 2, 0x10090, nullptr), 2u) << "plain numbers count too";
    uint64_t a = 0, b = 0;
    EXPECT_EQ(maps[1]->find(0, 1000, &a, &b), 5u);
    EXPECT_EQ(a, 10u);
    EXPECT_EQ(b, 14u);
    EXPECT_EQ(RegisterDiskIO(129, 15, 5, 0, nullptr), 0u) << "a good transfer ends the run";
    EXPECT_EQ(maps[1]->find(15, 19, &a, &b), 0u);
    // Disks without a map, and numbers beyond the set.
    EXPECT_EQ(RegisterDiskIO(130, 0, 1, 5, nullptr), 0u);
    EXPECT_EQ(RegisterDiskIO(128 + 4, 0, 1, 5, nullptr), 0u);
    EXPECT_EQ(RegisterDiskIO(4, 0, 1, 5, nullptr), 0u);
    CStubMan::m_pBadBlockMaps = nullptr;
    EXPECT_EQ(RegisterDiskIO(129, 0, 1, 5, &retry), 0u);
    EXPECT_EQ(retry, 0u);
    CStubMan::m_pBadBlockMaps = saved;
}

TEST(SupportServices, BitlockerStores) {
    CBasicVolume part;
    char path[64];
    std::memset(path, 'q', sizeof path);
    base::Guid key{};
    ASSERT_TRUE(base::ParseGuid("3F2504E0-4F89-11D3-9A0C-0305E82C3301", &key));
    EXPECT_EQ(CStubMan::FindBitlockerExternalKeyFilePath(&key, 1, path, 49), 0x10060u);
    EXPECT_EQ(CStubMan::FindBitlockerExternalKeyFilePath(nullptr, 1, path, sizeof path), 0x10060u);
    EXPECT_EQ(CStubMan::FindBitlockerExternalKeyFilePath(&key, 1, nullptr, 50), 0x10060u);
    EXPECT_EQ(CStubMan::AddBitlockerExternalKeyPath(nullptr, "a.BEK", false), 0x10060u);
    EXPECT_EQ(CStubMan::AddBitlockerExternalKeyPath(&part, "", false), 0x10060u);
    EXPECT_EQ(CStubMan::AddBitlockerExternalKeyPath(&part, u"", true), 0x10060u);
    EXPECT_EQ(CStubMan::AddBitlockerExternalKeyPath(&part, "other.BEK", false), 0u);
    EXPECT_EQ(CStubMan::FindBitlockerExternalKeyFilePath(&key, 1, path, sizeof path), 0u);
    EXPECT_EQ(std::string(path, sizeof path), std::string(sizeof path, 'q'));
    CStubMan::ClearBitlockerExternalKeyPaths();

    char secret[16] = "unchanged";
    EXPECT_EQ(CStubMan::AddBitlockerPassphrase(u"vol", "pw"), 0u);
    EXPECT_EQ(CStubMan::FindBitlockerPassphraseByVolumeName(u"vol", secret, sizeof secret),
              0x100A4u);
    EXPECT_STREQ(secret, "unchanged");
    CBitlockerPartPassphrase record;
    EXPECT_EQ(record.InitBitlockerPartPassphrase(u"vol", "pw"), 0x100A4u);
    CStubMan::ClearBitlockerPassphrases();
}

TEST(SupportServices, BoundaryAllocations) {
    uint8_t* block = stub1MemAllocate(32);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 32), std::string(32, '\0'));
    delete[] block;
    char16_t* wide = stub1Utf8Str2Utf16("Ünï");
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide), u"Ünï");
    delete[] wide;
    EXPECT_EQ(stub1Utf8Str2Utf16(nullptr), nullptr);
}

}  // namespace
