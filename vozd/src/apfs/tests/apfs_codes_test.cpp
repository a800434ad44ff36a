// The volume object's control codes and facts against what libfsapfs and
// sleuthkit read: inode names and counts, the used-block bitmap, the
// label, refused resizes; and a mount one checkpoint back.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/api/result.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "testing/tools.h"
#include "vozd/src/apfs/apfs_compress.h"
#include "vozd/src/apfs/apfs_fs.h"
#include "vozd/src/apfs/apfs_inode.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_volume.h"
#include "vozd/src/apfs/tests/apfs_decmpfs_encoder.h"
#include "vozd/src/apfs/tests/apfs_test_mount.h"
#include "vozd/src/fs_ioctl.h"

namespace {

using namespace VOZD;
using namespace VOZD::apfs;
using apfs_test::Mount;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;

// Every test opens with this, because mkapfs makes the images and the other three tools act as the
// independent readers the results are compared with.
#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkapfs", "apfsck", "fsapfsinfo", "pstat")

const std::string kVozdfs = VOZDFS_PATH;

// The command's exit status is dropped. A command that fails shows up only as empty or short text,
// so callers must compare the text with something that cannot match it by accident.
std::string Output(const std::string& command) {
    std::string out;
    RunShellStdout(command, &out);
    return out;
}

// Both the size and the label are relied on further down: 256 MiB is 65536 blocks of 4096 bytes,
// and "Codes" is the five-character name read back before the rename.
std::string MakeImage(const TempDir& dir, const std::string& name) {
    const std::string image = dir / name;
    RunShell("truncate -s 256M " + Quote(image) + " && mkapfs -L Codes " + Quote(image) +
             " >/dev/null");
    return image;
}

// A filled volume: files, folders, a hard link in a second folder.
std::string Fill(const TempDir& dir, const std::string& image) {
    // The counts expected later come from this tree: four files (top.txt, a.bin, b.bin, ro.txt)
    // and three folders (one, two, other). Adding an entry here means changing those numbers too.
    const std::string src = dir / "src";
    RunShell("mkdir -p " + Quote(src + "/one/two") + " " + Quote(src + "/other"));
    WriteFile(src + "/top.txt", "top");
    // The size 70000 is checked again on the record of this file's second name.
    WriteFile(src + "/one/a.bin", std::string(70000, 'a'));
    WriteFile(src + "/one/two/b.bin", std::string(3, 'b'));
    WriteFile(src + "/other/ro.txt", "read only");
    // Mode and link are set before the copy into the image, so that both have to survive it: 0444
    // must come back as the read-only attribute, and a-link.bin as a second name of the inode of
    // a.bin.
    RunShell("chmod 0444 " + Quote(src + "/other/ro.txt") + " && ln " + Quote(src + "/one/a.bin") +
             " " + Quote(src + "/other/a-link.bin"));
    // A failed put is silent here and is caught by the callers' checks on the number of entries.
    RunShell(Quote(kVozdfs) + " put " + Quote(image) + " " + Quote(src) + " / >/dev/null 2>&1");
    return src;
}

// libfsapfs's file entries: (identifier, name, size).
std::set<std::tuple<uint64_t, std::string, uint64_t>> LibfsapfsEntries(const std::string& image) {
    // An entry spans several lines of the listing. The identifier and name are remembered as they
    // pass, and the Size line closes the entry, so this relies on Size coming last of the three.
    std::set<std::tuple<uint64_t, std::string, uint64_t>> entries;
    std::istringstream lines(Output("fsapfsinfo -E all " + Quote(image)));
    std::string line;
    uint64_t id = 0;
    std::string name;
    while (std::getline(lines, line)) {
        // Gives the text after the first ": " that follows the label, or an empty string if either
        // is absent from the line.
        auto value = [&](const char* label) -> std::string {
            const size_t at = line.find(label);
            if (at == std::string::npos) {
                return "";
            }
            const size_t colon = line.find(": ", at);
            return colon == std::string::npos ? "" : line.substr(colon + 2);
        };
        if (line.find("Identifier") != std::string::npos) {
            // std::stoull stops at the first character that is not a digit, so text after the
            // number does no harm, but it throws if there is no number at all.
            id = std::stoull(value("Identifier"));
        } else if (line.find("\tName") != std::string::npos) {
            name = value("Name");
        } else if (line.find("\tSize") != std::string::npos) {
            entries.insert({id, name, std::stoull(value("Size"))});
        }
    }
    return entries;
}

// One decoded record of the reply. InodeNames also uses it for its two failure marks, "<error>"
// and "<no end>", which have zeros in the number fields.
struct NameRecord {
    uint64_t id;
    uint64_t parent;
    uint32_t attributes;
    uint64_t size;
    std::string name;
};

// Every record code 512 gives, asked in pieces of `room` bytes.
std::vector<NameRecord> InodeNames(Mount& m, size_t room, uint16_t flags = 0) {
    std::vector<NameRecord> records;
    uint64_t next = 0;
    uint16_t links = 0;
    // The bound turns a cursor that never reaches its end value into a failed comparison instead
    // of a hanging test.
    for (int calls = 0; calls < 100000; ++calls) {
        // The request is 12 bytes: the inode to go on from (8), the link position (2) and the
        // flags (2). Zeros in the first two start from the beginning.
        uint8_t in[12];
        Put64(in, next);
        Put16(in + 8, links);
        Put16(in + 10, flags);
        std::vector<uint8_t> out(room);
        size_t returned = 0;
        const Result rc = m.Io(kIoGetInodeNames, in, sizeof in, out.data(), out.size(), &returned);
        if (rc != api::kOk) {
            // The failure travels as a record with a name no file here has, so the caller's
            // comparison fails and prints it.
            records.push_back({0, 0, 0, 0, "<error>"});
            return records;
        }
        // The reply starts with 12 bytes: the next inode (8), the next link position (2) and the
        // number of records (2). Records follow directly.
        const uint16_t count = Le16(out.data() + 10);
        size_t at = 12;
        for (uint16_t i = 0; i < count; ++i) {
            // Offsets within a record: its whole length at 0, name length at 2, inode at 4, parent
            // at 12, attributes at 20, size at 24, and the name from 64 on.
            const uint8_t* r = out.data() + at;
            const uint16_t length = Le16(r + 2);
            records.push_back({Le64(r + 4), Le64(r + 12), Le32(r + 20), Le64(r + 24),
                               std::string(reinterpret_cast<const char*>(r + 64), length)});
            // The step is the record's own stated length, not 64 plus the name, so padding between
            // records is allowed.
            at += Le16(r);
        }
        // The stated lengths must add up to exactly the byte count reported for the call.
        EXPECT_EQ(at, returned);
        // Both cursor values are handed back as they came. The link position matters when a piece
        // ends between two names of one inode.
        next = Le64(out.data());
        links = Le16(out.data() + 8);
        // All ones marks the end. It is tested after the records are stored, because the last
        // reply can carry both records and the end mark.
        if (next == ~uint64_t{0}) {
            return records;
        }
    }
    records.push_back({0, 0, 0, 0, "<no end>"});
    return records;
}

TEST(ApfsCodes, InodeNamesAndCountsAgreeWithLibfsapfs) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir, "names.img");
    Fill(dir, image);
    const auto expected = LibfsapfsEntries(image);
    // A listing that failed or could not be parsed would leave this set empty, and the comparisons
    // below would then blame the wrong side.
    ASSERT_GE(expected.size(), 9u);
    Mount m(image, 0, true);
    ASSERT_EQ(m.rc, api::kOk);
    // An output that holds no record is refused, not looped on.
    {
        uint8_t in[12] = {};
        // 77 bytes are the 12 of the reply header, the 64 of a record before its name, and one
        // more, which is too little for the first record.
        uint8_t out[77];
        // Preset to 1, so the zero checked below must have been written by the call.
        size_t returned = 1;
        EXPECT_EQ(m.Io(kIoGetInodeNames, in, sizeof in, out, sizeof out, &returned),
                  api::kErrMoreData);
        EXPECT_EQ(returned, 0u);
    }
    // Small pieces resume where the last one ended.
    for (size_t room : {size_t{170}, size_t{240}, size_t{65536}}) {
        // After the header, 170 bytes leave 158, room for two records at most, and 240 leave 228,
        // room for three at most. Those sizes force many resumptions, while 65536 takes this small
        // volume in one go.
        const std::vector<NameRecord> records = InodeNames(m, room);
        std::set<std::tuple<uint64_t, std::string, uint64_t>> inodes;
        std::vector<NameRecord> links;
        for (const NameRecord& r : records) {
            // The extra name of a hard link comes as a record with exactly these attributes. It is
            // kept apart because the expected set has a single name for that inode.
            if (r.attributes == 0x400) {
                links.push_back(r);
            } else {
                inodes.insert({r.id, r.name, r.size});
            }
        }
        EXPECT_EQ(inodes, expected) << "pieces of " << room;
        // The hard link's second name, with its own folder.
        ASSERT_EQ(links.size(), 1u) << room;
        EXPECT_EQ(links[0].name, "a-link.bin");
        EXPECT_EQ(links[0].size, 70000u);
        for (const NameRecord& r : records) {
            if (r.name == "ro.txt") {
                EXPECT_EQ(r.attributes, 1u) << "0444 is read-only";
            }
            // The folder is looked up by name in the same reply, so no inode number has to be
            // fixed in the test.
            if (r.name == "other") {
                EXPECT_EQ(links[0].parent, r.id);
            }
        }
    }
    uint8_t counts[48];
    size_t returned = 0;
    ASSERT_EQ(m.Io(kIoGetInodesCount, nullptr, 0, counts, sizeof counts, &returned), api::kOk);
    EXPECT_EQ(returned, 48u);
    EXPECT_EQ(Le64(counts), 1u);
    // a.bin has two names but counts as one file, since inodes are counted and not names.
    EXPECT_EQ(Le64(counts + 8), 4u) << "files";
    EXPECT_EQ(Le64(counts + 16), 3u) << "folders (the root is not counted)";
    EXPECT_EQ(Le64(counts + 40), 0u) << "dead inodes";
}

