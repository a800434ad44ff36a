// Archive parts: one archive opened for sector reads through the file
// service, arrays of a disk archive and the partition archives it refers
// to, the volume files seen by the library, and its callback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "archive/hd_archive.h"
#include "archive/na_api.h"
#include "archive/testing/arc_support.h"
#include "testing/tools.h"
#include "vbfrwb/src/tests/vbf_kit.h"
#include "vbfrwb/src/vbfarc.h"

namespace {

using plat::testing::TempDir;
using vbftest::Log;

constexpr uint32_t kSpb = 64;
constexpr uint32_t kSpu = 8;
// Two blocks of kSpb sectors, each made of eight units of kSpu, so a read of the whole object
// crosses a block border.
constexpr uint32_t kSectors = 128;  // of each archived object
constexpr uint8_t kKindPartition = 0;
constexpr uint8_t kKindDisk = 3;
constexpr uint8_t kRefPartition = 6;

// Neighbouring sectors get different marks, and the lowest bit is set so that no mark is 0: a
// zeroed buffer cannot pass for data. Sector 2 with seed 11 gives 74 + 11 = 85.
uint8_t Mark(uint64_t sector, uint8_t seed) {
    return uint8_t(sector * 37 + seed) | 1;
}

struct RefSpec {
    uint8_t kind;
    std::string path;
};

class VbfArcTest : public ::testing::Test {
protected:
    // Runs after each test, so a test has to destroy its parts and volume files itself; whatever a
    // refused open left allocated shows here as well.
    void TearDown() override { EXPECT_EQ(m_mem.InUse(), 0u) << "memory left behind"; }

    std::string Path(const std::string& name) { return m_tmp / name; }

    // An archive of kSectors marked sectors, with the start on the source
    // disk and the references given.
    void Make(const std::string& path, uint8_t kind, uint64_t start, uint8_t seed,
              const std::vector<RefSpec>& refs = {}, const char* key = nullptr) {
        auto header = arctest::MakeHeader(8192, 600, 16, kSpb);
        auto* h = reinterpret_cast<IMGHDR*>(header.data());
        h->kind = kind;
        h->archFlags = key != nullptr ? IMGHDR::kArcFlagEncrypted : 0;
        // Byte 1277 is not aligned for a 64-bit value, so the start is copied in as bytes. The
        // array test relies on it for the order of the parts.
        std::memcpy(header.data() + 1277, &start, 8);
        for (const RefSpec& r : refs) {
            // The references go into the header before CreateArchive is given it. The first needs
            // its own call, because there is no last reference yet to insert after; the rest
            // follow in the order listed.
            auto rec = arctest::MakeRef(r.path);
            reinterpret_cast<imgref_*>(rec.data())->kind = r.kind;
            imgref_* at =
                naGetRefCnt(h) == 0
                    ? naInsertFirstRef(h, reinterpret_cast<imgref_*>(rec.data()))
                    : naInsertRef(h, reinterpret_cast<imgref_*>(rec.data()), naGetLastRef(h));
            ASSERT_NE(at, nullptr);
        }
        auto ref = arctest::MakeRef(path);
        archprms_ p =
            arctest::MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes, 0, key);
        CHDArchive arc;
        // A failed ASSERT leaves Make but not the test that called it; the failure is still
        // recorded against that test.
        ASSERT_EQ(arc.CreateArchive(&p, h, nullptr, nullptr), 0u);
        std::vector<uint8_t> data(size_t(kSpb) * 512);
        // Block 1 starts at sector 64, and its marks go on from there, so blocks read back in the
        // wrong order would not match.
        for (uint32_t b = 0; b < kSectors / kSpb; ++b) {
            for (uint32_t s = 0; s < kSpb; ++s) {
                std::memset(data.data() + size_t(s) * 512, Mark(b * kSpb + s, seed), 512);
            }
            imgblk_ bh{};
            bh.flags = imgblk_::kFlagStart64;
            bh.start = b * kSpb;
            bh.units = kSpb / kSpu;
            bh.sectorsPerUnit = kSpu;
            uint32_t units = 0;
            ASSERT_EQ(arc.SequenceWriteBlock(&bh, nullptr, data.data(), &units), 0u);
        }
    }

