// The index file of a whole-disk backup: the disk archive's merge and
// information blocks beside those of its children, as the index dump
// shows them, and the disk archive opened again through the index file
// with its children.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/arc_records.h"
#include "archive/imgref.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/arc/arcdisk.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/disk.h"
#include "stub1/testing/arc_run_kit.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/tools/orv_arc_index_dump.h"
#include "testing/tools.h"

namespace {

namespace bi = StubBackupInfoIndex;
using plat::testing::Quote;
using plat::testing::RunShell;

// A backup record for a disk archive at `path` whose index file is
// `index` (empty: no index asked for).
std::vector<uint8_t> BackupRecord(uint32_t flags, const std::string& path,
                                  const std::string& index) {
    // The kit's record takes the path before the flags, the reverse of this function. With no
    // index name the record is returned just as the kit made it.
    std::vector<uint8_t> r = arcrun::BackupRecord(path, flags);
    if (!index.empty()) {
        // The flag bit and the name are set together. The copy takes size() + 1 bytes so that the
        // terminating zero goes with the name.
        r[_BACKUP_INFO::kOffBackupFlags2] |= 0x08;
        std::memcpy(r.data() + _BACKUP_INFO::kOffTargetIndex + offsetof(_STUB_FILE_INFO, path),
                    index.c_str(), index.size() + 1);
    }
    return r;
}

// What the index dump prints of the file.
std::string DumpOf(const std::string& index) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    // A function that returns a value cannot use ASSERT, so a failed dump is recorded here and the
    // caller's checks run on whatever text was printed.
    EXPECT_EQ(OrvArcIndexDumpTo(out, index.c_str()), 0);
    // The buffer and size of a memory stream are settled by closing it, so the string is built
    // after this. The buffer itself stays with the caller and has to be freed.
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count as well: "aa"
    // is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

std::string Hex(uint64_t v) {
    // Sixteen digits and the terminating zero. Leading zeros are kept, so Hex(0) is sixteen zeros,
    // the form in which the dump shows an archive without a base.
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

// Rows kept by a backup: whether its transaction was committed.
struct Rows final : IArchiveRows {
    int committed = 0;
    int rolledBack = 0;
    void* BeginRows() override { return this; }
    // The condition picks one of the two counters and the increment applies to it, so each ended
    // transaction is counted once, as committed or as rolled back.
    void EndRows(void*, bool commit) override { ++(commit ? committed : rolledBack); }
    uint32_t RecordArchive(CArchive*, CPartition*, ARCHIV_GUID, ARCHIV_GUID, uint32_t) override {
        return 0;
    }
    uint32_t SetRowParent(ARCHIV_GUID, ARCHIV_GUID, uint32_t) override { return 0; }
    uint32_t DeleteRows(ARCHIV_GUID) override { return 0; }
};

class ArcDiskIndex : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        GrantFullDisk();
    }

    // An MBR disk: a primary FAT volume and an extended partition with two
    // logical ones, a few files on each.
    std::string MakeDisk() {
        // 128 MiB are 262144 sectors. The extended partition covers 67584 to 198655; its logical
        // volumes start at 69632 and 104448, leaving room before each for the boot record that
        // describes it.
        const std::string image = Truncated("disk.img", 128);
        EXPECT_EQ(RunShell("printf 'label: dos\\nlabel-id: 0x0badcafe\\n"
                           "start=2048,size=65536,type=c\\nstart=67584,size=131072,type=5\\n"
                           "start=69632,size=32768,type=6\\nstart=104448,size=32768,type=e\\n' "
                           "| sfdisk -q " +
                           Quote(image)),
                  0);
        int n = 0;
        for (uint64_t start : {2048u, 69632u, 104448u}) {
            // The tools want different units: mkfs.fat takes the offset in sectors but the size in
            // 1 KiB blocks, hence size / 2, while mcopy takes the offset after @@ in bytes, hence
            // start * 512.
            const uint64_t size = start == 2048 ? 65536 : 32768;
            EXPECT_EQ(RunShell("mkfs.fat -F 16 --offset " + std::to_string(start) + " " +
                               Quote(image) + " " + std::to_string(size / 2) + " >/dev/null"),
                      0);
            // The counter gives each volume a file of its own size: 5000, 38333 and 71666 bytes.
            const std::string file = m_dir / ("f" + std::to_string(n));
            EXPECT_EQ(RunShell("head -c " + std::to_string(5000 + 33333 * n) + " /dev/urandom > " +
                               Quote(file) + " && mcopy -i " + Quote(image) + "@@" +
                               std::to_string(start * 512) + " " + Quote(file) + " ::/F.BIN"),
                      0);
            ++n;
        }
        return image;
    }