TEST(ApfsCodes, RefusedCodesChangeNothing) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir, "refuse.img");
    // Hashed before the mount, so a write made by mounting or unmounting would show as well as one
    // made by a refused code.
    const std::string before = Output("sha256sum < " + Quote(image));
    {
        // The block ends the mount before the image is hashed again.
        Mount m(image);
        ASSERT_EQ(m.rc, api::kOk);
        uint8_t buffer[64] = {};
        size_t returned = 0;
        // The same zeroed 64 bytes serve as input and output for each code.
        for (uint64_t code : {16u, 17u, 18u, 29u, 30u, 33u, 34u, 40u}) {
            EXPECT_EQ(m.Io(code, buffer, sizeof buffer, buffer, sizeof buffer, &returned),
                      api::kErrNotSupported)
                << code;
        }
    }
    EXPECT_EQ(Output("sha256sum < " + Quote(image)), before);
}

TEST(ApfsCodes, UsedBlocksAreThoseSleuthkitSeesUsed) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir, "bitmap.img");
    Fill(dir, image);
    testing_services::EngineServices svc;
    // The bitmap is taken from the device directly, without mounting the volume.
    testing_dev::FileDevice device(image,
                                   testing_dev::FileDevice::Options{512, true, false, false, 0});
    uint8_t* bitmap = nullptr;
    uint64_t blocks = 0;
    uint32_t shift = 0;
    // Starts at 7 so that the zero expected below proves the call wrote it.
    uint64_t third = 7;
    ASSERT_EQ(ApfsGetVolumeMetaBitmap(svc.mm, &device, nullptr, &bitmap, &blocks, &shift, &third),
              api::kOk);
    EXPECT_EQ(shift, 12u);
    // 256 MiB divided by blocks of 1 << 12 bytes gives 65536.
    EXPECT_EQ(blocks, 65536u);
    EXPECT_EQ(third, 0u);
    // pstat's unallocated ranges are exactly our clear bits.
    std::vector<bool> freeByPstat(blocks, false);
    std::istringstream lines(Output("pstat " + Quote(image)));
    std::string line;
    bool inRanges = false;
    while (std::getline(lines, line)) {
        // Ranges printed before this heading are skipped, since only those after it list free
        // blocks.
        if (line.find("Unallocated Container Blocks") != std::string::npos) {
            inRanges = true;
            continue;
        }
        unsigned long long a = 0, b = 0;
        const size_t at = line.find("0x");
        if (inRanges && at != std::string::npos &&
            std::sscanf(line.c_str() + at, "0x%llx-0x%llx", &a, &b) == 2) {
            // Both ends of a range belong to it: "0x10-0x1f" marks 16 blocks. The second condition
            // keeps a range that runs past the volume from writing outside the vector.
            for (unsigned long long i = a; i <= b && i < blocks; ++i) {
                freeByPstat[i] = true;
            }
        }
    }
    uint64_t mismatches = 0;
    for (uint64_t b = 0; b < blocks; ++b) {
        // Bits count from the lowest of each byte: block 13 is bit 5 of byte 1, mask 0x20.
        const bool used = (bitmap[b >> 3] & (1u << (b & 7))) != 0;
        // A block must be either used or free, so equal answers are the disagreement. Counting
        // them gives one failure line instead of up to 65536.
        mismatches += used == freeByPstat[b] ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0u);
    // The bitmap was allocated for the caller, who returns it to the same memory manager.
    svc.mm->Free(bitmap);
}