    void ExpectSectors(VBF::VbfPart* part, uint8_t seed) {
        // Marks are odd and 0xEE is even, so a sector the read did not fill cannot match.
        std::vector<uint8_t> buf(size_t(kSectors) * 512, 0xEE);
        ASSERT_EQ(part->ReadSectors(0, buf.data(), kSectors), 0u);
        for (uint32_t s = 0; s < kSectors; ++s) {
            // One byte inside each sector is enough, as Make fills a whole sector with its mark.
            ASSERT_EQ(buf[size_t(s) * 512 + 100], Mark(s, seed)) << part->GetName() << " " << s;
        }
    }

    // Hands the parts to the caller, who must destroy them, and frees the array that carried them.
    // After a failure the vector is empty.
    uint32_t OpenArray(const std::string& path, std::vector<VBF::VbfPart*>* parts) {
        // Count and array start with false values, so the checks below prove that a failed open
        // clears both rather than leaving them alone.
        uint32_t count = 7;
        VBF::VbfPart** array = reinterpret_cast<VBF::VbfPart**>(&count);
        const uint32_t rc = VBF::OpenVbfArcArray(m_mem.get(), &m_log, &m_io, path.c_str(), 1,
                                                 nullptr, nullptr, nullptr, &count, &array);
        parts->clear();
        if (rc != 0) {
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(array, nullptr);
            return rc;
        }
        parts->assign(array, array + count);
        // Frees the array alone; the parts it pointed to live on in the vector.
        m_mem.get()->Free(array);
        return 0;
    }

    static void DestroyAll(std::vector<VBF::VbfPart*>* parts) {
        for (VBF::VbfPart* p : *parts) {
            p->Destroy();
        }
        parts->clear();
    }

    // Copies the names into strings, so that a test can compare the set and its order in one step.
    static std::vector<std::string> Names(const std::vector<VBF::VbfPart*>& parts) {
        std::vector<std::string> out;
        for (VBF::VbfPart* p : parts) {
            out.emplace_back(p->GetName());
        }
        return out;
    }

    TempDir m_tmp;
    arctest::Volumes m_volumes;
    vbftest::Memory m_mem;
    Log m_log;
    core::HostFileIo m_io;
};

TEST_F(VbfArcTest, OnePartReadsItsSectorsAndListsItsFile) {
    Make(Path("p.vbf"), kKindPartition, 2048, 11);
    VBF::VbfPart* part = nullptr;
    // Starts non-zero, so the 0 found below proves that the open wrote the key in use.
    uint8_t password[14] = {1};
    ASSERT_EQ(VBF::OpenVbfArc(m_mem.get(), &m_log, &m_io, Path("p.vbf").c_str(), 1, nullptr,
                              nullptr, nullptr, &part, password),
              0u);
    EXPECT_EQ(std::string(part->GetName()), "p.vbf");
    EXPECT_EQ(part->GetHdr()->kind, kKindPartition);
    EXPECT_EQ(password[0], 0) << "the archive's own (empty) key";
    ExpectSectors(part, 11);
    // A read of no sectors succeeds, even without a buffer.
    EXPECT_EQ(part->ReadSectors(0, nullptr, 0), 0u);

    ASSERT_EQ(part->GetNumberOfFiles(), 1u);
    EXPECT_EQ(std::string(part->GetFileName(0)), Path("p.vbf"));
    struct stat st;
    ASSERT_EQ(::stat(Path("p.vbf").c_str(), &st), 0);
    VBF::VbfFileInfo info{};
    EXPECT_EQ(part->GetFileInfo(0, &info), 0u);
    EXPECT_EQ(info.size, uint64_t(st.st_size));
    EXPECT_NE(info.times[1], 0u);
    // Past the end: null and a zeroed record.
    EXPECT_EQ(part->GetFileName(1), nullptr);
    // Set to a false value first, so that the 0 below shows the record was cleared for an index
    // past the end, although the call answers 0.
    info.size = 5;
    EXPECT_EQ(part->GetFileInfo(1, &info), 0u);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(info.times[0], 0u);
    part->Destroy();
}

