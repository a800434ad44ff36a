#include "stub1/cdb_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cdb/src/cdb.h"
#include "platform/testing/tools.h"
#include "stub1/testing/log_harness.h"

namespace {

using plat::testing::RunShell;

// The backup's side of a burn: its parameters and the events it saw.
struct FakeArchive : CdbBurnArchive {
    uint32_t bootable = 0;
    std::string bootImage;
    std::string isoDir;
    bool entire = false;
    uint32_t pending = 0;
    uint32_t BootableMode() const override { return bootable; }
    const char* BootableImagePath() const override { return bootImage.c_str(); }
    const char* IsoDirectory() const override { return isoDir.c_str(); }
    bool BurnEntireDisc() const override { return entire; }
    void SetPendingError(uint32_t code) override { pending = code; }

    std::vector<uint32_t> events;
    std::vector<std::string> isoFiles;
    // Added when the image is formed (event 3).
    std::string memoryText;
    std::string infoText;
    uint32_t infoRoom = 0;
    std::string infoName = "INFO.TXT";  // the on-close file's size; 0: none
    uint32_t infoWriteResult = 0;
    uint32_t answer15 = 0;
    std::function<void()> onForm;                     // more adds at event 3
    std::vector<int32_t> answers10;                   // answers to event 10 in turn
    std::function<int32_t(uint32_t reason)> onMedia;  // else answers10
    std::vector<uint32_t> reasons10;
    std::vector<uint32_t> discs10;  // 1-based disc numbers asked for
};

int32_t Callback(uint32_t event, void* archive, void* first, void* second) {
    auto* a = static_cast<FakeArchive*>(static_cast<CdbBurnArchive*>(archive));
    a->events.push_back(event);
    if (event == 3) {
        if (!a->memoryText.empty()) {
            EXPECT_EQ(CDB_AddMemoryFile(a->memoryText.data(), uint32_t(a->memoryText.size()),
                                        "README.TXT", 0, nullptr, nullptr, "readme.txt", nullptr,
                                        nullptr),
                      0u);
        }
        if (a->infoRoom) {
            EXPECT_EQ(CDB_AddOncloseFile(a, a->infoName.c_str(), a->infoRoom, nullptr), 0u);
        }
        if (a->onForm) {
            a->onForm();
        }
    } else if (event == 5) {
        std::memcpy(first, "BACKUP_DISC", 11);
    } else if (event == 8) {
        EXPECT_EQ(first, a);
        auto* file = static_cast<CNAFile*>(second);
        a->infoWriteResult = file->WriteFile(a->infoText.data(), uint32_t(a->infoText.size()));
    } else if (event == 12) {
        a->isoFiles.push_back(static_cast<const char*>(first));
    } else if (event == 15) {
        return int32_t(a->answer15);
    } else if (event == 10) {
        a->reasons10.push_back(*static_cast<uint32_t*>(first));
        a->discs10.push_back(*static_cast<uint32_t*>(second));
        if (a->onMedia) {
            return a->onMedia(*static_cast<uint32_t*>(first));
        }
        if (a->answers10.empty()) {
            return 0;
        }
        const int32_t answer = a->answers10.front();
        a->answers10.erase(a->answers10.begin());
        return answer;
    }
    return 0;
}

// Bytes of the archive at an offset: a pattern no shift of itself matches.
uint8_t PatternByte(uint64_t at) {
    return uint8_t((at * 2654435761u) >> 13);
}

std::vector<uint8_t> Pattern(uint64_t from, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = PatternByte(from + i);
    }
    return out;
}

// The archive writer: volumes one after another, each filled to its size
// (or to the end of the data) and destroyed. Returns the volume names.
std::vector<std::string> WriteArchive(const std::string& first, uint64_t total, uint8_t burner,
                                      std::vector<uint32_t>* discs = nullptr) {
    std::vector<std::string> names;
    std::string name = first;
    uint64_t at = 0;
    uint32_t disc = 0;
    while (true) {
        std::unique_ptr<CNAFile> file(CDB_CreateFile(burner, 0));
        EXPECT_EQ(file->OpenCreateFile(name.c_str(), kNaCreate, kNaWrite, 0), 0u) << name;
        names.push_back(name);
        if (discs) {
            discs->push_back(disc);
        }
        const uint64_t room = file->GetFileSize();
        uint64_t put = 0;
        // Odd pieces, so that the staging buffer is crossed at every place.
        while (put < room && at < total) {
            const size_t n = size_t(std::min<uint64_t>({77777 + put % 3, room - put, total - at}));
            const std::vector<uint8_t> piece = Pattern(at, n);
            EXPECT_EQ(file->WriteFile(piece.data(), uint32_t(n)), 0u);
            put += n;
            at += n;
        }
        if (at >= total) {
            return names;
        }
        // The next name is asked for while the volume is open, as the
        // archive writer does; destroying the volume then finishes it.
        std::vector<char> next(name.begin(), name.end());
        next.push_back('\0');
        EXPECT_EQ(CDB_GetNextSplitName(next.data(), &disc), 0u);
        name = next.data();
        file.reset();
    }
}

// A file extracted from an ISO by xorriso, independent of our reader.
std::string Extract(const std::string& iso, const std::string& inside, const std::string& to) {
    std::string out;
    RunShell("xorriso -osirrox on -indev '" + iso + "' -extract '" + inside + "' '" + to + "' 2>&1",
             &out);
    return out;
}

// Compares a file with the pattern from `from` on; the rest (up to its
// size) must be zeros. Answers the bytes that matched the pattern.
uint64_t CheckPatternFile(const std::string& path, uint64_t from, uint64_t patterned,
                          uint64_t expectedSize) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::vector<char> buf(1 << 20);
    uint64_t at = 0;
    uint64_t good = 0;
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        const size_t n = size_t(in.gcount());
        for (size_t i = 0; i < n; ++i, ++at) {
            const uint8_t want = at < patterned ? PatternByte(from + at) : 0;
            if (uint8_t(buf[i]) != want) {
                ADD_FAILURE() << path << " differs at " << at;
                return good;
            }
            good += at < patterned;
        }
    }
    EXPECT_EQ(at, expectedSize) << path;
    return good;
}

class CdbSession : public LogHarness {
protected:
    void SetUp() override {
        LogHarness::SetUp();
        g_enableCDBEmulator = 1;
        ASSERT_EQ(CDB_Init(nullptr, nullptr), 0u);
        m_archive.isoDir = m_dir / "iso";
        CDB_SetSessionCallback(Callback, &m_archive);
    }
    void TearDown() override {
        CDB_CloseSessions(1);
        CDB_Done();
        g_enableCDBEmulator = 0;
        g_cdbDriveCalls = nullptr;
        LogHarness::TearDown();
    }
    std::string Iso(uint32_t disc) const {
        return m_archive.isoDir + "/arch_" + std::to_string(disc) + ".iso";
    }
    FakeArchive m_archive;
};

