// The volume dedup entry over NTFS volumes made by ntfs-3g's tools: the
// blocks the service keeps, the ids against the files' bytes, the copy
// without the deduplicated data judged by ntfsfix, ntfscat and istat, the
// index inside it, a second run over the first's index, and cuts of the
// copy's writes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/time_manager.h"
#include "dedup_volumes.h"
#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/fake_dedup_server.h"
#include "enginetest/file_device.h"
#include "fixture_tree.h"
#include "ite/dedup.h"
#include "ite/index_file.h"
#include "ite/ufile_tree.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"

namespace {

using dedup_volumes::IdsOf;
using dedup_volumes::kBlock;
using dedup_volumes::Random;
using enginetest::FakeDedupServer;
using plat::testing::Quote;
using plat::testing::RunShell;
using testing_dev::FileDevice;
using testing_services::EngineServices;

// Checks ITE_FBDedupVolume from the outside: images are made by common NTFS and FAT tools, the
// entry runs over them, and its index, its target copy and the service's block count are compared
// with values found independently. ExpectedIds cuts a file's known bytes into blocks and works out
// the ids the index should hold, while the external tools read the copy. MakeVolume leaves the
// file contents in members for these comparisons. Source and target images have the same size, as
// the entry refuses a shorter target, and an index has to be rewound before each reading.
std::vector<api::BlockID> ExpectedIds(const std::string& data) {
    std::vector<api::BlockID> ids;
    for (size_t at = 0; at < data.size(); at += kBlock) {
        // Zero-filled to a full block, so the unused rest of a short last block does not count as
        // data.
        std::string b(kBlock, '\0');
        const size_t n = std::min<size_t>(kBlock, data.size() - at);
        std::memcpy(b.data(), data.data() + at, n);
        uint32_t units = 0;
        // Finds the last sector with a nonzero byte: data in sectors 0 and 5 alone gives 6 units,
        // the zero sectors between them included. The sector count is rounded up, so a tail of 100
        // bytes is looked at as one sector. When nothing but zeros follows, the search gives npos,
        // which fails the comparison.
        for (uint32_t u = 0; u < (n + 511) / 512; ++u)
            if (b.find_first_not_of('\0', u * 512) < u * 512 + 512)
                units = u + 1;
        // An all-zero block gets no id, so the list can be shorter than the file's block count;
        // the place in each id tells where its data belongs.
        if (units == 0)
            continue;
        api::BlockID place{};
        // The place is counted in sectors of 512 bytes: a block at byte 524288 starts at sector
        // 1024.
        place.SetPlace(at / 512, units);
        // The packed place goes in as the first word of the id, so equal data at different offsets
        // gives ids that differ in that word.
        ids.push_back(FakeDedupServer::Identity(b.data(), units, place.words[0]));
    }
    return ids;
}

// Adds to the volume fixture a standard set of files with known contents and the means to read
// them back, from an image through ntfscat or from an index through a tree.
class DedupNtfs : public dedup_volumes::VolumeTest {
public:
    // A, its copy B, C = half A and half new, a small and an all-zero file.
    void MakeVolume(const std::string& image, size_t aBytes) {
        Sh("truncate -s 64M " + Quote(P(image)) + " && mkntfs -q -F -Q " + Quote(P(image)));
        a = Random(aBytes, 1);
        // C repeats A at the same offsets up to the middle. With the sizes used here each half is
        // a whole number of blocks, so no block mixes old and new bytes and the shared half adds
        // nothing to the service.
        c = a.substr(0, aBytes / 2) + Random(aBytes - aBytes / 2, 2);
        small = Random(3000, 3);
        Put(image, "/A.bin", a);
        Put(image, "/B.bin", a);
        Put(image, "/C.bin", c);
        Put(image, "/small.txt", small);
        Put(image, "/zero.bin", std::string(1 << 20, '\0'));
    }
    // Reads with ntfscat rather than with our own driver, so that a mistake made in both writing
    // and reading cannot cancel out.
    std::string Cat(const std::string& image, const std::string& path) {
        return Out("ntfscat " + Quote(P(image)) + " " + Quote(path));
    }
    // Hands a tree to the caller, who has to Destroy it; the index stays the caller's too.
    ite::UFileTree* LoadTree(api::IIndexFile* index) {
        index->Rewind();
        ite::UFileTree* tree = ite::ITE_GetFileTree(env.mm, env.registry);
        EXPECT_EQ(tree->LoadIndexFile(index, 2), api::kOk);
        return tree;
    }
    ite::SFileInfo* Info(ite::UFileTree* tree, const char* path) {
        ite::NameNode* node = nullptr;
        EXPECT_EQ(tree->FindFile(1, path, false, &node), api::kOk) << path;
        return node != nullptr ? node->info : nullptr;
    }