TEST_F(VbfArcTest, RefusedOpensLeaveNothingOpen) {
    ASSERT_TRUE(plat::testing::WriteFile(Path("not.vbf"), std::string(4096, 'x')));
    // Starts as a non-null pointer to something that is no part, so the null below shows that the
    // refused open reset it.
    VBF::VbfPart* part = reinterpret_cast<VBF::VbfPart*>(this);
    EXPECT_EQ(VBF::OpenVbfArc(m_mem.get(), &m_log, &m_io, Path("not.vbf").c_str(), 1, nullptr,
                              nullptr, nullptr, &part, nullptr),
              0x20025u);
    EXPECT_EQ(part, nullptr);
    EXPECT_FALSE(m_log.errors.empty());
    // The code for a missing file is left open here; the test asks only that the open fails.
    EXPECT_NE(VBF::OpenVbfArc(m_mem.get(), &m_log, &m_io, Path("missing.vbf").c_str(), 1, nullptr,
                              nullptr, nullptr, &part, nullptr),
              0u);
    EXPECT_EQ(VBF::OpenVbfArc(m_mem.get(), &m_log, nullptr, "x", 1, nullptr, nullptr, nullptr,
                              &part, nullptr),
              0x210A6u);
}

TEST_F(VbfArcTest, EncryptedArchiveTakesThePasswordOrTheCallback) {
    Make(Path("e.vbf"), kKindPartition, 0, 3, {}, "secret");
    // The key fills a fixed field of 14 bytes: six letters and eight zeros. The comparisons cover
    // all 14, so the padding has to come back too.
    uint8_t key[14] = {};
    std::memcpy(key, "secret", 6);
    VBF::VbfPart* part = nullptr;
    uint8_t got[14] = {};
    ASSERT_EQ(VBF::OpenVbfArc(m_mem.get(), &m_log, &m_io, Path("e.vbf").c_str(), 1, key, nullptr,
                              nullptr, &part, got),
              0u);
    EXPECT_EQ(std::memcmp(got, key, 14), 0);
    ExpectSectors(part, 3);
    part->Destroy();

    // With neither a key nor a callback, an encrypted archive is refused with a code of its own,
    // not the one for a file that is no archive.
    EXPECT_EQ(VBF::OpenVbfArc(m_mem.get(), &m_log, &m_io, Path("e.vbf").c_str(), 1, nullptr,
                              nullptr, nullptr, &part, nullptr),
              0x20036u);
    // The context given to the open arrives here as the last argument and holds the key. The
    // callback writes it to k and returns 1, after which the open goes on.
    auto ask = [](uint8_t* k, uint32_t, void* context) -> uint32_t {
        std::memcpy(k, context, 14);
        return 1;
    };
    ASSERT_EQ(VBF::OpenVbfArc(m_mem.get(), &m_log, &m_io, Path("e.vbf").c_str(), 1, nullptr, ask,
                              key, &part, got),
              0u);
    EXPECT_EQ(std::memcmp(got, key, 14), 0);
    part->Destroy();
}

// A disk archive referring to its partitions: each volume opened once,
// from the disk archive's folder by its name alone; the partition parts in
// the order of their start, the disk part first.
TEST_F(VbfArcTest, ArrayFollowsReferencesOpensEachVolumeOnceAndSortsByStart) {
    Make(Path("p5.vbf"), kKindPartition, 5, 50);
    Make(Path("p1.vbf"), kKindPartition, 1, 10);
    Make(Path("p3.vbf"), kKindPartition, 3, 30);
    // Listed as 5, 1, 3 and 1 again, so neither the order of the list nor its length gives the
    // right answer. Two of the paths point elsewhere, so they are found only if everything before
    // the name is dropped. The last reference is of another kind and names no existing file:
    // following it would fail the open.
    Make(Path("disk.vbf"), kKindDisk, 0, 0,
         {{kRefPartition, Path("p5.vbf")},
          {kRefPartition, "/where/it/was/made/p1.vbf"},
          {kRefPartition, "../../p3.vbf"},
          {kRefPartition, Path("p1.vbf")},  // the same volume again
          {1, Path("next-part-not-there.vbf")}});
    std::vector<VBF::VbfPart*> parts;
    ASSERT_EQ(OpenArray(Path("disk.vbf"), &parts), 0u);
    // The starts 1, 3 and 5 give this order, and p1 appears once though it is listed twice.
    EXPECT_EQ(Names(parts), (std::vector<std::string>{"disk.vbf", "p1.vbf", "p3.vbf", "p5.vbf"}));
    ExpectSectors(parts[1], 10);
    ExpectSectors(parts[2], 30);
    ExpectSectors(parts[3], 50);
    EXPECT_EQ(std::string(parts[2]->GetFileName(0)), Path("p3.vbf"));
    DestroyAll(&parts);

    // A partition archive is one part, whatever its header refers to.
    Make(Path("lone.vbf"), kKindPartition, 9, 90, {{kRefPartition, Path("p1.vbf")}});
    // The header's reference to p1.vbf exists and could be opened, so a single part shows that it
    // was not followed.
    ASSERT_EQ(OpenArray(Path("lone.vbf"), &parts), 0u);
    EXPECT_EQ(Names(parts), (std::vector<std::string>{"lone.vbf"}));
    DestroyAll(&parts);
}