TEST(CdbSplitNames, ExtensionsCountInHexadecimal) {
    const struct {
        uint32_t counter;
        const char* name;
        const char* want;  // null: left as it is
    } cases[] = {
        {0, "/a/arch.vbf", "/a/arch.VBF"},
        {1, "arch.vbf", "arch.001"},
        {9, "arch.VBF", "arch.009"},
        {10, "arch.009", "arch.00A"},
        {0x1F, "x.y.abc", "x.y.01F"},
        {1, "arch.vhdx", nullptr},
        {1, "arch.vb", nullptr},
        {1, "dir.ext/arch", nullptr},
        {1, "arch", nullptr},
    };
    for (const auto& c : cases) {
        std::string name = c.name;
        EXPECT_EQ(CdbReplaceExtension(&name, c.counter), c.want != nullptr) << c.name;
        EXPECT_EQ(name, c.want ? c.want : c.name) << c.name;
    }
}

TEST(CdbPool, FilesOf500MiBAndTheRemainderRule) {
    const uint32_t p = 256000;  // 500 MiB of 2048-byte blocks
    const struct {
        uint32_t free;
        uint32_t result, count, perFile, last;
    } cases[] = {
        {2 * p, 0, 2, p, p},                // exact multiple: no short file
        {2 * p + 1535, 0, 2, p, p},         // under 3 MiB left unused
        {2 * p + 1536, 0, 3, p, 1536},      // 3 MiB: a last, shorter file
        {p + 100, 0, 1, p + 100, p + 100},  // one file takes all
        {1536, 0, 1, 1536, 1536},           // less than 500 MiB, at least 3 MiB
        {1535, 0x1001A, 0, 0, 0},           // under 3 MiB: no pool
        {0, 0x1001A, 0, 0, 0},
        {349607 - 23, 0, 2, p, 349607 - 23 - p},  // a CD
    };
    for (const auto& c : cases) {
        CdbPoolPlan plan;
        EXPECT_EQ(CdbPlanPool(c.free, 2048, &plan), c.result) << c.free;
        EXPECT_EQ(plan.count, c.count) << c.free;
        EXPECT_EQ(plan.perFile, c.perFile) << c.free;
        EXPECT_EQ(plan.lastBlocks, c.last) << c.free;
    }
}

TEST_F(CdbSession, SplitNamesGoOnTheNextDiscWhenThePoolIsUsedUp) {
    char name[] = "arch.vbf";
    uint32_t disc = 7;
    EXPECT_EQ(CDB_GetNextSplitName(name, &disc), 0x10091u);  // no session
    EXPECT_STREQ(CDB_GetCurrentFileName("/x/arch.vbf"), "/x/arch.VBF");

    g_pSession = new CCDBSession(1);
    g_splitExtention = 3;  // three pool files on this disc: VBF, 001, 002
    const char* const want[] = {"arch.001", "arch.002", "arch.003", "arch.004"};
    const uint32_t wantDisc[] = {0, 0, 1, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(CDB_GetNextSplitName(name, &disc), 0u);
        EXPECT_STREQ(name, want[i]);
        EXPECT_EQ(disc, wantDisc[i]) << i;
    }
    char other[] = "arch.vhdx";
    EXPECT_EQ(CDB_GetNextSplitName(other, nullptr), 0u);
    EXPECT_STREQ(other, "arch.vhdx");
    EXPECT_EQ(g_curn, 4u);
    EXPECT_STREQ(CDB_GetCurrentFileName("arch.vbf"), "NULL");  // no pool yet
}