    // What MakeVolume wrote, kept for comparison. The FAT32 test fills `a` and `small` itself.
    std::string a, c, small;
};

TEST_F(DedupNtfs, CopyCarriesMetadataAndTheIndexTheIdsNameTheFiles) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "istat", "ifind");
    MakeVolume("src.img", 8 << 20);
    // The target is as large as the source and holds zeros without a file system, so whatever the
    // tools find on it was put there by the entry.
    Sh("truncate -s 64M " + Quote(P("dst.img")));
    fixture::MemIndexFile result;
    {
        FileDevice src(P("src.img"), FileDevice::Options{512, true, false, false, 0});
        FileDevice dst(P("dst.img"), FileDevice::Options{512, false, false, false, 0});
        ASSERT_EQ(ite::ITE_FBDedupVolume(env.registry, &src, nullptr, nullptr, &result, &dst, 0, 0,
                                         nullptr),
                  api::kOk);
    }
    // A's 16 blocks, B the same, C's second half 8 more; no zero block.
    EXPECT_EQ(server.BlockCount(), 24u);
    ite::UFileTree* tree = LoadTree(&result);
    EXPECT_TRUE(Same(IdsOf(Info(tree, "/A.bin")), ExpectedIds(a)));
    // B's ids equal A's in full, place included, because the same bytes lie at the same offsets.
    EXPECT_TRUE(Same(IdsOf(Info(tree, "/B.bin")), ExpectedIds(a)));
    EXPECT_TRUE(Same(IdsOf(Info(tree, "/C.bin")), ExpectedIds(c)));
    EXPECT_TRUE(IdsOf(Info(tree, "/zero.bin")).empty());
    // Flagged although it has no ids: the file was handled and simply has no data to store.
    EXPECT_NE(Info(tree, "/zero.bin")->flags & ite::kObjDeduped, 0);
    EXPECT_EQ(Info(tree, "/small.txt")->flags & ite::kObjDeduped, 0);
    tree->Destroy();

    // The copy: a sound volume, the small file whole, the deduplicated data
    // left behind.
    std::string out;
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(P("dst.img")) + " 2>&1", &out), 0) << out;
    EXPECT_EQ(Cat("dst.img", "/small.txt"), small);
    // The contents differ because the clusters were not copied, while the size below still
    // matches, as it comes from the copied metadata.
    EXPECT_NE(Cat("dst.img", "/A.bin"), a);
    EXPECT_EQ(Cat("dst.img", "/A.bin").size(), a.size());
    // The index inside it: read-only, hidden, system; it loads and names A.
    const std::string inode = Out("ifind -n " + Quote(std::string("/") + ite::kDedupIndexName) +
                                  " " + Quote(P("dst.img")));
    // istat wants an inode number, which ifind found from the name.
    const std::string stat = Out("istat " + Quote(P("dst.img")) + " " + inode);
    EXPECT_NE(stat.find("Read Only"), std::string::npos) << stat;
    EXPECT_NE(stat.find("Hidden"), std::string::npos) << stat;
    EXPECT_NE(stat.find("System"), std::string::npos) << stat;
    // Taken out of the copy into a file of its own, so that the index reader can open it through a
    // plain device.
    ASSERT_TRUE(plat::testing::WriteFile(P("inner.vfi"),
                                         Cat("dst.img", std::string("/") + ite::kDedupIndexName)));
    FileDevice innerDev(P("inner.vfi"), FileDevice::Options{512, true, false, false, 0});
    api::IIndexFile* inner = nullptr;
    ASSERT_EQ(ite::ITE_GetIndexFile(env.registry, &innerDev, ite::kIndexRead, &inner), api::kOk);
    tree = LoadTree(inner);
    EXPECT_TRUE(Same(IdsOf(Info(tree, "/A.bin")), ExpectedIds(a)));
    tree->Destroy();
    // The reader is released after the tree loaded from it and before innerDev, which it was
    // opened on, goes out of scope.
    inner->Destroy();

    // A second run over the first's index: nothing new is read or stored.
    const uint64_t puts = server.putCalls;
    fixture::MemIndexFile second;
    {
        // LoadTree has read this index, so it is rewound before the entry reads it as the previous
        // one.
        result.Rewind();
        FileDevice src(P("src.img"), FileDevice::Options{512, true, false, false, 0});
        ASSERT_EQ(ite::ITE_FBDedupVolume(env.registry, &src, &result, nullptr, &second, nullptr, 0,
                                         0, nullptr),
                  api::kOk);
    }
    EXPECT_EQ(server.putCalls, puts);
    EXPECT_EQ(server.BlockCount(), 24u);
    // The ids must have come over from the first index, since the put count shows that nothing was
    // sent again.
    tree = LoadTree(&second);
    EXPECT_TRUE(Same(IdsOf(Info(tree, "/C.bin")), ExpectedIds(c)));
    tree->Destroy();
}