    // Backs the disk of `image` up as the record asks.
    uint32_t Backup(const std::string& image, uint32_t flags, const std::string& path,
                    const std::string& index, ARCHIV_GUID* guid = nullptr) {
        CDisk* disk = BuildWithVolumes(image);
        EXPECT_NE(disk, nullptr);
        if (disk == nullptr) {
            // The expectation above records the failure but does not leave the function. A
            // non-zero result makes the caller's own check fail as well.
            return 1;
        }
        const std::vector<uint8_t> rec = BackupRecord(flags, path, index);
        CNewArchive arc(m_man.get());
        EXPECT_EQ(arc.SetBackupInfo(reinterpret_cast<const _BACKUP_INFO*>(rec.data())), 0u);
        // The flag is a static member shared by all objects, so it is raised just for the backup
        // call and lowered before anything else runs.
        CBaseObj::m_writeEnable = 1;
        const uint32_t r = disk->Vbf_ArcBackupObj(&arc, nullptr, nullptr, 0, 100);
        CBaseObj::m_writeEnable = 0;
        // The identifier is taken while arc still exists and is optional; callers that pass no
        // pointer just get the result code.
        if (guid != nullptr) {
            *guid = arc.GetImageGUID();
        }
        Forget();
        return r;
    }
};

TEST_F(ArcDiskIndex, WholeDiskBackupListsItsChildrenThenItself) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy");
    const std::string image = MakeDisk();
    const std::string path = m_dir / "Disk.vbf";
    const std::string index = m_dir / "Disk.vfi";
    // The second run over the same index file lists the new archives; the
    // first run's stay behind them.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ARCHIV_GUID disk = 0;
        ASSERT_EQ(Backup(image, 0, path, index, &disk), 0u);
        ASSERT_NE(disk, 0u);
        const std::string dump = DumpOf(index);
        SCOPED_TRACE(dump);
        EXPECT_NE(dump.find("UID: backup index\n"), std::string::npos);
        // Each run adds four entries, three children and the disk archive, so the dump shows 4
        // after the first run and 8 after the second.
        EXPECT_NE(dump.find("entries " + std::to_string(4 * (run + 1)) + "\n"), std::string::npos);
        // Three children based on the disk archive, the disk archive last.
        EXPECT_EQ(Count(dump, ", base " + Hex(disk) + ", part "), 3u);
        EXPECT_NE(dump.find("] archive " + Hex(disk) + ", base " + Hex(0) + ", part -1, path \"" +
                            path + "\"\n"),
                  std::string::npos);
        EXPECT_EQ(Count(dump, "  archive " + Hex(disk) + ", base"), 1u);
        // The type counts grow with the runs too: after the second run there are two entries of
        // type 4 and six of type 1, while the counts by this run's identifier above stay at 3 and
        // 1.
        EXPECT_EQ(Count(dump, "  type 4,"), size_t(run + 1));
        EXPECT_EQ(Count(dump, "  type 1,"), size_t(3 * (run + 1)));

        // The file's own answer: the disk archive of this run.
        _STUB_FILE_INFO where{};
        std::memcpy(where.path, index.c_str(), index.size() + 1);
        bi::CBackupIndexBlock block(m_man.get(), &where);
        ASSERT_EQ(block.Load(nullptr, false), 0u);
        uint32_t low = 0;
        uint32_t high = 0;
        block.GetArchiveGuid(&low, &high);
        // The high half is widened to 64 bits before the shift; shifting a 32-bit value by 32
        // would be undefined.
        EXPECT_EQ(uint64_t(high) << 32 | low, uint64_t(disk));
        EXPECT_EQ(block.GetArchiveType(), bi::kTypeDisk);
        EXPECT_STREQ(block.GetArchivePath(), path.c_str());
        EXPECT_EQ(block.GetArchivePartGuid(), disk);

        // Opened through the index file alone, the disk archive finds its
        // three children by the merged entries.
        BuildWithVolumes(image);
        CArcList list(m_man.get());
        // The reference carries the index file's name, no archive file name and an empty
        // identifier, so the list has nothing but the index file to find the archive by.
        imgref_* ref = CreateEmptyRef3(index.c_str(), nullptr, ARCHIV_GUID{}, 0, nullptr);
        ASSERT_NE(ref, nullptr);
        CArchive* a = list.GetArcHandle(nullptr, ref, nullptr, nullptr, 1, 0);
        std::free(ref);
        // The list's last error is printed in hexadecimal, the form in which these tests write
        // result codes.
        ASSERT_NE(a, nullptr) << std::hex << list.GetLastError();
        EXPECT_EQ(a->GetImageGUID(), disk);
        EXPECT_EQ(a->GetArchiveType(), kArcTypeDisk);
        CArchive** children = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(a->GetChildren(&children, &n, 1), 0u);
        // The primary partition and the extended container with the two
        // logical ones.
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(children[0]->GetArchiveType(), kArcTypePartition);
        EXPECT_EQ(children[0]->GetParent(), a);
        uint32_t logical = 0;
        CArchive** inner = nullptr;
        ASSERT_EQ(children[1]->GetChildren(&inner, &logical, 1), 0u);
        EXPECT_EQ(logical, 2u);
        // The count of logical archives is checked by an expectation that lets the test go on.
        // Null stands in for a child that is absent, so the loop reports it instead of reading
        // past the end of inner.
        for (CArchive* c :
             {children[0], logical > 0 ? inner[0] : nullptr, logical > 1 ? inner[1] : nullptr}) {
            ASSERT_NE(c, nullptr);
            EXPECT_NE(c->GetImageGUID(), disk);
            _GET_ARCHIVE_INFO info;
            ASSERT_EQ(c->GetInfo(&info, 0), 0u);
            EXPECT_EQ(info.u64(_GET_ARCHIVE_INFO::kOffGuid), c->GetImageGUID());
        }
        // These free just the two pointer arrays. The archives they point to are not deleted here;
        // the list is told to free its archives afterwards.
        delete[] inner;
        delete[] children;
        list.FreeArcsList();
        // Drops the model so that the next run's backup builds its own from the image.
        Forget();
    }
}