TEST(ApfsCodes, LabelAndHistory) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir, "label.img");
    {
        Mount m(image);
        ASSERT_EQ(m.rc, api::kOk);
        uint32_t length = 0;
        EXPECT_STREQ(m.fs->GetVolumeName(&length), "Codes");
        EXPECT_EQ(length, 5u);
        EXPECT_EQ(std::string(m.fs->GetFsName()), "apfs");
        ASSERT_EQ(m.fs->SetVolumeInfo(nullptr, 0, kNameUtf8, "Renamed", kVolumeUnchanged),
                  api::kOk);
        // This flush puts a checkpoint between the rename and the new file. Without it both
        // changes could land in the same checkpoint, and stepping back one would not tell them
        // apart.
        ASSERT_EQ(m.fs->Flush(true), api::kOk);
        CFile* file = nullptr;
        ASSERT_EQ(m.fs->GetRoot()->CreateFile(kNameUtf8, "later.txt", 9, &file), api::kOk);
        m.fs->GetRoot()->CloseFile(file);
    }
    std::string report;
    // The block above has unmounted the volume, so the checker sees the finished image. Its output
    // is shown only on failure.
    EXPECT_EQ(RunShell("apfsck -cuw " + Quote(image) + " 2>&1", &report), 0) << report;
    EXPECT_NE(Output("fsapfsinfo " + Quote(image)).find("Renamed"), std::string::npos);
    // One checkpoint back: renamed, without the file; read-only.
    Mount older(image, 0, false, 1);
    ASSERT_EQ(older.rc, api::kOk);
    uint32_t length = 0;
    EXPECT_STREQ(older.fs->GetVolumeName(&length), "Renamed");
    FileInfo info{};
    // The file was created after the flush, so the older checkpoint must not know it, although the
    // newest one holds it.
    EXPECT_NE(older.fs->GetRoot()->GetFileInfo(kNameUtf8, "later.txt", 9, &info), api::kOk);
    EXPECT_TRUE(older.fs->IsReadOnly(0));
    CFile* file = nullptr;
    EXPECT_NE(older.fs->GetRoot()->CreateFile(kNameUtf8, "refused.txt", 11, &file), api::kOk);
}