TEST_F(CdbSession, AddsNeedAnOpenUnformedSessionAndRoom) {
    CDB_STATIC_NODE* node = reinterpret_cast<CDB_STATIC_NODE*>(1);
    EXPECT_EQ(CDB_AddMemoryFile("x", 1, "X", 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              0x10060u);
    EXPECT_EQ(CDB_AddOncloseFile(nullptr, "X", 1, nullptr), 0x10060u);
    EXPECT_EQ(CDB_AddNode(0, 0, "X", nullptr, 1, nullptr, &node, nullptr, nullptr, nullptr),
              0x10060u);
    EXPECT_EQ(node, nullptr);
    uint8_t block[2048];
    EXPECT_EQ(CDB_GetImageData(0, block), 0x10060u);
    EXPECT_EQ(CDB_EjectDisc(), 0x1101Du);
    EXPECT_EQ(CDB_GetBurnerID(), 0u);

    g_pSession = new CCDBSession(1);
    ASSERT_EQ(g_pSession->OpenSession('e'), 0u);
    EXPECT_EQ(g_pSession->UsableBlocks(), 359847u - 10240u);
    EXPECT_STREQ(g_pSession->MediaTypeText(), "CD-R");
    const uint32_t room = g_pSession->UsableBlocks();
    // The free blocks are taken before forming; a file that does not fit is
    // refused and takes nothing.
    std::vector<uint8_t> big(size_t(room) * 2048 + 1);
    EXPECT_EQ(CDB_AddMemoryFile(big.data(), uint32_t(big.size()), "BIG", 0, nullptr, nullptr,
                                nullptr, nullptr, nullptr),
              0x10060u);
    EXPECT_EQ(CDB_AddNode(0, 0, "GONE", (m_dir / "missing").c_str(), 0, nullptr, &node, nullptr,
                          nullptr, nullptr),
              0x10023u);
    EXPECT_EQ(CDB_AddBootImage(nullptr, 1, 1), 0u);
    // A volume file that was never opened writes nowhere.
    std::unique_ptr<CNAFile> file(CDB_CreateFile('e', 3));
    EXPECT_EQ(g_speedLevel, 3u);
    EXPECT_EQ(file->WriteFile("abc", 3), 0x10022u);
    EXPECT_EQ(file->CloseFile(), 0u);
    EXPECT_EQ(g_pSession->BytesWritten(), 0u);
    EXPECT_EQ(file->ReadFile(block, 1), kNaFail);
}

// Two pool files on the CD; a small archive in the first; a memory file and
// an on-close file beside them. The ISO is checked with isoinfo and xorriso.
TEST_F(CdbSession, EmulatorBurnsAnIsoWithThePoolFiles) {
    ORV_REQUIRE_TOOL("isoinfo", "xorriso");
    m_archive.memoryText = "the memory file's text\n";
    m_archive.infoText = "archive written on disc 1\n";
    m_archive.infoRoom = 4096;
    const uint64_t total = 3 * 1024 * 1024 + 12345;
    const std::vector<std::string> names = WriteArchive(m_dir / "src/arch.vbf", total, 'e');
    ASSERT_EQ(names.size(), 1u);
    ASSERT_NE(g_pSession, nullptr);
    EXPECT_EQ(g_pSession->PoolCount(), 2u);
    EXPECT_EQ(g_pSession->PoolIndex(), 1u);
    // The image's own blocks: the primary volume descriptor at 16.
    std::vector<uint8_t> pvd(2048);
    ASSERT_EQ(CDB_GetImageData(16, pvd.data()), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&pvd[1]), 5), "CD001");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&pvd[574]), 11), "VERIDAN_CD;");
    EXPECT_EQ(CDB_CloseSessions(1), 0u);
    EXPECT_EQ(g_pSession, nullptr);
    EXPECT_EQ(m_archive.infoWriteResult, 0u);
    ASSERT_EQ(m_archive.isoFiles.size(), 1u);
    EXPECT_EQ(m_archive.isoFiles[0], Iso(0));
    // Progress (15) comes in runs; the fills of the close announce (14).
    const std::vector<uint32_t> order = {0, 1, 2, 5, 3, 4, 12, 6, 15, 7, 14, 15, 8, 15, 9};
    std::vector<uint32_t> seen;
    for (uint32_t e : m_archive.events) {
        if (e != 15 || seen.empty() || seen.back() != 15) {
            seen.push_back(e);
        }
    }
    EXPECT_EQ(seen, order);

    std::string out;
    ASSERT_EQ(RunShell("isoinfo -d -i '" + Iso(0) + "'", &out), 0) << out;
    EXPECT_NE(out.find("Application id: VERIDAN_CD;"), std::string::npos) << out;
    EXPECT_NE(out.find("Volume id: BACKUP_DISC"), std::string::npos) << out;
    ASSERT_EQ(RunShell("isoinfo -R -f -i '" + Iso(0) + "'", &out), 0) << out;
    EXPECT_NE(out.find("/arch.VBF\n"), std::string::npos) << out;
    EXPECT_NE(out.find("/arch.001\n"), std::string::npos) << out;
    EXPECT_NE(out.find("/readme.txt\n"), std::string::npos) << out;
    EXPECT_NE(out.find("/INFO.TXT\n"), std::string::npos) << out;
    ASSERT_EQ(RunShell("xorriso -indev '" + Iso(0) + "' -find / -type f 2>/dev/null", &out), 0);
    EXPECT_NE(out.find("'/arch.VBF'"), std::string::npos) << out;

    // The pool file holds the archive's bytes, then zeros to its 500 MiB.
    out = Extract(Iso(0), "/arch.VBF", m_dir / "arch.VBF");
    EXPECT_EQ(CheckPatternFile(m_dir / "arch.VBF", 0, total, 0x1F400000), total) << out;
    Extract(Iso(0), "/readme.txt", m_dir / "readme.txt");
    EXPECT_EQ(ReadFile(m_dir / "readme.txt"), m_archive.memoryText);
    Extract(Iso(0), "/INFO.TXT", m_dir / "INFO.TXT");
    // The on-close file keeps its size: its content, then zeros.
    std::string info = m_archive.infoText;
    info.resize(m_archive.infoRoom, '\0');
    EXPECT_TRUE(ReadFile(m_dir / "INFO.TXT") == info);
}

// An archive larger than one CD: the first disc takes the 500 MiB file and
// the shorter one, the next disc goes on with the next name; both ISO files
// extract (xorriso) to the archive whole.
TEST_F(CdbSession, AnArchiveLargerThanACdSpansTwoIsoFiles) {
    ORV_REQUIRE_TOOL("xorriso");
    const uint64_t total = uint64_t{700} * 1024 * 1024;
    std::vector<uint32_t> discs;
    const std::vector<std::string> names = WriteArchive(m_dir / "arch.vbf", total, 'e', &discs);
    EXPECT_EQ(CDB_CloseSessions(1), 0u);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], m_dir / "arch.vbf");
    EXPECT_EQ(names[1], m_dir / "arch.001");
    EXPECT_EQ(names[2], m_dir / "arch.002");
    EXPECT_EQ(discs, (std::vector<uint32_t>{0, 0, 1}));
    ASSERT_EQ(m_archive.isoFiles, (std::vector<std::string>{Iso(0), Iso(1)}));
    for (uint32_t disc : {0u, 1u}) {
        struct stat iso {};
        ASSERT_EQ(stat(Iso(disc).c_str(), &iso), 0);
        EXPECT_LE(uint64_t(iso.st_size), uint64_t{359847 - 10240} * 2048) << disc;
    }

    const uint64_t first = 0x1F400000;
    std::string out = Extract(Iso(0), "/arch.VBF", m_dir / "p0");
    EXPECT_EQ(CheckPatternFile(m_dir / "p0", 0, first, first), first) << out;
    unlink((m_dir / "p0").c_str());
    out = Extract(Iso(0), "/arch.001", m_dir / "p1");
    struct stat st {};
    ASSERT_EQ(stat((m_dir / "p1").c_str(), &st), 0) << out;
    const uint64_t secondSize = uint64_t(st.st_size);
    // The rest of the CD less the image's own blocks, in whole blocks.
    EXPECT_GT(secondSize, uint64_t{349607 - 256000 - 100} * 2048);
    EXPECT_EQ(secondSize % 2048, 0u);
    EXPECT_EQ(CheckPatternFile(m_dir / "p1", first, secondSize, secondSize), secondSize);
    unlink((m_dir / "p1").c_str());
    out = Extract(Iso(1), "/arch.002", m_dir / "p2");
    const uint64_t rest = total - first - secondSize;
    EXPECT_EQ(CheckPatternFile(m_dir / "p2", first + secondSize, rest, 0x1F400000), rest) << out;
    std::string listing;
    RunShell("xorriso -indev '" + Iso(1) + "' -find / -type f 2>/dev/null", &listing);
    EXPECT_NE(listing.find("'/arch.002'"), std::string::npos) << listing;
    EXPECT_NE(listing.find("'/arch.003'"), std::string::npos) << listing;
}