TEST_F(ArcDiskIndex, ArchivesWithoutChildrenMakeTheFile) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy");
    const std::string image = MakeDisk();
    const struct Case {
        const char* name;
        uint32_t flags;
    } cases[] = {{"mbr", kArcBackupMbr}, {"layout", kArcBackupLayout}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir / (std::string(c.name) + ".vbf");
        const std::string index = m_dir / (std::string(c.name) + ".vfi");
        ARCHIV_GUID guid = 0;
        ASSERT_EQ(Backup(image, c.flags, path, index, &guid), 0u);
        const std::string dump = DumpOf(index);
        SCOPED_TRACE(dump);
        // The count and the first entry are matched as one string, which pins the archive to entry
        // 0 of exactly one. Base zero and part -1 are what a disk archive shows for itself.
        EXPECT_NE(
            dump.find("entries 1\n  [0] archive " + Hex(guid) + ", base " + Hex(0) + ", part -1"),
            std::string::npos);
        EXPECT_EQ(Count(dump, "BKP: layout super"), 1u);
        EXPECT_NE(dump.find("  type 4,"), std::string::npos);
    }
}

TEST_F(ArcDiskIndex, AnIndexThatCannotBeWrittenFailsTheBackupAndKeepsNoRow) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy");
    const std::string image = MakeDisk();
    Rows rows;
    SetArchiveRows(&rows);
    // A plain file where the index file's folder should be.
    ASSERT_EQ(RunShell("touch " + Quote(m_dir / "plain")), 0);
    // The parent of this path is a regular file, so no file can be created below it.
    const std::string index = m_dir / "plain/Disk.vfi";
    const uint32_t r = Backup(image, kArcBackupMbr, m_dir / "mbr.vbf", index);
    // rows is a local, so the global hook is taken off it as soon as the backup has returned.
    SetArchiveRows(nullptr);
    EXPECT_NE(r, 0u);
    EXPECT_EQ(rows.committed, 0);
    EXPECT_EQ(rows.rolledBack, 1);
    // Without an index asked for, the same backup stands.
    SetArchiveRows(&rows);
    EXPECT_EQ(Backup(image, kArcBackupMbr, m_dir / "mbr2.vbf", ""), 0u);
    SetArchiveRows(nullptr);
    // The counters run on over both backups: the second adds the commit, and the one rollback is
    // still that of the first.
    EXPECT_EQ(rows.committed, 1);
    EXPECT_EQ(rows.rolledBack, 1);
}

