// Damaged backups: every flipped, cut or crafted field gives a clear code at
// open or at read, never a crash, and the reader writes nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "storage_kit.h"

namespace {

using namespace storage_kit;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;

// Positions are read back from a finished sample instead of being fixed in the test, so the damage
// cases follow the records if their sizes change.
struct Layout {
    uint64_t shortData = 0;  // data offset of /d/short.txt
    uint64_t bigData = 0;
    uint64_t bigCompressed = 0;
};

// Writes the sample and then opens it again to learn where the data lies. It returns a value, so
// it has to use EXPECT; the ASSERT macros work only in functions returning void.
Layout MakeSample(const std::string& folder) {
    Layout l;
    {
        // The inner block releases the writing storage before the same files are opened for
        // reading.
        Opened o = OpenBackup(folder + "/", kBackupCreate);
        EXPECT_EQ(o.rc, 0u);
        EXPECT_EQ(AppendFolder(o.storage, o.backup, "/d/"), 0u);
        EXPECT_EQ(AppendFile(o.storage, o.backup, "/d/short.txt", "hello hello hello"), 0u);
        EXPECT_EQ(AppendFile(o.storage, o.backup, "/d/big.bin", RandomBytes(150000, 9)), 0u);
        EXPECT_EQ(o.backup->CommitMetaData(), 0u);
    }
    Opened o = OpenBackup(folder + "/", kBackupOpenRead);
    EXPECT_EQ(o.rc, 0u);
    FILE_INFO info;
    // With kRecordByPath the path in the record is the key, and the call fills in the other
    // fields. The same record is used again below with only the path replaced.
    info.path = "/d/short.txt";
    EXPECT_EQ(o.backup->GetFileInfo(&info, kRecordByPath), 0u);
    l.shortData = info.dataOffset;
    info.path = "/d/big.bin";
    EXPECT_EQ(o.backup->GetFileInfo(&info, kRecordByPath), 0u);
    l.bigData = info.dataOffset;
    l.bigCompressed = info.compressedSize;
    return l;
}

// Overwrites in place without changing the length, so fields after the patch keep their offsets
// and only the chosen field is wrong.
void Patch(const std::string& path, size_t at, const std::string& bytes) {
    std::string s = ReadFile(path);
    // Without this check, a patch reaching past the end would make the file longer and test
    // something else.
    ASSERT_LE(at + bytes.size(), s.size());
    s.replace(at, bytes.size(), bytes);
    ASSERT_TRUE(WriteFile(path, s));
}

void Cut(const std::string& path, size_t length) {
    std::string s = ReadFile(path);
    // substr accepts a length beyond the end and would return the whole file, leaving the case
    // undamaged without notice.
    ASSERT_LE(length, s.size());
    ASSERT_TRUE(WriteFile(path, s.substr(0, length)));
}

// Gives the four bytes with the lowest first: LE32(5000), which is 0x1388, becomes 88 13 00 00.
std::string LE32(uint32_t v) {
    std::string s(4, '\0');
    PutLE32(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}

TEST(BackupDamage, EveryDamageGivesItsCode) {
    TempDir dir;
    const std::string clean = dir / "clean";
    const Layout l = MakeSample(clean);
    const std::string vfp = "/archive.vfp";
    const std::string vfi = "/archive.vfi";
    const size_t metaSize = ReadFile(clean + vfp).size();
    const size_t dataSize = ReadFile(clean + vfi).size();

    // How far the reader gets before it must notice: opening, reading a record, or decoding data.
    // A case in one of the later stages also requires that the open succeeds.
    enum Stage { kAtOpen, kAtRecord, kAtData };
    // Each damage function receives the folder of a fresh copy and captures the names and offsets
    // above by reference. In the block of /d/short.txt the stored length is patched at +0, the
    // plain length at +2 and the payload from +6; FF FF gives 65535, above both limits named in
    // the cases.
    const struct {
        const char* name;
        std::function<void(const std::string&)> damage;
        Stage stage;
        uint32_t want;
    } cases[] = {
        {"header cut to 144 bytes", [&](auto& f) { Cut(f + vfp, 144); }, kAtOpen,
         api::kFbCorrupted},
        {"signature flipped", [&](auto& f) { Patch(f + vfp, 5, "\x01"); }, kAtOpen,
         api::kFbCorrupted},
        {"version 3", [&](auto& f) { Patch(f + vfp, 36, LE32(3)); }, kAtOpen, api::kFbNewerVersion},
        {"parent path of 5000 bytes", [&](auto& f) { Patch(f + vfp, 112, LE32(5000)); }, kAtOpen,
         api::kFbCorrupted},
        {"huge meta-information block", [&](auto& f) { Patch(f + vfp, 116, LE32(0x7FFFFFFF)); },
         kAtOpen, api::kFbCorrupted},
        {"meta-information past the end", [&](auto& f) { Patch(f + vfp, 116, LE32(40)); }, kAtOpen,
         api::kFbCorrupted},
        {"record count one more", [&](auto& f) { Patch(f + vfp, 136, LE32(6)); }, kAtOpen,
         api::kFbCorrupted},
        {"index cut", [&](auto& f) { Cut(f + vfp, metaSize - 6); }, kAtOpen, api::kFbCorrupted},
        {"index name of 4 GiB", [&](auto& f) { Patch(f + vfp, 146, LE32(0xFFFFFFF0)); }, kAtOpen,
         api::kFbCorrupted},
        {"split prefix on a short header",
         [&](auto& f) {
             // Eight bytes, the tag and a zero number, go in front of only 144 bytes of header.
             // The file is then 152 bytes long, yet what follows the prefix is still too short.
             ASSERT_TRUE(WriteFile(f + vfp, "splt" + LE32(0) + ReadFile(f + vfp).substr(0, 144)));
         },
         kAtOpen, api::kFbCorrupted},
        {"data file missing", [&](auto& f) { ASSERT_EQ(unlink((f + vfi).c_str()), 0); }, kAtOpen,
         api::kFbNotFound},
        {"data file without its start", [&](auto& f) { Patch(f + vfi, 0, "X"); }, kAtOpen,
         api::kFbCorrupted},
        {"record path of 2000 bytes", [&](auto& f) { Patch(f + vfi, 1, LE32(2000)); }, kAtRecord,
         api::kFbCorrupted},
        {"record cut", [&](auto& f) { Cut(f + vfi, 40); }, kAtRecord, api::kFbCorrupted},
        {"stored length above 61,226",
         [&](auto& f) { Patch(f + vfi, l.shortData, std::string("\xFF\xFF", 2)); }, kAtData,
         api::kFbCannotDecode},
        {"plain length above 61,152",
         [&](auto& f) { Patch(f + vfi, l.shortData + 2, std::string("\xFF\xFF", 2)); }, kAtData,
         api::kFbCannotDecode},
        {"stored bytes flipped", [&](auto& f) { Patch(f + vfi, l.shortData + 6, "\x55\xAA"); },
         kAtData, api::kFbCannotDecode},
        {"data cut inside a block", [&](auto& f) { Cut(f + vfi, l.bigData + l.bigCompressed / 2); },
         kAtData, api::kFbCannotDecode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same folder serves each case, so it is removed and copied again from the clean
        // sample; otherwise damage would add up from case to case.
        const std::string f = dir / "case";
        ASSERT_EQ(RunShell("rm -rf " + plat::testing::Quote(f) + " && cp -r " +
                           plat::testing::Quote(clean) + " " + plat::testing::Quote(f)),
                  0);
        c.damage(f);
        // Taken after the damage, so the comparison at the end shows only what the reader changed.
        const std::string metaBefore = ReadFile(f + vfp);
        const std::string dataBefore = ReadFile(f + vfi);
        {
            // The enclosing block releases the storage before the files are compared, so a write
            // made while closing would be caught as well.
            Opened o = OpenBackup(f + "/", kBackupOpenRead);
            if (c.stage == kAtOpen) {
                EXPECT_EQ(o.rc, c.want);
            } else {
                ASSERT_EQ(o.rc, 0u);
                std::string back;
                const char* path = c.stage == kAtRecord ? "/d/short.txt" : "/d/big.bin";
                // Data cases read /d/big.bin unless their name says otherwise. A name containing
                // "length", or the exact name tested next, switches to the short file, where that
                // damage was made. Renaming a case can therefore make it read an undamaged file.
                if (c.stage == kAtData && std::string(c.name).find("length") != std::string::npos)
                    path = "/d/short.txt";
                if (std::string(c.name) == "stored bytes flipped")
                    path = "/d/short.txt";
                uint32_t rc = 0;
                if (c.stage == kAtRecord) {
                    FILE_INFO info;
                    // Offset 1 is where the first record starts, right after the single byte that
                    // the case "data file without its start" overwrites. For kRecordAtOffset this
                    // field is the input.
                    info.dataOffset = 1;
                    rc = o.backup->GetFileInfo(&info, kRecordAtOffset);
                } else {
                    // Reading goes block by block, so for the cut big file some data may be
                    // delivered before the error; only the final code is checked.
                    rc = ReadStored(o.backup, path, &back);
                }
                EXPECT_EQ(rc, c.want);
            }
        }
        EXPECT_EQ(ReadFile(f + vfp), metaBefore);
        EXPECT_EQ(ReadFile(f + vfi), dataBefore);
    }
    (void)dataSize;
}

}  // namespace