TEST_F(DedupNtfs, RefusalsWriteNothingAndFlagTwoLeavesTheIndexOut) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfsls", "ntfsfix", "sha256sum");
    MakeVolume("src.img", 1 << 20);
    // 32M is half of the source's size and must be refused; the other target matches it.
    Sh("truncate -s 32M " + Quote(P("short.img")) + " && truncate -s 64M " + Quote(P("dst.img")));
    // Hashed before the refused calls and again after the device is gone, so a write made before
    // the refusal would show.
    const std::string before = Out("sha256sum < " + Quote(P("short.img")));
    FileDevice src(P("src.img"), FileDevice::Options{512, true, false, false, 0});
    {
        FileDevice shortDst(P("short.img"), FileDevice::Options{512, false, false, false, 0});
        EXPECT_EQ(ite::ITE_FBDedupVolume(env.registry, &src, nullptr, nullptr, nullptr, &shortDst,
                                         0, 0, nullptr),
                  api::kErrInvalid);
        EXPECT_EQ(ite::ITE_FBDedupVolume(nullptr, &src, nullptr, nullptr, nullptr, &shortDst, 0, 0,
                                         nullptr),
                  api::kErrInvalid);
    }
    EXPECT_EQ(Out("sha256sum < " + Quote(P("short.img"))), before);
    // With no service registered the entry has to refuse even a run without a target.
    env.registry->SaveInterface(api::kSvcDedupServer, nullptr);
    EXPECT_EQ(ite::ITE_FBDedupVolume(env.registry, &src, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                     nullptr),
              api::kErrInvalid);
    // The service is needed again for the run below, which must succeed.
    env.registry->SaveInterface(api::kSvcDedupServer,
                                static_cast<api::IFileBlockDedupServer*>(&server));
    {
        FileDevice dst(P("dst.img"), FileDevice::Options{512, false, false, false, 0});
        ASSERT_EQ(ite::ITE_FBDedupVolume(env.registry, &src, nullptr, nullptr, nullptr, &dst,
                                         ite::kDedupNoTargetIndex, 0, nullptr),
                  api::kOk);
    }
    const std::string list = Out("ntfsls -a " + Quote(P("dst.img")));
    EXPECT_EQ(list.find(ite::kDedupIndexName), std::string::npos) << list;
    // Shows that the listing worked, so the missing index name above is not just the result of an
    // empty list.
    EXPECT_NE(list.find("small.txt"), std::string::npos) << list;
    std::string out;
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(P("dst.img")) + " 2>&1", &out), 0) << out;
}