TEST_F(VbfArcTest, ArrayFailsWholeWhenAReferencedVolumeCannotOpen) {
    Make(Path("p1.vbf"), kKindPartition, 1, 10);
    Make(Path("disk.vbf"), kKindDisk, 0, 0,
         {{kRefPartition, Path("p1.vbf")}, {kRefPartition, Path("gone.vbf")}});
    std::vector<VBF::VbfPart*> parts;
    // p1 can be opened and gone cannot. OpenArray checks that no count or array comes back, and
    // TearDown that the part already opened was released.
    EXPECT_NE(OpenArray(Path("disk.vbf"), &parts), 0u);
    // A reference that names a folder, not a volume.
    Make(Path("dots.vbf"), kKindDisk, 0, 0, {{kRefPartition, "/x/.."}});
    // Cut down to its last component the reference is "..", which is refused with the code for a
    // file that is no archive.
    EXPECT_EQ(OpenArray(Path("dots.vbf"), &parts), 0x20025u);
}

TEST_F(VbfArcTest, VolumeFileReadsClipAtItsSize) {
    Make(Path("p.vbf"), kKindPartition, 0, 1);
    std::string bytes(120, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Byte i holds i + 1, from 1 to 120, so data tells its own offset and cannot be taken for
        // zero fill.
        bytes[i] = char(i + 1);
    }
    ASSERT_TRUE(plat::testing::WriteFile(Path("f120"), bytes));
    // An access time ahead of now, which the reads below leave alone.
    const time_t later = ::time(nullptr) + 2 * 86400;
    const struct timeval times[2] = {{later, 0}, {2000, 0}};  // access, modification
    ASSERT_EQ(::utimes(Path("f120").c_str(), times), 0);
    VBF::VbfPart* part = nullptr;
    ASSERT_EQ(VBF::OpenVbfArc(m_mem.get(), &m_log, &m_io, Path("p.vbf").c_str(), 1, nullptr,
                              nullptr, nullptr, &part, nullptr),
              0u);
    CNAFile* file = nullptr;
    // The callback makes a volume file tied to the part but opens nothing yet; the test owns it
    // and deletes it before the part.
    ASSERT_EQ(VBF::insertDiskCallback(kArcCbCreateFile, nullptr, part, &file, nullptr), 0u);
    ASSERT_NE(file, nullptr);
    uint8_t buf[100];
    EXPECT_EQ(file->ReadFile(buf, 10), 0x210A6u) << "no file open yet";
    ASSERT_EQ(file->OpenCreateFile(Path("f120").c_str(), kNaOpenExisting, kNaRead, 0), 0u);
    EXPECT_EQ(file->GetFileSize(), 120u);
    ASSERT_EQ(file->SetFilePointer(50), 0u);
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(file->ReadFile(buf, 100), 0u);
    for (size_t i = 0; i < 100; ++i) {
        // From offset 50 the file has 70 bytes left, 51 to 120; the other 30 of the 100 asked for
        // are filled with zeros, and the read still answers 0.
        ASSERT_EQ(buf[i], i < 70 ? uint8_t(51 + i) : 0) << i;
    }
    // The pointer stops at the size, not at 50 + 100 = 150.
    EXPECT_EQ(file->GetFilePointer(), 120u);
    uint32_t done = 0;
    // A read at a given offset reports what it got, 120 - 100 = 20 of 30 bytes, and leaves the
    // file pointer where it was.
    EXPECT_EQ(file->ReadFileEx(buf, 30, 100, &done), 0u);
    EXPECT_EQ(done, 20u);
    EXPECT_EQ(buf[0], 101);
    EXPECT_EQ(file->GetFilePointer(), 120u);
    // Clipping has a limit: a read that starts beyond the size is refused, not answered with
    // zeros.
    EXPECT_EQ(file->ReadFileEx(buf, 1, 121, &done), 0x210A6u);
    EXPECT_EQ(file->GetMaxFileSize(), ~uint64_t{0});
    // The library takes the access time second and the write time third.
    uint64_t t[3] = {};
    ASSERT_EQ(file->GetFileTimes(&t[0], &t[1], &t[2]), 0u);
    EXPECT_EQ(t[1], uint64_t(later));
    EXPECT_EQ(t[2], 2000u);
    // The part lists the file it opened.
    ASSERT_EQ(part->GetNumberOfFiles(), 2u);
    EXPECT_EQ(std::string(part->GetFileName(1)), Path("f120"));
    VBF::VbfFileInfo info{};
    EXPECT_EQ(part->GetFileInfo(1, &info), 0u);
    EXPECT_EQ(info.size, 120u);
    EXPECT_EQ(info.times[1], 2000u);  // as the file's GetTimes gives them
    EXPECT_EQ(info.times[2], uint64_t(later));
    EXPECT_NE(file->OpenCreateFile(Path("none").c_str(), kNaOpenExisting, kNaRead, 0), 0u);
    delete file;
    part->Destroy();
}