// Bootable media from a WinPE image: the pool files and the added files go
// into the image's root beside its own files, and the boot entry stays.
TEST_F(CdbSession, WinPeModePutsThePoolIntoTheImage) {
    ORV_REQUIRE_TOOL("xorriso", "isoinfo");
    const std::string src = m_dir / "pe";
    ASSERT_EQ(RunShell("mkdir -p '" + src + "/SOURCES'"), 0);
    WriteFile(src + "/BOOT.IMG", std::string(4096, 'b'));
    WriteFile(src + "/SOURCES/BOOT.WIM", std::string(10000, 'w'));
    std::string out;
    ASSERT_EQ(RunShell("xorriso -as mkisofs -b BOOT.IMG -no-emul-boot -o '" +
                           (m_dir / "WinPE_x64.iso") + "' '" + src + "' 2>&1",
                       &out),
              0)
        << out;
    m_archive.bootable = 2;
    m_archive.bootImage = m_dir / "WinPE_x64.iso";
    m_archive.memoryText = "memory file in the WinPE image\n";
    const uint64_t total = 2 * 1024 * 1024 + 7;
    WriteArchive(m_dir / "arch.vbf", total, 'e');
    ASSERT_NE(g_pSession, nullptr);
    EXPECT_TRUE(g_pSession->WinPeMode());
    EXPECT_EQ(CDB_CloseSessions(1), 0u);
    EXPECT_EQ(m_archive.pending, 0u);

    ASSERT_EQ(RunShell("isoinfo -l -i '" + Iso(0) + "'", &out), 0) << out;
    for (const char* name : {"BOOT.IMG", "SOURCES", "ARCH.VBF", "ARCH.001", "README.TXT"}) {
        EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
    }
    ASSERT_EQ(RunShell("xorriso -indev '" + Iso(0) + "' -report_el_torito plain 2>&1", &out), 0);
    EXPECT_NE(out.find("El Torito boot img"), std::string::npos) << out;
    out = Extract(Iso(0), "/ARCH.VBF", m_dir / "pool");
    EXPECT_EQ(CheckPatternFile(m_dir / "pool", 0, total, 0x1F400000), total) << out;
    Extract(Iso(0), "/README.TXT", m_dir / "readme");
    EXPECT_EQ(ReadFile(m_dir / "readme"), m_archive.memoryText);
    Extract(Iso(0), "/SOURCES/BOOT.WIM", m_dir / "wim");
    EXPECT_EQ(ReadFile(m_dir / "wim"), std::string(10000, 'w'));
}

TEST_F(CdbSession, AWinPeImageThatCannotBeOpenedFailsForming) {
    m_archive.bootable = 1;
    m_archive.bootImage = m_dir / "winpe-missing.iso";
    std::unique_ptr<CNAFile> file(CDB_CreateFile('e', 0));
    EXPECT_EQ(file->OpenCreateFile((m_dir / "arch.vbf").c_str(), kNaCreate, kNaWrite, 0), 0x10023u);
    EXPECT_EQ(m_archive.pending, 0x10023u);
    // Another name than "winpe..." is not a WinPE image: the Rock Ridge image
    // is made.
    CDB_CloseSessions(1);
    CDB_SetSessionCallback(Callback, &m_archive);
    m_archive.bootImage = m_dir / "rescue.iso";
    m_archive.pending = 0;
    file.reset(CDB_CreateFile('e', 0));
    EXPECT_EQ(file->OpenCreateFile((m_dir / "arch.vbf").c_str(), kNaCreate, kNaWrite, 0), 0u);
    EXPECT_FALSE(g_pSession->WinPeMode());
}