// Codes on objects: the compression kind, the resource fork opened as a
// file, and the pseudo directory's empty extents and sizes.
TEST(ApfsCodes, ObjectCodes) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir, "objects.img");
    Mount m(image);
    ASSERT_EQ(m.rc, api::kOk);
    CDir* root = m.fs->GetRoot();
    // Creates a file and, for a type other than 0, attaches a ready-made compressed form of 50000
    // bytes. Only the attribute is stored, so it suits the inline types 3 and 7 and not those that
    // keep data in a fork.
    auto make = [&](const char* name, uint32_t type) {
        CFile* file = nullptr;
        EXPECT_EQ(root->CreateFile(kNameUtf8, name, uint32_t(std::strlen(name)), &file), api::kOk);
        if (file != nullptr && type != 0) {
            const std::string plain(50000, 'z');
            const apfs_test::DecmpfsFile packed =
                apfs_test::EncodeDecmpfs(apfs_test::Bytes(plain.begin(), plain.end()), type);
            EXPECT_EQ(file->SetEa(kDecmpfsAttrName, uint32_t(std::strlen(kDecmpfsAttrName)),
                                  packed.attribute.data(), uint32_t(packed.attribute.size()), 0),
                      api::kOk);
            CUnixInode* inode = static_cast<CUnixFile*>(file)->GetInode();
            // The attribute alone does not mark the file as compressed; the flag is added to those
            // already set.
            inode->SetFlags(inode->GetFlags() | kBsdFlagCompressed);
        }
        return file;
    };
    // Any failure or wrong reply length becomes 0xEEEEEEEE, which equals none of the expected
    // kinds.
    auto kind = [&](CFSObject* object, uint32_t preset) {
        uint8_t in[16] = {};
        // The request names the object by its pointer value, which takes up 8 bytes and so assumes
        // 64-bit pointers.
        std::memcpy(in, &object, 8);
        uint8_t out[4];
        Put32(out, preset);
        size_t returned = 0;
        const Result rc = m.Io(kIoGetCompression, in, sizeof in, out, sizeof out, &returned);
        return rc == api::kOk && returned == 4 ? Le32(out) : 0xEEEEEEEEu;
    };
    CFile* plain = make("plain.txt", 0);
    CFile* zlib = make("zlib.bin", 3);
    CFile* lzvn = make("lzvn.bin", 7);
    ASSERT_TRUE(plain != nullptr && zlib != nullptr && lzvn != nullptr);
    // The output was preset to 9, so 0 here is an answer and not an untouched buffer.
    EXPECT_EQ(kind(plain, 9), 0u);
    EXPECT_EQ(kind(zlib, 9), 3u);
    EXPECT_EQ(kind(lzvn, 9), 2u);
    // The resource fork of the plain file, opened as a file of its own.
    uint8_t in[16] = {};
    // The pointer is converted to the base type before its bytes are copied, because a copy of raw
    // bytes gets no conversion from the compiler.
    CFSObject* object = plain;
    std::memcpy(in, &object, 8);
    CUnixFile* fork = nullptr;
    size_t returned = 0;
    // The reply is itself a pointer to the opened fork, which is why 8 bytes come back.
    ASSERT_EQ(m.Io(kIoOpenFork, in, sizeof in, &fork, sizeof fork, &returned), api::kOk);
    ASSERT_EQ(returned, 8u);
    ASSERT_NE(fork, nullptr);
    EXPECT_TRUE(fork->IsFork());
    size_t done = 0;
    ASSERT_EQ(fork->Write(0, &done, "resource bytes", 14), api::kOk);
    EXPECT_EQ(done, 14u);
    // The fork object is released by its own Destroy and not by CloseFile. Its contents are then
    // read through the plain file's attribute, which shows both views share the same data.
    fork->Destroy();
    char value[32] = {};
    uint32_t length = 0;
    ASSERT_EQ(plain->GetEa(kResourceForkAttrName, 22, value, sizeof value, &length), api::kOk);
    EXPECT_EQ(std::string(value, length), "resource bytes");
    // A directory has no fork to open.
    object = root;
    std::memcpy(in, &object, 8);
    EXPECT_EQ(m.Io(kIoOpenFork, in, sizeof in, &fork, sizeof fork, &returned), api::kErrInvalid);
    for (CFile* f : {plain, zlib, lzvn}) {
        root->CloseFile(f);
    }
    // The pseudo directory.
    CFSObject* volumes = nullptr;
    ASSERT_EQ(m.fs->OpenByID(kVolumesDirId, &volumes, false), api::kOk);
    std::memcpy(in, &volumes, 8);
    uint8_t request[32] = {};
    std::memcpy(request, &volumes, 8);
    uint8_t out[64];
    // Filled with 0x55 so that each of the 32 zero bytes counted below must come from the call.
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(m.Io(kIoGetSizes, in, sizeof in, out, 32, &returned), api::kOk);
    EXPECT_EQ(returned, 32u);
    EXPECT_EQ(std::count(out, out + 32, 0), 32);
    // 16 bytes are the least this code accepts, although only 8 are returned for an object without
    // extents; with 15 it fails.
    EXPECT_EQ(m.Io(kIoGetRetrievalPointers, request, sizeof request, out, 16, &returned), api::kOk);
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(Le32(out), 0u);
    EXPECT_NE(m.Io(kIoGetRetrievalPointers, request, sizeof request, out, 15, &returned), api::kOk);
    // The object opened by its identifier is given back before the unmount.
    root->CloseDir(static_cast<CDir*>(volumes));
    // The mount is not in a block of its own here, so it is ended by hand before apfsck opens the
    // image.
    m.Unmount();
    std::string report;
    EXPECT_EQ(RunShell("apfsck -cw " + Quote(image) + " 2>&1", &report), 0) << report;
}