TEST_F(ArcDiskIndex, PlacesThatTakeNoIndexAndBadArguments) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy");
    const std::string image = MakeDisk();
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    const std::string index = m_dir / "x.vfi";
    EXPECT_EQ(disk->Vbf_DiskFillBackupIndexBlock(nullptr), 0x10060u);
    {
        // No record.
        CNewArchive arc(m_man.get());
        EXPECT_EQ(disk->Vbf_DiskFillBackupIndexBlock(&arc), 0x10060u);
    }
    {
        // No dispatcher.
        const auto rec = BackupRecord(0, m_dir / "d.vbf", index);
        // The record is valid here, so the null passed to the constructor is what leads to
        // 0x10060.
        CNewArchive arc(nullptr);
        ASSERT_EQ(arc.SetBackupInfo(reinterpret_cast<const _BACKUP_INFO*>(rec.data())), 0u);
        EXPECT_EQ(disk->Vbf_DiskFillBackupIndexBlock(&arc), 0x10060u);
    }
    {
        // Written to CD/DVD media.
        auto rec = BackupRecord(0, m_dir / "d.vbf", index);
        // Sets one bit in the second byte of the flags; the rest of the record stays as in the
        // case before.
        rec[_BACKUP_INFO::kOffBackupFlags + 1] |= 0x02;
        CNewArchive arc(m_man.get());
        ASSERT_EQ(arc.SetBackupInfo(reinterpret_cast<const _BACKUP_INFO*>(rec.data())), 0u);
        EXPECT_EQ(disk->Vbf_DiskFillBackupIndexBlock(&arc), 0x100A4u);
    }
    for (const char* name : {"ftp://host/d.vbf", "sftp://host/d.vbf", "pipe:/out"}) {
        SCOPED_TRACE(name);
        const auto rec = BackupRecord(0, name, index);
        CNewArchive arc(m_man.get());
        // The reference names the target as well as the index file, so the archive object and the
        // backup record agree on the place. These targets give the same code as the disc media
        // above.
        imgref_* ref = CreateEmptyRef3(index.c_str(), name, ARCHIV_GUID{}, 0, nullptr);
        ASSERT_NE(ref, nullptr);
        ASSERT_EQ(arc.Create(nullptr, ref, nullptr, nullptr), 0u);
        std::free(ref);
        ASSERT_EQ(arc.SetBackupInfo(reinterpret_cast<const _BACKUP_INFO*>(rec.data())), 0u);
        EXPECT_EQ(disk->Vbf_DiskFillBackupIndexBlock(&arc), 0x100A4u);
    }
    // Nothing was made in any of these.
    EXPECT_NE(RunShell("test -e " + Quote(index)), 0);
}

}  // namespace