// Each cut of the copy's writes fails the entry and leaves the result
// index unwritten; the run without a cut gives a sound copy.
TEST_F(DedupNtfs, CutCopyNeverReportsSuccessNorWritesTheResultIndex) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfsfix");
    MakeVolume("src.img", 1 << 20);
    FileDevice src(P("src.img"), FileDevice::Options{512, true, false, false, 0});
    const size_t size = size_t(src.GetNumberOfBytes());
    int cuts = 0;
    // Cuts after each of the first 60 counts, then in steps of 7 up to 200 and of 37 beyond: 59,
    // 60, 67 and later 193, 200, 237. The start is covered closely and the long rest is sampled.
    // The loop has no end condition; it leaves when a run meets no refusal.
    for (int64_t k = 0;; k += k < 60 ? 1 : k < 200 ? 7 : 37) {
        SCOPED_TRACE("cut after " + std::to_string(k));
        // A new zeroed target for each round, so that nothing left by an earlier cut can make a
        // later copy look complete.
        std::vector<uint8_t> image(size, 0);
        testing_dev::CutDevice cut(&image);
        cut.allowed = k;
        fixture::MemIndexFile result;
        // Also new each time: a service that already held the blocks could change what the entry
        // does.
        FakeDedupServer fresh{kBlock, 4096};
        env.registry->SaveInterface(api::kSvcDedupServer,
                                    static_cast<api::IFileBlockDedupServer*>(&fresh));
        const api::Result r = ite::ITE_FBDedupVolume(env.registry, &src, nullptr, nullptr, &result,
                                                     &cut, 0, 0, nullptr);
        // No refused write means that the cut lies past the last one, so this is the complete run.
        if (cut.refused == 0) {
            ASSERT_EQ(r, api::kOk);
            ASSERT_FALSE(result.blocks.empty());
            // The copy lives in memory, and ntfsfix needs a file to look at.
            ASSERT_TRUE(
                plat::testing::WriteFile(P("whole.img"), std::string(image.begin(), image.end())));
            std::string out;
            EXPECT_EQ(RunShell("ntfsfix -n " + Quote(P("whole.img")) + " 2>&1", &out), 0) << out;
            break;
        }
        ++cuts;
        // A failed copy must show in the result code, and the index must stay empty, as it would
        // otherwise describe a target that is not whole.
        EXPECT_NE(r, api::kOk);
        EXPECT_TRUE(result.blocks.empty());
        // Stops the loop with a failure if the copy still meets the cut at this count, instead of
        // running on without end.
        ASSERT_LT(k, 100000);
    }
    // Guards the test itself: if the entry wrote hardly anything, the loop would end early and
    // prove little.
    EXPECT_GT(cuts, 10);
}

// The identity the test service computes, against Python's hashlib and
// zlib: MD5 bytes 0-3 and 8-15 around the CRC-32 of the used bytes.
TEST(DedupIdentity, MatchesPythonMd5AndCrc32) {
    ORV_REQUIRE_TOOL("python3");
    plat::testing::TempDir dir;
    // Four sectors, of which both sides use the first three, 1536 bytes. The fourth would change
    // the result if Identity read past the units it is given.
    const std::string data = Random(3 * 512 + 512, 11);
    ASSERT_TRUE(plat::testing::WriteFile(dir / "block", data));
    std::string out;
    ASSERT_EQ(plat::testing::RunShellStdout(
                  "python3 -c \"import hashlib,zlib,sys;d=open(sys.argv[1],'rb').read()[:1536];"
                  "m=hashlib.md5(d).digest();"
                  "print((m[0:4]+zlib.crc32(d).to_bytes(4,'little')+m[8:16]).hex())\" " +
                      Quote(dir / "block"),
                  &out),
              0);
    const api::BlockID id = FakeDedupServer::Identity(data.data(), 3, 0x1234);
    char hex[49] = {};
    const auto* b = reinterpret_cast<const uint8_t*>(&id);
    // Skips the 8 bytes of the place word and prints the next 16, the part made from the data.
    // Each call writes two digits and a zero, which the next call overwrites.
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", b[8 + i]);
    // Cut to 32 digits, since print ends its output with a newline.
    EXPECT_EQ(std::string(hex), out.substr(0, 32));
    // The place goes through as given and the last word stays zero; neither depends on the data.
    EXPECT_EQ(id.words[0], 0x1234u);
    EXPECT_EQ(id.words[3], 0u);
}