// What the library writes through a volume file reads back, also past the
// size the file had when it was opened.
TEST_F(VbfArcTest, VolumeFileWritesReadBack) {
    Make(Path("p.vbf"), kKindPartition, 0, 1);
    VBF::VbfPart* part = nullptr;
    ASSERT_EQ(VBF::OpenVbfArc(m_mem.get(), &m_log, &m_io, Path("p.vbf").c_str(), 1, nullptr,
                              nullptr, nullptr, &part, nullptr),
              0u);
    CNAFile* file = nullptr;
    ASSERT_EQ(VBF::insertDiskCallback(kArcCbCreateFile, nullptr, part, &file, nullptr), 0u);
    EXPECT_EQ(file->WriteFile("x", 1), 0x210A6u) << "no file open yet";
    ASSERT_EQ(file->OpenCreateFile(Path("w").c_str(), kNaCreate, kNaReadWrite, 0), 0u);
    EXPECT_EQ(file->GetFileSize(), 0u);
    ASSERT_EQ(file->WriteFile("0123456789", 10), 0u);
    EXPECT_EQ(file->GetFilePointer(), 10u);
    // The file is 10 bytes long, so a write at 11 would leave a gap and is refused.
    EXPECT_EQ(file->WriteFileEx("ab", 2, 11), 0x210A6u) << "past the end";
    uint32_t done = 0;
    ASSERT_EQ(file->WriteFileEx("ABCD", 4, 8, &done), 0u);
    // Four bytes at 8 reach offset 12 and are all written, as the read below shows, but done
    // counts just the two that lay within the old size of 10.
    EXPECT_EQ(done, 2u);
    char back[12] = {};
    ASSERT_EQ(file->ReadFileEx(back, 12, 0, &done), 0u);
    EXPECT_EQ(done, 12u);
    EXPECT_EQ(std::string(back, 12), "01234567ABCD");
    // Cutting the file back to 4 leaves "0123", which is read from the disk below once the volume
    // file is deleted.
    ASSERT_EQ(file->SetFileSize(4), 0u);
    EXPECT_EQ(file->GetFileSize(), 4u);
    EXPECT_EQ(file->Flush(), 0u);
    delete file;
    EXPECT_EQ(plat::testing::ReadFile(Path("w")), "0123");
    part->Destroy();
}

TEST_F(VbfArcTest, LibraryCallbackAnswers) {
    Make(Path("p.vbf"), kKindPartition, 0, 1);
    VBF::VbfPart* part = nullptr;
    ASSERT_EQ(VBF::OpenVbfArc(m_mem.get(), &m_log, &m_io, Path("p.vbf").c_str(), 1, nullptr,
                              nullptr, nullptr, &part, nullptr),
              0u);
    // Code 4 answers 0 when a part is given, as the second loop shows, so this refusal is for the
    // missing part and not for the code.
    EXPECT_EQ(VBF::insertDiskCallback(4, nullptr, nullptr, nullptr, nullptr), 0x210A6u);
    // These codes are refused with one common answer; those in the next loop are let through, 200
    // among them.
    for (uint32_t code : {0u, 1u, 2u, 5u, 6u, 7u, 8u, 11u, 12u, 13u}) {
        EXPECT_EQ(VBF::insertDiskCallback(code, nullptr, part, nullptr, nullptr), 0x210B8u) << code;
    }
    for (uint32_t code : {3u, 4u, 9u, 10u, 14u, 200u}) {
        EXPECT_EQ(VBF::insertDiskCallback(code, nullptr, part, nullptr, nullptr), 0u) << code;
    }
    part->Destroy();
}