// The sieve: afterwards no free run is N blocks long; apfsck finds the
// volume clean, and the sieve file holds the blocks it took.
TEST(ApfsCodes, SieveLeavesNoRunOfNFreeBlocks) {
    NEED_TOOLS();
    TempDir dir;
    const std::string image = MakeImage(dir, "sieve.img");
    uint64_t appended = 0;
    {
        Mount m(image);
        ASSERT_EQ(m.rc, api::kOk);
        uint8_t in[16] = {};
        // The run length N is at offset 8 and the flags at offset 12. Here N is 64 blocks and the
        // flags are still zero, which has to be refused.
        Put32(in + 8, 64);
        size_t returned = 0;
        uint8_t out[8];
        EXPECT_EQ(m.Io(38, in, sizeof in, out, sizeof out, &returned), api::kErrNotSupported)
            << "without the consistent flag";
        Put32(in + 12, 1);
        ASSERT_EQ(m.Io(38, in, sizeof in, out, sizeof out, &returned), api::kOk);
        ASSERT_EQ(returned, 8u);
        appended = Le64(out);
        // 65536 blocks make 1024 windows of 64, and each window that is wholly free must lose at
        // least one block, so a nearly empty volume needs about a thousand.
        EXPECT_GT(appended, 900u);
        // No run of 64 blocks free in both checkpoints is left.
        CApfsBitmap* bitmap = m.Container()->Bitmap();
        uint64_t longest = 0;
        uint64_t current = 0;
        for (uint64_t b = 0; b < m.Container()->GetBlocksCount(); ++b) {
            // Any block that cannot be allocated ends the run, so the longest stretch is found in
            // one pass.
            current = bitmap->Allocatable(b) ? current + 1 : 0;
            longest = std::max(longest, current);
        }
        EXPECT_LT(longest, 64u);
    }
    std::string report;
    EXPECT_EQ(RunShell("apfsck -cuw " + Quote(image) + " 2>&1", &report), 0) << report;
    EXPECT_NE(Output("fsapfsinfo -E all " + Quote(image)).find("$Sieve"), std::string::npos);
    // A fresh mount shows that the file reached the disk and was not just in the first mount's
    // memory.
    Mount again(image, 0, true);
    ASSERT_EQ(again.rc, api::kOk);
    FileInfo info{};
    ASSERT_EQ(again.fs->GetRoot()->GetFileInfo(kNameUtf8, "$Sieve", 6, &info), api::kOk);
}

}  // namespace