// FAT32 through dosfstools and mtools: the copy without the deduplicated
// data passes fsck.fat, the small file stays whole.
TEST_F(DedupNtfs, Fat32VolumeCopyPassesFsckAndKeepsTheSmallFile) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mtype", "fsck.fat");
    Sh("truncate -s 64M " + Quote(P("fat.img")) + " && mkfs.fat -F 32 " + Quote(P("fat.img")));
    // Three full blocks and 100 bytes in a fourth, which gives the 4 blocks expected in the
    // service; small.txt adds none.
    a = Random(3 * kBlock + 100, 5);
    small = Random(2000, 6);
    ASSERT_TRUE(plat::testing::WriteFile(P("a.bin"), a));
    ASSERT_TRUE(plat::testing::WriteFile(P("small.txt"), small));
    // The -i option lets mcopy work on an image file without a mount; ::/ is the root of that
    // image.
    Sh("mcopy -i " + Quote(P("fat.img")) + " " + Quote(P("a.bin")) + " " + Quote(P("small.txt")) +
       " ::/");
    Sh("truncate -s 64M " + Quote(P("dst.img")));
    fixture::MemIndexFile result;
    {
        FileDevice src(P("fat.img"), FileDevice::Options{512, true, false, false, 0});
        FileDevice dst(P("dst.img"), FileDevice::Options{512, false, false, false, 0});
        ASSERT_EQ(ite::ITE_FBDedupVolume(env.registry, &src, nullptr, nullptr, &result, &dst,
                                         ite::kDedupNoTargetIndex, 0, nullptr),
                  api::kOk);
    }
    EXPECT_EQ(server.BlockCount(), 4u);
    std::string out;
    // With -n fsck.fat just checks and repairs nothing, so exit code 0 speaks for the copy as the
    // entry wrote it.
    EXPECT_EQ(RunShell("fsck.fat -n " + Quote(P("dst.img")) + " 2>&1", &out), 0) << out;
    EXPECT_EQ(Out("mtype -i " + Quote(P("dst.img")) + " ::/small.txt"), small);
    ite::UFileTree* tree = LoadTree(&result);
    EXPECT_TRUE(Same(IdsOf(Info(tree, "/a.bin")), ExpectedIds(a)));
    tree->Destroy();
}