// An archive orv_arc split into volumes reads back as the image it was
// made of; the part lists every volume the library opened.
TEST_F(VbfArcTest, SplitArchiveFromTheToolReadsBackWhole) {
    std::string image = std::string(1 << 20, '\0');
    // The first MiB is a scrambled pattern and the rest are counting numbers, one to a line, so
    // data from a wrong place would not match.
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = char((i * 2654435761u) >> 13);
    }
    for (int i = 0; image.size() < (8u << 20); ++i) {
        image += std::to_string(i) + "\n";
    }
    // The last line added may run past 8 MiB; the cut makes the size a whole number of sectors.
    image.resize(8u << 20);
    ASSERT_TRUE(plat::testing::WriteFile(Path("img"), image));
    std::string out;
    ASSERT_EQ(
        plat::testing::RunShell(
            plat::testing::Quote(ORV_ARC_TOOL) + " create " + plat::testing::Quote(Path("img")) +
                " " + plat::testing::Quote(Path("s.vbf")) + " --level 0 --split 3145728 2>&1",
            &out),
        0)
        << out;
    // Kept to show at the end that neither the reads nor the refused write changed the first
    // volume.
    const std::string before = plat::testing::ReadFile(Path("s.vbf"));
    VBF::VbfPart* part = nullptr;
    ASSERT_EQ(VBF::OpenVbfArc(m_mem.get(), &m_log, &m_io, Path("s.vbf").c_str(), 1, nullptr,
                              nullptr, nullptr, &part, nullptr),
              0u);
    std::vector<uint8_t> buf(2048 * 512);
    // 8 MiB are 16384 sectors, read in eight steps of 2048 sectors, or 1 MiB each.
    for (uint64_t first = 0; first < image.size() / 512; first += 2048) {
        ASSERT_EQ(part->ReadSectors(first, buf.data(), 2048), 0u) << first;
        ASSERT_EQ(std::memcmp(buf.data(), image.data() + first * 512, buf.size()), 0) << first;
    }
    // Stored at full size, 8 MiB do not fit in two volumes of 3 MiB, so the library must have
    // opened at least three.
    EXPECT_GE(part->GetNumberOfFiles(), 3u);
    for (uint32_t i = 0; i < part->GetNumberOfFiles(); ++i) {
        VBF::VbfFileInfo info{};
        EXPECT_EQ(part->GetFileInfo(i, &info), 0u);
        struct stat st;
        // Each listed name must be a path that exists on the disk, and the size the part reports
        // must be that of the file.
        ASSERT_EQ(::stat(part->GetFileName(i), &st), 0) << part->GetFileName(i);
        EXPECT_EQ(info.size, uint64_t(st.st_size));
    }
    // Opened for reading only, the part writes nothing.
    EXPECT_NE(part->WriteSectors(0, buf.data(), 8), 0u);
    part->Destroy();
    EXPECT_EQ(plat::testing::ReadFile(Path("s.vbf")), before);
}

TEST(VbfStrings, Helpers) {
    const char* name = nullptr;
    const char* ext = nullptr;
    // A backslash separates folders as a slash does, and the extension begins after the last dot
    // of the name: "gz", not "tar.gz".
    const char* path = "/a.b/c\\name.tar.gz";
    VBF::parse_path(path, &name, &ext);
    EXPECT_STREQ(name, "name.tar.gz");
    EXPECT_STREQ(ext, "gz");
    VBF::parse_path("/a.b/noext", &name, &ext);
    EXPECT_STREQ(name, "noext");
    // The dot in the folder "a.b" does not count, and a name without a dot gives an empty string,
    // not null.
    EXPECT_STREQ(ext, "");
    VBF::parse_path("plain", &name, &ext);
    EXPECT_STREQ(name, "plain");
    EXPECT_EQ(VBF::safe_strlen(nullptr), 0u);
    // True means equal, the reverse of strcmp's 0; two nulls are equal, while null and "a" are
    // not.
    EXPECT_TRUE(VBF::safe_strcmp(nullptr, nullptr));
    EXPECT_FALSE(VBF::safe_strcmp("a", nullptr));
    EXPECT_TRUE(VBF::safe_strcmp("a", "a"));
    // There is no result to check: the test passes if a copy to a null target returns.
    VBF::safe_strcpy(nullptr, "x");
}

}  // namespace