// Files and folders from the local disk, a memory file inside a folder, an
// El Torito boot image, and an on-close file whose name sorts before the
// pool's.
TEST_F(CdbSession, StaticTreeBootImageAndOncloseFile) {
    ORV_REQUIRE_TOOL("xorriso", "isoinfo");
    const std::string notes = std::string(5000, 'n') + "end";
    WriteFile(m_dir / "notes.txt", notes);
    WriteFile(m_dir / "boot.img", std::string(2048, '\x90'));
    const std::string memory = "inside the folder";
    CDB_STATIC_NODE* boot = nullptr;
    m_archive.infoName = "DISK.VBF";
    m_archive.infoRoom = 3000;
    m_archive.infoText = std::string(2999, 'd') + "!";
    m_archive.onForm = [&] {
        CDB_STATIC_NODE* docs = nullptr;
        ASSERT_EQ(CDB_AddNode(1, 5, "DOCS", nullptr, 0, nullptr, &docs, "docs", nullptr, nullptr),
                  0u);
        CDB_STATIC_NODE* file = nullptr;
        ASSERT_EQ(CDB_AddNode(0, 6, "NOTES.TXT", (m_dir / "notes.txt").c_str(), 0, docs, &file,
                              "notes.txt", nullptr, nullptr),
                  0u);
        ASSERT_EQ(CDB_AddMemoryFile(memory.data(), uint32_t(memory.size()), "MEM.TXT", 7, docs,
                                    nullptr, "mem.txt", nullptr, nullptr),
                  0u);
        ASSERT_EQ(CDB_AddNode(0, 8, "BOOT.IMG", (m_dir / "boot.img").c_str(), 0, nullptr, &boot,
                              "boot.img", nullptr, nullptr),
                  0u);
        ASSERT_EQ(CDB_AddBootImage(boot, 1, 1), 0u);
    };
    const uint64_t total = 100000;
    WriteArchive(m_dir / "zz.vbf", total, 'e');
    ASSERT_NE(boot, nullptr);
    uint32_t block = 0, offset = 0;
    EXPECT_EQ(CDB_GetDirEntryOffset(boot, &block, &offset), 1u);
    // Nothing is added once the image is built.
    EXPECT_EQ(CDB_AddMemoryFile("x", 1, "LATE", 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              0x10060u);
    EXPECT_EQ(CDB_CloseSessions(1), 0u);
    EXPECT_EQ(m_archive.infoWriteResult, 0u);
    const std::string iso = m_archive.isoDir + "/zz_0.iso";

    std::string out;
    ASSERT_EQ(RunShell("isoinfo -R -f -i '" + iso + "'", &out), 0) << out;
    for (const char* name :
         {"/docs/notes.txt\n", "/docs/mem.txt\n", "/boot.img\n", "/DISK.VBF\n", "/zz.VBF\n"}) {
        EXPECT_NE(out.find(name), std::string::npos) << name << out;
    }
    ASSERT_EQ(RunShell("xorriso -indev '" + iso + "' -report_el_torito plain 2>&1", &out), 0);
    EXPECT_NE(out.find("El Torito boot img"), std::string::npos) << out;
    // The image places the on-close file after the pool files, so that its
    // content, known last, is also written last.
    ASSERT_EQ(RunShell("isoinfo -l -i '" + iso + "'", &out), 0);
    auto extent = [&](const std::string& name) {
        const size_t at = out.find("]  " + name);
        const size_t open = out.rfind('[', at);
        return at == std::string::npos ? 0ul : std::stoul(out.substr(open + 1));
    };
    EXPECT_GT(extent("DISK.VBF"), extent("ZZ.001")) << out;
    EXPECT_GT(extent("ZZ.001"), extent("ZZ.VBF")) << out;
    Extract(iso, "/docs/notes.txt", m_dir / "x1");
    EXPECT_EQ(ReadFile(m_dir / "x1"), notes);
    Extract(iso, "/docs/mem.txt", m_dir / "x2");
    EXPECT_EQ(ReadFile(m_dir / "x2"), memory);
    Extract(iso, "/boot.img", m_dir / "x3");
    EXPECT_EQ(ReadFile(m_dir / "x3"), std::string(2048, '\x90'));
    Extract(iso, "/DISK.VBF", m_dir / "x4");
    EXPECT_EQ(ReadFile(m_dir / "x4"), m_archive.infoText);
    out = Extract(iso, "/zz.VBF", m_dir / "x5");
    EXPECT_EQ(CheckPatternFile(m_dir / "x5", 0, total, 0x1F400000), total) << out;
}

// The user's "cancel" in the progress of a fill aborts the burn.
TEST_F(CdbSession, CancelDuringAFillAbortsTheBurn) {
    m_archive.answer15 = 1;
    std::unique_ptr<CNAFile> file(CDB_CreateFile('e', 0));
    EXPECT_EQ(file->OpenCreateFile((m_dir / "arch.vbf").c_str(), kNaCreate, kNaWrite, 0), 0x10091u);
    ASSERT_NE(g_pSession, nullptr);
    EXPECT_EQ(g_pSession->m_cancelled, 1u);
    file.reset();
    EXPECT_EQ(CDB_CloseSessions(1), 0u);
    const std::vector<uint32_t>& e = m_archive.events;
    EXPECT_NE(std::find(e.begin(), e.end(), 16u), e.end());
    // The cancelled close neither fills nor asks for on-close files.
    EXPECT_EQ(std::find(e.begin(), e.end(), 14u), e.end());
    // Nor does it leave an image of the disc.
    EXPECT_NE(::access(Iso(0).c_str(), F_OK), 0);
    EXPECT_NE(::access((Iso(0) + ".part").c_str(), F_OK), 0);
}

// A scripted drive behind the media questions.
struct ScriptedDrive {
    std::vector<_CDB_MEDIA_INFO> media;  // what each look at the drive finds
    size_t look = 0;
    std::vector<std::string> calls;
    uint16_t writeSpeed = 4;
    uint64_t written = 0;
    uint64_t poolStart = ~uint64_t{0};
    uint64_t poolBytes = 0;
    uint64_t mismatches = 0;
    uint64_t writes = 0;
    uint64_t failAt = ~uint64_t{0};  // the write (from 1) that fails
};
ScriptedDrive* g_drive = nullptr;

int DriveMedia(uint8_t, _CDB_MEDIA_INFO* info) {
    ScriptedDrive& d = *g_drive;
    const _CDB_MEDIA_INFO& m = d.media[std::min(d.look++, d.media.size() - 1)];
    if (m.discType == 0) {
        return 28;  // no disc
    }
    *info = m;
    return 0;
}
int DriveEject(uint8_t) {
    g_drive->calls.push_back("eject");
    return 0;
}
int DriveLoad(uint8_t) {
    g_drive->calls.push_back("load");
    return 0;
}
int DriveErase(uint8_t, int quick) {
    g_drive->calls.push_back(quick ? "quick erase" : "full erase");
    return 0;
}

int DriveBurner(uint8_t, _CDB_BURNER_INFO* info) {
    *info = {};
    info->burnerFlags = 0x60;
    std::strcpy(info->vendor, "ACME");
    std::strcpy(info->product, "Writer 16x");
    return 0;
}
int DriveGetSpeeds(uint8_t, uint16_t* read, uint16_t* maxRead, uint16_t* write,
                   uint16_t* maxWrite) {
    *read = 24;
    *maxRead = 40;
    *write = g_drive->writeSpeed;
    *maxWrite = 16;
    return 0;
}
int DriveSetSpeeds(uint8_t, uint16_t read, uint16_t write) {
    g_drive->calls.push_back("speeds " + std::to_string(read) + " " + std::to_string(write));
    g_drive->writeSpeed = write;
    return 0;
}
int DriveOpen(uint8_t drive, uint32_t flags, int mode) {
    char text[64];
    std::snprintf(text, sizeof text, "open %u 0x%X %d", drive, flags, mode);
    g_drive->calls.push_back(text);
    return 0;
}
uint32_t g_capacity = 300000;
int DriveSessionInfo(uint32_t* capacity, uint16_t*) {
    *capacity = g_capacity;
    return 0;
}
int DriveCreate(const char* name, uint32_t) {
    g_drive->calls.push_back(std::string("create ") + name);
    return 0;
}
// Checks the archive's bytes where the pool file lies.
int DriveWrite(const void* data, uint32_t length) {
    ScriptedDrive& d = *g_drive;
    if (++d.writes == d.failAt) {
        return 5;  // the drive's I/O error
    }
    const auto* in = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; d.poolBytes != 0 && i < length; ++i) {
        const uint64_t at = d.written + i;
        if (at >= d.poolStart && at - d.poolStart < d.poolBytes &&
            in[i] != PatternByte(at - d.poolStart)) {
            ++d.mismatches;
        }
    }
    d.written += length;
    return 0;
}
int DriveCloseFile() {
    g_drive->calls.push_back("close file");
    return 0;
}
int DriveCloseSession() {
    g_drive->calls.push_back("close session");
    return 0;
}
void DriveRelease(uint8_t) {
    g_drive->calls.push_back("release");
}

CdbDriveCalls ScriptedCalls() {
    CdbDriveCalls calls;
    calls.getBurnerInfo = DriveBurner;
    calls.getMediaInfo = DriveMedia;
    calls.eject = DriveEject;
    calls.load = DriveLoad;
    calls.erase = DriveErase;
    calls.getSpeeds = DriveGetSpeeds;
    calls.setSpeeds = DriveSetSpeeds;
    calls.openSession = DriveOpen;
    calls.getSessionInfo = DriveSessionInfo;
    calls.createFile = DriveCreate;
    calls.write = DriveWrite;
    calls.closeFile = DriveCloseFile;
    calls.closeSession = DriveCloseSession;
    calls.release = DriveRelease;
    return calls;
}