// A compressed NTFS file (made by our driver, checked by istat and ntfscat)
// holding A's first MiB names the same blocks as A.
TEST_F(DedupNtfs, CompressedFileNamesItsDataAsAPlainOne) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "istat", "ifind");
    MakeVolume("src.img", 2 << 20);
    std::string text;
    // The number differs from line to line, as 100003 is prime and far fewer lines are made, so no
    // block repeats another, while the fixed words still pack well. The text ends just past one
    // block plus 300000 bytes, so it takes two blocks.
    for (size_t i = 0; text.size() < kBlock + 300000; ++i)
        text += "line " + std::to_string(i * 7919 % 100003) + " of the compressed file\n";
    {
        FileDevice dev(P("src.img"), FileDevice::Options{512, false, false, false, 0});
        VOZD::CVOZD volume(env.mm, env.registry);
        api::IDeviceRWBlock* devices[1] = {&dev};
        uint64_t type = 0, status = 0;
        ASSERT_EQ(volume.Init(devices, 1, ite::kFsNtfs, &type, 0, &status), api::kOk);
        // Files made in a compressed directory are compressed.
        VOZD::CDir* dir = nullptr;
        // MkDir also hands back the open directory, which the compression request names and which
        // must be closed afterwards.
        ASSERT_EQ(volume.MkDir(1, "/cz", &dir), api::kOk);
        ASSERT_NE(dir, nullptr);
        uint8_t in[36] = {};
        const void* object = dir;
        // The request carries the address of the directory object itself in its first bytes;
        // memcpy puts it there without an aliasing or alignment problem.
        std::memcpy(in, &object, sizeof object);
        in[16] = 1;
        size_t got = 0;
        ASSERT_EQ(volume.GetFileSystem()->IoControl(VOZD::kIoSetCompression, in, sizeof in, nullptr,
                                                    0, &got),
                  api::kOk);
        volume.CloseDir(dir);
        VOZD::VOZDFileHandle* file = nullptr;
        ASSERT_EQ(volume.Open(&file, 1, "/cz/cmp.bin", VOZD::kOpenCreate), api::kOk);
        size_t done = 0;
        // The first MiB of A, random bytes that do not pack: the file is marked compressed though
        // its data gains nothing.
        ASSERT_EQ(volume.Write(&done, a.data(), 1 << 20, file), api::kOk);
        ASSERT_EQ(volume.Close(file), api::kOk);
        // Data that packs: its units are stored compressed.
        ASSERT_EQ(volume.Open(&file, 1, "/cz/text.txt", VOZD::kOpenCreate), api::kOk);
        ASSERT_EQ(volume.Write(&done, text.data(), text.size(), file), api::kOk);
        ASSERT_EQ(volume.Close(file), api::kOk);
        ASSERT_EQ(volume.FlushAll(), api::kOk);
        volume.Dtor();
    }
    // Confirms through ntfscat that our driver wrote both files properly. ASSERT, because
    // comparing ids means nothing if the bytes are already wrong.
    ASSERT_EQ(Cat("src.img", "/cz/cmp.bin"), a.substr(0, 1 << 20));
    ASSERT_EQ(Cat("src.img", "/cz/text.txt"), text);
    // Stored in fewer clusters than it reads.
    const std::string textInode = Out("ifind -n /cz/text.txt " + Quote(P("src.img")));
    const std::string textStat = Out("istat " + Quote(P("src.img")) + " " + textInode);
    EXPECT_NE(textStat.find("Compressed"), std::string::npos) << textStat;
    const std::string inode = Out("ifind -n /cz/cmp.bin " + Quote(P("src.img")));
    const std::string stat = Out("istat " + Quote(P("src.img")) + " " + inode);
    // If the mark were missing, the rest would just compare two plain files.
    ASSERT_NE(stat.find("Compressed"), std::string::npos) << stat;
    fixture::MemIndexFile result;
    {
        FileDevice src(P("src.img"), FileDevice::Options{512, true, false, false, 0});
        ASSERT_EQ(ite::ITE_FBDedupVolume(env.registry, &src, nullptr, nullptr, &result, nullptr, 0,
                                         0, nullptr),
                  api::kOk);
    }
    ite::UFileTree* tree = LoadTree(&result);
    const auto ids = IdsOf(Info(tree, "/cz/cmp.bin"));
    const auto aIds = IdsOf(Info(tree, "/A.bin"));
    ASSERT_EQ(ids.size(), 2u);
    // The comparison below reads two ids from A's list, so they have to be there.
    ASSERT_GE(aIds.size(), 2u);
    // 64 bytes are two ids of 32 bytes each, place included: the same data at the same offsets.
    EXPECT_EQ(std::memcmp(ids.data(), aIds.data(), 64), 0);
    EXPECT_TRUE(Same(IdsOf(Info(tree, "/cz/text.txt")), ExpectedIds(text)));
    // Its units are stored packed: fewer clusters than its bytes need.
    uint64_t stored = 0;
    // Adds up the clusters of the runs in each data extent record; the callback returns kOk so
    // that the walk goes on to the next run.
    for (ite::SRecordHeader* r = Info(tree, "/cz/text.txt")->firstAttr; r != nullptr; r = r->next)
        if (r->type == ite::FATR_DATA_EXT)
            ite::ForEachAllocatedRun(r, true, [&](uint32_t, uint32_t n) {
                stored += n;
                return api::kOk;
            });
    // Keeps the upper bound below from passing when no run was found at all.
    EXPECT_GT(stored, 0u);
    // The text has a little over 824288 bytes, about 202 clusters of 4096 when stored plain. Half
    // of that allows at most 100 clusters: 100 * 4096 is 409600, below 412144, while 101 would be
    // above it.
    EXPECT_LT(stored * 4096, text.size() / 2);
    tree->Destroy();
    // A's blocks, C's new half, the text's two; the compressed copy of A
    // adds none.
    EXPECT_EQ(server.BlockCount(), 8u);
}

}  // namespace