_CDB_MEDIA_INFO BlankDvdPlusR() {
    _CDB_MEDIA_INFO blank{};
    blank.discType = 10;
    blank.blank = 1;
    blank.blockLength = 2048;
    return blank;
}

// A real burner, through a scripted drive: speeds, the session, the output
// file "DbImage" and the archive's bytes at the pool file's place.
TEST_F(CdbSession, RealBurnerStreamsTheImage) {
    ScriptedDrive drive;
    drive.media = {BlankDvdPlusR()};
    g_drive = &drive;
    const CdbDriveCalls calls = ScriptedCalls();
    g_cdbDriveCalls = &calls;

    const uint64_t total = 1234567;
    std::unique_ptr<CNAFile> file(CDB_CreateFile(1, 1));  // half speed
    ASSERT_EQ(file->OpenCreateFile("arch.vbf", kNaCreate, kNaWrite, 0), 0u);
    ASSERT_NE(g_pSession, nullptr);
    EXPECT_EQ(g_pSession->UsableBlocks(), 300000u - 10240u);
    EXPECT_STREQ(g_pSession->MediaTypeText(), "DVD+R");
    const CDB_SESSION_FILE_INFO* pool = g_pSession->PoolFile(0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(g_pSession->PoolCount(), 2u);
    drive.poolStart = uint64_t{pool->location} * 2048;
    drive.poolBytes = total;
    const uint64_t end = (uint64_t{pool->location} + pool->blocks) * 2048;
    const std::vector<uint8_t> data = Pattern(0, total);
    EXPECT_EQ(file->WriteFile(data.data(), uint32_t(data.size())), 0u);
    file.reset();
    EXPECT_EQ(CDB_CloseSessions(1), 0u);
    EXPECT_EQ(drive.mismatches, 0u);
    EXPECT_EQ(drive.written, end);  // up to the end of the pool file used
    EXPECT_EQ(drive.calls,
              (std::vector<std::string>{"speeds 24 8", "open 1 0x980 1", "create DbImage",
                                        "close file", "close session", "release"}));
    g_drive = nullptr;
}

// The output cut at its k-th write: whichever step meets the failure, the
// burn fails and the disc is never reported closed.
TEST_F(CdbSession, AWriteThatFailsFailsTheBurn) {
    const CdbDriveCalls calls = ScriptedCalls();
    g_cdbDriveCalls = &calls;
    uint64_t count = 0;
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{40},
                       uint64_t{1000}, uint64_t{16000}, uint64_t{0}}) {
        if (k == 0 && count != 0) {
            k = count;  // the last write
        }
        SCOPED_TRACE(k);
        ScriptedDrive drive;
        drive.media = {BlankDvdPlusR()};
        drive.failAt = k == 0 ? ~uint64_t{0} : k;
        g_drive = &drive;
        CDB_SetSessionCallback(Callback, &m_archive);
        m_archive.events.clear();
        m_archive.infoRoom = 5000;
        m_archive.infoText = "written at the close";
        uint32_t result = 0;
        {
            std::unique_ptr<CNAFile> file(CDB_CreateFile(1, 0));
            result = file->OpenCreateFile("arch.vbf", kNaCreate, kNaWrite, 0);
            const std::vector<uint8_t> data = Pattern(0, 300000);
            if (result == 0) {
                result = file->WriteFile(data.data(), uint32_t(data.size()));
            }
        }
        const uint32_t closed = CDB_CloseSessions(1);
        if (result == 0) {
            result = closed;
        }
        const bool reportedClosed = std::find(m_archive.events.begin(), m_archive.events.end(),
                                              9u) != m_archive.events.end();
        if (k == 0) {
            count = drive.writes;
            EXPECT_EQ(result, 0u);
            EXPECT_TRUE(reportedClosed);
            EXPECT_GT(count, 16000u);
        } else {
            EXPECT_EQ(result, 0x11010u);
            EXPECT_FALSE(reportedClosed);
        }
    }
    g_drive = nullptr;
}

// Discs of one pool file each: every volume after the first asks for the
// next disc by its number, and the names run on across the discs.
TEST_F(CdbSession, EachDiscAfterTheFirstIsAskedForByNumber) {
    const CdbDriveCalls calls = ScriptedCalls();
    g_cdbDriveCalls = &calls;
    ScriptedDrive drive;
    _CDB_MEDIA_INFO none{};
    // A blank disc, then (for each next disc) an empty drive and a blank disc.
    drive.media = {BlankDvdPlusR(), none, BlankDvdPlusR(), none, BlankDvdPlusR()};
    g_drive = &drive;
    g_capacity = 10240 + 1800;  // room for one short pool file
    m_archive.answers10 = {1, 1};
    std::vector<uint32_t> discs;
    const std::vector<std::string> names = WriteArchive("arch.vbf", 7 * 1024 * 1024, 1, &discs);
    g_capacity = 300000;
    EXPECT_EQ(CDB_CloseSessions(1), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{"arch.vbf", "arch.001", "arch.002"}));
    EXPECT_EQ(discs, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(m_archive.discs10, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(m_archive.reasons10, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(CDB_GetCurrentDiskNum(), 0u);  // reset by the close
    g_drive = nullptr;
}

TEST_F(CdbSession, MediaQuestions) {
    CdbDriveCalls calls;
    calls.getMediaInfo = DriveMedia;
    calls.eject = DriveEject;
    calls.load = DriveLoad;
    calls.erase = DriveErase;
    g_cdbDriveCalls = &calls;
    auto disc = [](uint32_t type, uint32_t blank, uint32_t used) {
        _CDB_MEDIA_INFO m{};
        m.discType = type;
        m.blank = blank;
        m.usedBlocks = used;
        m.blockLength = 2048;
        return m;
    };
    const struct {
        const char* what;
        uint32_t capabilities;
        std::vector<_CDB_MEDIA_INFO> media;
        std::vector<int32_t> answers;
        uint32_t result;
        std::vector<uint32_t> reasons;
        std::vector<std::string> calls;
    } cases[] = {
        {"blank DVD-R", 0x4, {disc(5, 1, 0)}, {}, 0, {}, {}},
        {"written CD-R is unusable", 0x3, {disc(2, 0, 10), disc(2, 1, 0)}, {1}, 0, {1}, {"eject"}},
        {"written CD-R, user gives up", 0x3, {disc(2, 0, 10)}, {0}, 0x20091, {1}, {"eject"}},
        {"written CD-RW is quick-erased and looked at again",
         0x3,
         {disc(3, 0, 10), disc(3, 1, 0)},
         {1},
         0,
         {2},
         {"load", "quick erase"}},
        {"written DVD+RW is taken as it is", 0x60, {disc(9, 0, 10)}, {1}, 0, {2}, {"load"}},
        {"DVD+RW full erase", 0x60, {disc(9, 0, 10)}, {2}, 0, {2}, {"load", "full erase"}},
        {"empty DVD+RW holds no data", 0x60, {disc(9, 0, 0)}, {}, 0, {}, {}},
        {"no disc, then one", 0x4, {disc(0, 0, 0), disc(5, 1, 0)}, {1}, 0, {0}, {"eject", "load"}},
        {"no disc, user gives up", 0x4, {disc(0, 0, 0)}, {0}, 0x20091, {0}, {"eject"}},
        {"DVD-R in a CD burner", 0x3, {disc(5, 1, 0)}, {0}, 0x20091, {1}, {"eject"}},
        {"written BD-R, then another disc",
         0x180,
         {disc(15, 0, 5), disc(15, 1, 0)},
         {3},
         0,
         {1},
         {"eject"}},
    };
    for (const auto& c : cases) {
        ScriptedDrive drive;
        drive.media = c.media;
        g_drive = &drive;
        m_archive.answers10 = c.answers;
        m_archive.reasons10.clear();
        CCDBSession session(1);
        EXPECT_EQ(session.InsertMedia(c.capabilities), c.result) << c.what;
        EXPECT_EQ(m_archive.reasons10, c.reasons) << c.what;
        EXPECT_EQ(drive.calls, c.calls) << c.what;
    }
    g_drive = nullptr;
}

// "Burn entire disc": the close fills every pool file, not only those used.
TEST_F(CdbSession, BurnEntireDiscFillsEveryPoolFile) {
    ORV_REQUIRE_TOOL("xorriso");
    m_archive.entire = true;
    WriteArchive(m_dir / "arch.vbf", 4096, 'e');
    ASSERT_NE(g_pSession, nullptr);
    const CDB_SESSION_FILE_INFO last = *g_pSession->PoolFile(1);
    EXPECT_EQ(CDB_CloseSessions(1), 0u);
    struct stat iso {};
    ASSERT_EQ(stat(Iso(0).c_str(), &iso), 0);
    EXPECT_EQ(uint64_t(iso.st_size), (uint64_t{last.location} + last.blocks) * 2048);
    const std::string out = Extract(Iso(0), "/arch.001", m_dir / "second");
    EXPECT_EQ(CheckPatternFile(m_dir / "second", 0, 0, uint64_t{last.blocks} * 2048), 0u) << out;
}

// A double-layer DVD holds 17 pool files: the names run on in hexadecimal.
TEST_F(CdbSession, PoolNamesOnADoubleLayerDvd) {
    ORV_REQUIRE_TOOL("isoinfo");
    WriteArchive(m_dir / "arch.vbf", 5000, 'g');
    ASSERT_NE(g_pSession, nullptr);
    EXPECT_EQ(g_pSession->UsableBlocks(), 4171712u - 10240u);
    ASSERT_EQ(g_pSession->PoolCount(), 17u);
    // The last one is the shorter remainder.
    EXPECT_LT(g_pSession->PoolFile(16)->blocks, 256000u);
    EXPECT_GT(g_pSession->PoolFile(16)->blocks, 60000u);
    EXPECT_EQ(CDB_CloseSessions(1), 0u);
    std::string out;
    ASSERT_EQ(RunShell("isoinfo -R -f -i '" + Iso(0) + "'", &out), 0) << out;
    for (const char* name : {"/arch.VBF\n", "/arch.001\n", "/arch.009\n", "/arch.00A\n",
                             "/arch.00F\n", "/arch.010\n"}) {
        EXPECT_NE(out.find(name), std::string::npos) << name << out;
    }
    EXPECT_EQ(out.find("/arch.011"), std::string::npos) << out;
}

TEST_F(CdbSession, AnIsoFileThatCannotBeMadeFailsTheOpen) {
    WriteFile(m_dir / "plain", "a file, not a folder");
    m_archive.isoDir = m_dir / "plain/iso";
    std::unique_ptr<CNAFile> file(CDB_CreateFile('e', 0));
    EXPECT_EQ(file->OpenCreateFile((m_dir / "missing/arch.vbf").c_str(), kNaCreate, kNaWrite, 0),
              0x1001Bu);
    EXPECT_EQ(m_archive.isoFiles, (std::vector<std::string>{m_dir / "missing/arch_0.iso"}));
}

// A session without pool: the image with the added files only, written out
// at once, and the burn state reset after it.
TEST_F(CdbSession, SessionWithoutPool) {
    ORV_REQUIRE_TOOL("xorriso");
    m_archive.memoryText = std::string(3000, 'm');
    EXPECT_EQ(CDB_StartSessionWithoutPool('e', 2, (m_dir / "arch.vbf").c_str()), 0u);
    EXPECT_EQ(g_pSession, nullptr);
    EXPECT_EQ(CDB_IsSessionCallbackEmpty(), 1u);
    EXPECT_EQ(CDB_GetCurrentDiskNum(), 0u);
    EXPECT_EQ(g_speedLevel, 2u);
    EXPECT_EQ(m_archive.isoFiles, (std::vector<std::string>{Iso(0)}));
    std::string out = Extract(Iso(0), "/readme.txt", m_dir / "readme");
    EXPECT_TRUE(ReadFile(m_dir / "readme") == m_archive.memoryText) << out;
    std::string listing;
    RunShell("xorriso -indev '" + Iso(0) + "' -find / -type f 2>/dev/null", &listing);
    EXPECT_EQ(listing.find("arch."), std::string::npos) << listing;

    g_pSession = new CCDBSession(1);
    EXPECT_EQ(CDB_StartSessionWithoutPool('e', 0, "x.vbf"), 0x10022u);
}

// An on-close file whose content cannot be written fails the burn, whether
// the disc is closed by the backup's end or by destroying its last volume.
TEST_F(CdbSession, AFailedOncloseFileFailsTheBurn) {
    for (const bool lastVolume : {false, true}) {
        SCOPED_TRACE(lastVolume ? "closed by its last volume" : "closed at the end");
        CDB_SetSessionCallback(Callback, &m_archive);
        m_archive.events.clear();
        m_archive.infoRoom = 16;
        m_archive.infoText = std::string(17, 'x');  // one byte past its room
        m_archive.onForm = [&] {
            if (lastVolume) {
                // Zeros that leave room for one pool file only.
                CDB_STATIC_NODE* pad = nullptr;
                ASSERT_EQ(CDB_AddNode(0, 0, "PAD", nullptr, 93000u * 2048, nullptr, &pad, nullptr,
                                      nullptr, nullptr),
                          0u);
            }
        };
        WriteArchive(m_dir / "arch.vbf", 1000, 'e');
        EXPECT_EQ(g_pSession == nullptr, lastVolume);
        EXPECT_EQ(CDB_CloseSessions(1), 0x1001Bu);
        EXPECT_EQ(m_archive.infoWriteResult, 0x1001Bu);
        EXPECT_EQ(std::find(m_archive.events.begin(), m_archive.events.end(), 9u),
                  m_archive.events.end())
            << "the disc was reported closed";
        // The failure is answered once.
        EXPECT_EQ(CDB_CloseSessions(1), 0u);
        // The failed disc's image is not left behind, whole or in part.
        EXPECT_NE(::access(Iso(0).c_str(), F_OK), 0);
        EXPECT_NE(::access((Iso(0) + ".part").c_str(), F_OK), 0);
    }
}

// The output only goes forward: a write at the place a volume has reached
// is taken (the archive writes a new volume's header so, at offset 0), a
// write anywhere else is refused and moves nothing.
TEST_F(CdbSession, VolumeWritesOnlyGoForward) {
    std::unique_ptr<CNAFile> file(CDB_CreateFile('e', 0));
    ASSERT_EQ(file->OpenCreateFile((m_dir / "arch.vbf").c_str(), kNaCreate, kNaWrite, 0), 0u);
    const uint64_t before = g_pSession->BytesWritten();
    const std::vector<uint8_t> data = Pattern(0, 3000);
    EXPECT_EQ(file->WriteFileEx(data.data(), 1000, 0), 0u);
    uint32_t count = 7;
    EXPECT_EQ(file->WriteFileEx(data.data() + 1000, 1000, 999, &count), kNaFail);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(file->WriteFileEx(data.data() + 1000, 1000, 2000), kNaFail);
    EXPECT_EQ(file->WriteFileEx(data.data() + 1000, 2000, 1000, &count), 0u);
    EXPECT_EQ(count, 2000u);
    EXPECT_EQ(file->GetFilePointer(), 3000u);
    EXPECT_EQ(g_pSession->BytesWritten(), before + 3000);
    const uint32_t location = g_pSession->PoolFile(0)->location;
    file.reset();
    EXPECT_EQ(CDB_CloseSessions(1), 0u);
    std::ifstream in(Iso(0), std::ios::binary);
    in.seekg(std::streamoff(location) * 2048);
    std::vector<uint8_t> back(3000);
    in.read(reinterpret_cast<char*>(back.data()), 3000);
    EXPECT_EQ(back, data);
}

// A stand-in burner of the simulated Mac, through the library's own drive
// calls: CD-Rs of 40 MiB take one pool file of 20 MiB each, so the archive
// goes over three discs; each written disc is taken out (its image kept)
// and a blank one put in when the session asks for the next.
TEST_F(CdbSession, StandInBurnerTakesDiscAfterDisc) {
    ORV_REQUIRE_TOOL("isoinfo", "xorriso");
    CDB_Done();
    const std::string mac = m_dir / "mac";
    plat::testing::ScopedEnv root("SIMMAC_ROOT", mac);
    const std::string insert =
        "'" ORV_TEST_SRCDIR "/../../../scripts/insert-disc' '" + mac + "' 1 cd-r";
    std::string out;
    ASSERT_EQ(RunShell(insert, &out), 0) << out;
    // The medium's capacity in blocks, kept by every insert.
    ASSERT_EQ(RunShell("python3 -c \"import json,sys; p=sys.argv[1]; d=json.load(open(p)); "
                       "d['capacity']=20480; json.dump(d, open(p,'w'))\" '" +
                           mac + "/optical/drive1.json'",
                       &out),
              0)
        << out;
    ASSERT_EQ(RunShell(insert, &out), 0) << out;
    ASSERT_EQ(CDB_Init(nullptr, nullptr), 0u);
    CDB_SetSessionCallback(Callback, &m_archive);
    uint8_t ids[8] = {};
    uint8_t count = sizeof ids;
    ASSERT_EQ(CDB_GetDrives(ids, &count), 0u);
    ASSERT_EQ(count, 5u);
    EXPECT_EQ(ids[0], 1u);

    std::vector<std::string> discs;
    m_archive.onMedia = [&](uint32_t reason) -> int32_t {
        // The drive opens its tray when a disc is closed; a closed CD-R
        // put back could not be written again.
        EXPECT_TRUE(reason == 0 || reason == 1) << reason;
        const std::string kept = m_dir / ("disc" + std::to_string(discs.size()) + ".iso");
        EXPECT_EQ(RunShell("cp '" + mac + "/optical/drive1.iso' '" + kept + "'"), 0);
        discs.push_back(kept);
        EXPECT_EQ(RunShell(insert), 0);
        return 1;
    };
    // The discs' 20 MiB less what the image's own blocks take.
    const uint64_t total = 2 * (10240 * 2048) + 12345;
    const std::vector<std::string> names = WriteArchive("arch.vbf", total, 1);
    EXPECT_EQ(CDB_CloseSessions(1), 0u);
    discs.push_back(mac + "/optical/drive1.iso");
    ASSERT_EQ(names, (std::vector<std::string>{"arch.vbf", "arch.001", "arch.002"}));
    ASSERT_EQ(discs.size(), 3u);
    EXPECT_EQ(m_archive.discs10, (std::vector<uint32_t>{2, 3}));

    const char* const pools[] = {"/arch.VBF", "/arch.001", "/arch.002"};
    uint64_t pool = 0;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(discs[i]);
        RunShell("isoinfo -d -i '" + discs[i] + "'", &out);
        EXPECT_NE(out.find("Application id: VERIDAN_CD;"), std::string::npos) << out;
        RunShell("isoinfo -R -f -i '" + discs[i] + "'", &out);
        EXPECT_EQ(out, std::string(pools[i]) + "\n");
        const std::string file = m_dir / ("pool" + std::to_string(i));
        out = Extract(discs[i], pools[i], file);
        if (i == 0) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << out;
            pool = uint64_t(st.st_size);
            EXPECT_GT(pool, 10000u * 2048);
            EXPECT_LE(pool, 10240u * 2048);
        }
        const uint64_t from = i * pool;
        EXPECT_EQ(CheckPatternFile(file, from, std::min(pool, total - from), pool),
                  std::min(pool, total - from))
            << out;
    }
}

}  // namespace
