// Deduplicated copies of volumes made by ntfs-3g's and dosfstools' tools,
// restored: every file's bytes by ntfscat, the volume judged by ntfsfix and
// ntfsresize, the dedup index gone, a FAT32 volume equal to its source byte
// for byte, the data of a compared tree left alone, the writer thread, a
// cancel, and cuts of the restore's writes followed by a rerun.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/api/message.h"
#include "core/time_manager.h"
#include "dedup_volumes.h"
#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/fake_dedup_server.h"
#include "enginetest/file_device.h"
#include "enginetest/std_threads.h"
#include "fixture_tree.h"
#include "ite/dedup.h"
#include "ite/dedup_restore.h"
#include "ite/index_file.h"
#include "ite/ufile_tree.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"

namespace {

using dedup_volumes::IdsOf;
using dedup_volumes::kBlock;
using dedup_volumes::Random;
using enginetest::FakeDedupServer;
using plat::testing::Quote;
using plat::testing::RunShell;
using testing_dev::FileDevice;
using testing_services::EngineServices;

// Answers a break once it has been asked `after` times.
class BreakSink final : public api::IMessage {
public:
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t&, const char*, ...) override { return 0; }
    uint64_t GetMax() override { return 0; }
    int32_t SetPos(const uint64_t&) override { return 0; }
    uint64_t GetPos() override { return 0; }
    int32_t StepIt(const uint64_t&) override { return 0; }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t, const char*, ...) override { return 0; }
    int32_t MessageBox(uint32_t, const char*, ...) override { return 6; }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    // Counts the poll before comparing, so the first `after` polls answer false and each later one
    // true. With `after` = 40 the 41st poll is the first to ask for a stop, and the answer stays
    // true from then on.
    bool IsBreak(bool) override { return ++polls > after; }
    void Destroy() override {}
    int polls = 0;
    int after = 0;
};

class DedupRestore : public dedup_volumes::VolumeTest {
public:
    // Reads the file out of the image with an independent NTFS reader, without mounting it. What
    // comes back is judged by that tool's view of the volume and not by the code under test.
    std::string Cat(const std::string& image, const std::string& path) {
        return Out("ntfscat " + Quote(P(image)) + " " + Quote(path));
    }
    // Hashing standard input keeps the image's name out of the output, so the strings for two
    // different images can be compared directly.
    std::string Sha(const std::string& image) { return Out("sha256sum < " + Quote(P(image))); }

    // A of 8 MiB, its copy B, C = half A and half new, a small file, an
    // all-zero file, one of 1.3 blocks; deduplicated into "dedup.img" and
    // `result` by the volume pass.
    void MakeDeduplicated() {
        // The image is a regular file and not a block device, which is why mkntfs needs -F; -Q
        // makes it a quick format.
        Sh("truncate -s 64M " + Quote(P("src.img")) + " && mkntfs -q -F -Q " + Quote(P("src.img")));
        files["/A.bin"] = Random(8 << 20, 1);
        files["/B.bin"] = files["/A.bin"];
        // The first half repeats A's first 4 MiB at the same offsets, so it cuts into the same
        // blocks and gives the same ids. Only the second half adds blocks to the base.
        files["/C.bin"] = files["/A.bin"].substr(0, 4 << 20) + Random(4 << 20, 2);
        files["/small.txt"] = Random(3000, 3);
        files["/zero.bin"] = std::string(1 << 20, '\0');
        // Ends inside its second block and off a sector boundary, so a stored block that is only
        // partly used is covered as well.
        files["/odd.bin"] = Random(kBlock + kBlock / 3 + 17, 4);
        for (const auto& [path, data] : files)
            Put("src.img", path, data);
        Sh("truncate -s 64M " + Quote(P("dedup.img")));
        FileDevice src(P("src.img"), FileDevice::Options{512, true, false, false, 0});
        FileDevice dst(P("dedup.img"), FileDevice::Options{512, false, false, false, 0});
        // The pass fills two outputs that the restore needs together: the stripped volume in
        // "dedup.img" and the tree with the block ids in `result`. A failed ASSERT returns from
        // this helper alone; the calling test carries on after it.
        ASSERT_EQ(ite::ITE_FBDedupVolume(env.registry, &src, nullptr, nullptr, &result, &dst, 0, 0,
                                         nullptr),
                  api::kOk);
        // At 16 blocks per 8 MiB: A stores 16, B none, C the 8 of its new half, and odd.bin 2. The
        // zero file and the small file put nothing into the base.
        ASSERT_EQ(server.BlockCount(), 24u + 2u);
        // The copy must really have lost A's data. If it still held it, a restore that merely
        // copied the volume would pass the later checks.
        ASSERT_NE(Cat("dedup.img", "/A.bin"), files["/A.bin"]);
    }
    // Can be called again and again in one test: it rewinds the index files and opens the copy
    // anew on each call. Flags and exclusions stay zero here, so tests that need them call the
    // restore function themselves.
    api::Result Restore(api::IDeviceRWBlock* target, api::IIndexFile* compare = nullptr) {
        // The dedup pass or an earlier restore leaves the index somewhere past its start, and
        // loading reads on from the current position.
        result.Rewind();
        if (compare != nullptr)
            compare->Rewind();
        FileDevice src(P("dedup.img"), FileDevice::Options{512, true, false, false, 0});
        return ite::ITE_FBDedupRestoreVolume(env.registry, &src, compare, &result, target, 0, 0,
                                             nullptr);
    }
    // Every file reads as it was, the volume is sound, the index is gone.
    void ExpectRestored(const std::string& image) {
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data;
        // the path is enough to find the file.
        for (const auto& [path, data] : files)
            EXPECT_TRUE(Cat(image, path) == data) << path;
        std::string out;
        // With -n ntfsfix reports without repairing, so the image under judgement stays as the
        // restore left it.
        EXPECT_EQ(RunShell("ntfsfix -n " + Quote(P(image)) + " 2>&1", &out), 0) << out;
        // With --info nothing is resized; the tool checks that the clusters the files use agree
        // with the volume's bitmap, which reading file contents would not reveal.
        EXPECT_EQ(RunShell("ntfsresize -f --info " + Quote(P(image)) + " 2>&1", &out), 0) << out;
        const std::string list = Out("ntfsls -a " + Quote(P(image)));
        EXPECT_EQ(list.find(ite::kDedupIndexName), std::string::npos) << list;
        // Guards the check above: an empty or failed listing would not contain the index name
        // either.
        EXPECT_NE(list.find("small.txt"), std::string::npos) << list;
    }

    // Written by the dedup pass and read by each restore. Whoever reads it must rewind it first.
    fixture::MemIndexFile result;
    // Path to expected contents. It serves both to fill the source volume and to check the result,
    // so a test that expects fewer files back erases the entry before comparing.
    std::map<std::string, std::string> files;
};

TEST_F(DedupRestore, EveryFileComesBackAndTheDedupIndexIsGone) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize", "ntfsls", "sha256sum");
    MakeDeduplicated();
    Sh("truncate -s 64M " + Quote(P("out.img")));
    const std::string before = Sha("dedup.img");
    // The server's counter also covers work done before this point, so the test compares the
    // difference and not the total.
    const uint64_t readBefore = server.read;
    {
        // The inner scope ends the device before the command-line tools open the same image.
        FileDevice out(P("out.img"), FileDevice::Options{512, false, false, false, 0});
        ASSERT_EQ(Restore(&out), api::kOk);
    }
    ExpectRestored("out.img");
    // The source is only read; the read-ahead keeps in step with the
    // restore: every id of A, B, C and odd.bin fetched once.
    EXPECT_EQ(Sha("dedup.img"), before);
    // That is 50 fetches although the base holds only 26 blocks: a block shared by several files
    // counts once for each file that uses it. The zero file and the small file need none.
    EXPECT_EQ(server.read - readBefore, 16u + 16u + 16u + 2u);
}

TEST_F(DedupRestore, ThreadsTheWriterGivesTheSameBytesAndACancelStopsIt) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize", "ntfsls", "sha256sum");
    MakeDeduplicated();
    testing_threads::StdThreadFactory threads;
    // The registry is given the address of a local object, so the entry has to be replaced before
    // `threads` goes out of scope. The last pass of the loop below does that by saving nullptr.
    env.registry->SaveInterface(api::kSvcThreadFactory,
                                static_cast<api::IThreadFactory*>(&threads));
    Sh("truncate -s 64M " + Quote(P("plain.img")) + " && truncate -s 64M " +
       Quote(P("worker.img")));
    {
        FileDevice out(P("worker.img"), FileDevice::Options{512, false, false, false, 0});
        ASSERT_EQ(Restore(&out), api::kOk);
    }
    // Without this the hash comparison below could be between two runs that both wrote without a
    // thread.
    EXPECT_GE(threads.threadsMade, 1);
    ExpectRestored("worker.img");
    env.registry->SaveInterface(api::kSvcThreadFactory, nullptr);
    {
        FileDevice out(P("plain.img"), FileDevice::Options{512, false, false, false, 0});
        ASSERT_EQ(Restore(&out), api::kOk);
    }
    // Both images began as zeros, so equal hashes cover metadata and untouched space as well as
    // file data.
    EXPECT_EQ(Sha("plain.img"), Sha("worker.img"));

    // A cancel during the restore, with and without the writer.
    for (bool withWorker : {true, false}) {
        SCOPED_TRACE(withWorker ? "writer" : "no writer");
        env.registry->SaveInterface(
            api::kSvcThreadFactory,
            withWorker ? static_cast<api::IThreadFactory*>(&threads) : nullptr);
        // Made anew in each pass, so the count of polls starts from zero both with and without the
        // writer.
        BreakSink sink;
        // Lets the restore get under way before the stop comes, so the cancel meets work in
        // progress and not just the first poll.
        sink.after = 40;
        env.registry->SaveInterface(api::kSvcMessage, static_cast<api::IMessage*>(&sink));
        // Cutting the file to nothing first drops what the previous pass wrote; growing it again
        // gives zeros.
        Sh("truncate -s 0 " + Quote(P("cancel.img")) + " && truncate -s 64M " +
           Quote(P("cancel.img")));
        FileDevice out(P("cancel.img"), FileDevice::Options{512, false, false, false, 0});
        EXPECT_EQ(Restore(&out), api::kErrCancelled);
        // The sink dies with this pass of the loop, so its address must leave the registry first.
        env.registry->SaveInterface(api::kSvcMessage, nullptr);
    }
}

TEST_F(DedupRestore, OnlyFilesThatDifferFromTheComparedTreeAreWritten) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix");
    MakeDeduplicated();
    // The compared tree: the same volume, C changed since.
    fixture::MemIndexFile compare;
    {
        result.Rewind();
        ite::UFileTree* tree = ite::ITE_GetFileTree(env.mm, env.registry);
        ASSERT_EQ(tree->LoadIndexFile(&result, 2), api::kOk);
        ite::NameNode* node = nullptr;
        ASSERT_EQ(tree->FindFile(1, "/C.bin", false, &node), api::kOk);
        // Moves only the time stamp, by 600,000,000 units. Size and block ids stay equal, so C
        // counts as changed by its time alone.
        node->info->modTime += 10000000 * 60;
        ASSERT_EQ(tree->SaveIndexFile(&compare, 2), api::kOk);
        // The change now lives in `compare`; `node` must not be used past this point.
        tree->Destroy();
    }
    Sh("truncate -s 64M " + Quote(P("out.img")));
    const uint64_t readBefore = server.read;
    {
        FileDevice out(P("out.img"), FileDevice::Options{512, false, false, false, 0});
        ASSERT_EQ(Restore(&out, &compare), api::kOk);
    }
    EXPECT_EQ(Cat("out.img", "/C.bin"), files["/C.bin"]);
    // A matches the compared tree, so its clusters are not filled and it reads wrong here. That is
    // the expected outcome for a file left alone.
    EXPECT_NE(Cat("out.img", "/A.bin"), files["/A.bin"]);
    // The small file has no blocks in the base. Its contents travel with the volume copy and are
    // right without a fetch.
    EXPECT_EQ(Cat("out.img", "/small.txt"), files["/small.txt"]);
    // Just the 16 blocks of C's 8 MiB; A, B and odd.bin cause no fetch at all.
    EXPECT_EQ(server.read - readBefore, 16u);
    std::string out;
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(P("out.img")) + " 2>&1", &out), 0) << out;
}

TEST_F(DedupRestore, RefusalsWriteNothingAndAMissingBlockFailsTheRestore) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "sha256sum");
    MakeDeduplicated();
    Sh("truncate -s 64M " + Quote(P("out.img")));
    const std::string empty = Sha("out.img");
    FileDevice src(P("dedup.img"), FileDevice::Options{512, true, false, false, 0});
    {
        FileDevice out(P("out.img"), FileDevice::Options{512, false, false, false, 0});
        // Each of these three calls leaves out one required argument: first the registry, then the
        // index, then the source.
        EXPECT_EQ(
            ite::ITE_FBDedupRestoreVolume(nullptr, &src, nullptr, &result, &out, 0, 0, nullptr),
            api::kErrInvalid);
        EXPECT_EQ(ite::ITE_FBDedupRestoreVolume(env.registry, &src, nullptr, nullptr, &out, 0, 0,
                                                nullptr),
                  api::kErrInvalid);
        EXPECT_EQ(ite::ITE_FBDedupRestoreVolume(env.registry, nullptr, nullptr, &result, &out, 0, 0,
                                                nullptr),
                  api::kErrInvalid);
        env.registry->SaveInterface(api::kSvcDedupServer, nullptr);
        EXPECT_EQ(Restore(&out), api::kErrInvalid);
        // The service has to be back before the second half of the test, which would otherwise end
        // with kErrInvalid and never reach the missing block.
        env.registry->SaveInterface(api::kSvcDedupServer,
                                    static_cast<api::IFileBlockDedupServer*>(&server));
    }
    EXPECT_EQ(Sha("out.img"), empty);
    // A block the base has lost: the service's code, not success.
    result.Rewind();
    // Loaded only to find the ids of C; the restore further down loads its own tree from `result`.
    ite::UFileTree* tree = ite::ITE_GetFileTree(env.mm, env.registry);
    ASSERT_EQ(tree->LoadIndexFile(&result, 2), api::kOk);
    ite::NameNode* node = nullptr;
    ASSERT_EQ(tree->FindFile(1, "/C.bin", false, &node), api::kOk);
    for (ite::SRecordHeader* r = node->info->firstAttr; r != nullptr; r = r->next) {
        if (r->type == ite::FATR_BLOCKID) {
            api::BlockID id;
            // Ids of 32 bytes start 20 bytes into the record, so this takes the sixteenth, C's
            // last block. It lies in the half that C shares with no other file, so A and B stay
            // whole in the base. The offset is valid only while the record holds at least 16 ids,
            // which 8 MiB gives.
            std::memcpy(&id, reinterpret_cast<uint8_t*>(r) + 20 + 32 * 15, 32);
            server.Forget(id);
        }
    }
    tree->Destroy();
    FileDevice out(P("out.img"), FileDevice::Options{512, false, false, false, 0});
    EXPECT_EQ(Restore(&out), FakeDedupServer::kNotInBase);
}

// Each cut of the restore's writes fails it; a rerun into the cut target
// gives every file back.
TEST_F(DedupRestore, ACutRestoreFailsAndARerunGivesEveryFile) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize", "ntfsls");
    MakeDeduplicated();
    FileDevice src(P("dedup.img"), FileDevice::Options{512, true, false, false, 0});
    // The device is opened just for its size; each image in the loop has to be as large as the
    // source volume.
    const size_t size = size_t(src.GetNumberOfBytes());
    int cuts = 0;
    int reruns = 0;
    // Cuts after each of the first 40 write counts, then at 40, 49, 58 and so on up to 202, and
    // from there in steps of 61. The loop has no end condition of its own: it leaves at the first
    // run that is not cut.
    for (int64_t k = 0;; k += k < 40 ? 1 : k < 200 ? 9 : 61) {
        SCOPED_TRACE("cut after " + std::to_string(k));
        std::vector<uint8_t> image(size, 0);
        testing_dev::CutDevice cut(&image);
        cut.allowed = k;
        const api::Result r = Restore(&cut);
        // No write was refused, so the restore needed no more than k of them. This run must
        // succeed, and larger values of k would add nothing.
        if (cut.refused == 0) {
            ASSERT_EQ(r, api::kOk);
            break;
        }
        ++cuts;
        // The code may differ with the place of the cut; what matters is that a refused write is
        // never reported as success.
        EXPECT_NE(r, api::kOk);
        // Keeps the loop from running on forever should writes be refused however many are
        // allowed.
        ASSERT_LT(k, 100000);
        // Rerun over what the cut left, on every few cuts.
        if (k % 5 == 0) {
            // Works on the same bytes the cut run left, half-written metadata included, and sets
            // no limit on writes.
            testing_dev::CutDevice again(&image);
            ASSERT_EQ(Restore(&again), api::kOk);
            ASSERT_TRUE(
                plat::testing::WriteFile(P("rerun.img"), std::string(image.begin(), image.end())));
            for (const auto& [path, data] : files)
                ASSERT_TRUE(Cat("rerun.img", path) == data) << path;
            ++reruns;
        }
    }
    EXPECT_GT(cuts, 10);
    // The stricter of the two bounds. Reruns come at k = 0, 5, 10 and 15, so a fourth one needs at
    // least 16 cuts.
    EXPECT_GT(reruns, 3);
}

// FAT32: deduplicated without an index inside, restored into a zeroed
// image, equal to the source byte for byte.
TEST_F(DedupRestore, AFat32VolumeRestoredEqualsItsSource) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "fsck.fat", "sha256sum");
    Sh("truncate -s 64M " + Quote(P("fat.img")) + " && mkfs.fat -F 32 " + Quote(P("fat.img")));
    const std::string a = Random(3 << 20, 7);
    ASSERT_TRUE(plat::testing::WriteFile(P("a"), a));
    // Shares its first 1 MiB with "a" and then goes its own way, ending at 1826353 bytes, off any
    // sector boundary.
    ASSERT_TRUE(plat::testing::WriteFile(P("b"), a.substr(0, 1 << 20) + Random(777777, 8)));
    ASSERT_TRUE(plat::testing::WriteFile(P("s"), Random(1000, 9)));
    Sh("mcopy -i " + Quote(P("fat.img")) + " " + Quote(P("a")) + " " + Quote(P("b")) + " " +
       Quote(P("s")) + " ::/");
    Sh("truncate -s 64M " + Quote(P("dedup.img")) + " && truncate -s 64M " + Quote(P("out.img")));
    {
        FileDevice src(P("fat.img"), FileDevice::Options{512, true, false, false, 0});
        FileDevice dst(P("dedup.img"), FileDevice::Options{512, false, false, false, 0});
        ASSERT_EQ(ite::ITE_FBDedupVolume(env.registry, &src, nullptr, nullptr, &result, &dst,
                                         ite::kDedupNoTargetIndex, 0, nullptr),
                  api::kOk);
    }
    // Shows that data really left the copy; otherwise the equality below could come from a plain
    // copy.
    EXPECT_NE(Sha("dedup.img"), Sha("fat.img"));
    {
        FileDevice out(P("out.img"), FileDevice::Options{512, false, false, false, 0});
        ASSERT_EQ(Restore(&out), api::kOk);
    }
    // Source and target both began as zero-filled files, so the comparison takes in free space
    // too.
    EXPECT_EQ(Sha("out.img"), Sha("fat.img"));
    std::string out;
    EXPECT_EQ(RunShell("fsck.fat -n " + Quote(P("out.img")) + " 2>&1", &out), 0) << out;
}

// A volume whose files are NTFS-compressed: the restore compresses each
// unit again into the clusters it had; the file device reads the files
// from the copy and the service.
TEST_F(DedupRestore, CompressedFilesAreCompressedAgainIntoTheirClusters) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsinfo");
    Sh("truncate -s 64M " + Quote(P("src.img")) + " && mkntfs -q -F -Q -C " + Quote(P("src.img")));
    std::string text;
    // Numbers repeat every 1000 lines, which compresses well. The loop may overshoot by part of a
    // line, and the resize below trims the text to exactly 3 MiB.
    for (int i = 0; text.size() < (3u << 20); ++i)
        text += "line " + std::to_string(i % 1000) + " of a compressible file\n";
    text.resize(3u << 20);
    // Half random, half text, so one file has both units that do not shrink and units that do.
    files["/X.bin"] = Random(1 << 20, 1) + text.substr(0, 1 << 20);
    // The four extra bytes make the file end just inside a new compression unit.
    files["/T.txt"] = text + "tail";
    files["/small.txt"] = text.substr(0, 2000);
    for (const auto& [path, data] : files)
        Put("src.img", path, data);
    // Confirms that the copying tool did store the file compressed; without that the test would
    // only repeat the plain case.
    ASSERT_NE(Out("ntfsinfo -F /T.txt " + Quote(P("src.img"))).find("COMPRESSED"),
              std::string::npos);
    Sh("truncate -s 64M " + Quote(P("dedup.img")) + " && truncate -s 64M " + Quote(P("out.img")));
    {
        FileDevice src(P("src.img"), FileDevice::Options{512, true, false, false, 0});
        FileDevice dst(P("dedup.img"), FileDevice::Options{512, false, false, false, 0});
        ASSERT_EQ(ite::ITE_FBDedupVolume(env.registry, &src, nullptr, nullptr, &result, &dst, 0, 0,
                                         nullptr),
                  api::kOk);
    }
    ASSERT_NE(Cat("dedup.img", "/T.txt"), files["/T.txt"]);
    {
        FileDevice out(P("out.img"), FileDevice::Options{512, false, false, false, 0});
        ASSERT_EQ(Restore(&out), api::kOk);
    }
    for (const auto& [path, data] : files)
        EXPECT_TRUE(Cat("out.img", path) == data) << path;
    std::string out;
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(P("out.img")) + " 2>&1", &out), 0) << out;
    // The same files through the device over the index and the copy.
    FileDevice copy(P("dedup.img"), FileDevice::Options{512, true, false, false, 0});
    for (const auto& [path, data] : files) {
        SCOPED_TRACE(path);
        result.Rewind();
        api::IDeviceRWBlock* dev = nullptr;
        ASSERT_EQ(ite::ITE_GetFileRWBlock(env.registry, &result, &copy, 1, path.c_str(), &dev),
                  api::kOk);
        // The call hands back the general device interface; the cast to the concrete type gives
        // access to ReadBlocks.
        auto* file = static_cast<ite::ITEFileRWBlock*>(dev);
        // Sized to the exact byte length, which for T.txt is 3145732 and no multiple of a sector,
        // so the read must also handle the tail.
        std::string got(data.size(), '\0');
        EXPECT_EQ(file->ReadBlocks(0, got.data(), got.size()), api::kOk);
        EXPECT_TRUE(got == data);
        dev->Destroy();
    }
}

// Selected files built in a mounted volume: the deduplicated data reaches
// them through the file-system library.
TEST_F(DedupRestore, FilesRebuiltInAMountedVolumeReadAsTheyWere) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix");
    MakeDeduplicated();
    // Unlike the volume restore, which fills a blank image, this path creates files through a file
    // system, so the target must be formatted beforehand.
    Sh("truncate -s 64M " + Quote(P("files.img")) + " && mkntfs -q -F -Q " + Quote(P("files.img")));
    {
        FileDevice copy(P("dedup.img"), FileDevice::Options{512, true, false, false, 0});
        FileDevice target(P("files.img"), FileDevice::Options{512, false, false, false, 0});
        // Declared after the devices it works on, so they outlive it. The order inside the block
        // is mount, restore, flush, then tear down.
        VOZD::CVOZD volume(env.mm, env.registry);
        api::IDeviceRWBlock* devices[1] = {&target};
        uint64_t type = 0, status = 0;
        ASSERT_EQ(volume.Init(devices, 1, ite::kFsNtfs, &type, 0, &status), api::kOk);
        result.Rewind();
        EXPECT_EQ(
            ite::ITE_FBDedupRestoreFiles(env.registry, &copy, &result, volume.GetFileSystem(), 0, 1,
                                         nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            api::kOk);
        // Has to come before the image is read from outside, since changes may still sit in the
        // volume's memory.
        EXPECT_EQ(volume.FlushAll(), api::kOk);
        volume.Dtor();
    }
    for (const auto& [path, data] : files)
        EXPECT_TRUE(Cat("files.img", path) == data) << path;
    std::string out;
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(P("files.img")) + " 2>&1", &out), 0) << out;
    // The sync mode into a volume holding an older small file.
    Sh("truncate -s 64M " + Quote(P("sync.img")) + " && mkntfs -q -F -Q " + Quote(P("sync.img")));
    // 19 bytes that the 3000-byte file of the same name has to replace completely; the loop over
    // `files` below checks that.
    Put("sync.img", "/small.txt", "an older small file");
    {
        FileDevice copy(P("dedup.img"), FileDevice::Options{512, true, false, false, 0});
        FileDevice target(P("sync.img"), FileDevice::Options{512, false, false, false, 0});
        VOZD::CVOZD volume(env.mm, env.registry);
        api::IDeviceRWBlock* devices[1] = {&target};
        uint64_t type = 0, status = 0;
        ASSERT_EQ(volume.Init(devices, 1, ite::kFsNtfs, &type, 0, &status), api::kOk);
        result.Rewind();
        EXPECT_EQ(
            ite::ITE_FBDedupRestoreFiles(env.registry, &copy, &result, volume.GetFileSystem(),
                                         0x300, 1, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
            api::kOk);
        EXPECT_EQ(volume.FlushAll(), api::kOk);
        volume.Dtor();
    }
    for (const auto& [path, data] : files)
        EXPECT_TRUE(Cat("sync.img", path) == data) << path;
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(P("sync.img")) + " 2>&1", &out), 0) << out;
    // Bad arguments.
    EXPECT_EQ(ite::ITE_FBDedupRestoreFiles(env.registry, nullptr, &result, nullptr, 0, 1, nullptr,
                                           nullptr, nullptr, nullptr, 0, nullptr),
              api::kErrInvalid);
}

// A target larger than the source with the fit flag: the copy grows the
// volume, the target is scanned and takes the block ids over.
TEST_F(DedupRestore, AVolumeGrownToItsTargetIsScannedAndTakesTheIdsOver) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize", "ntfsls");
    MakeDeduplicated();
    Sh("truncate -s 96M " + Quote(P("out.img")));
    {
        result.Rewind();
        FileDevice src(P("dedup.img"), FileDevice::Options{512, true, false, false, 0});
        FileDevice out(P("out.img"), FileDevice::Options{512, false, false, false, 0});
        // Called directly because the Restore helper always passes zero flags.
        ASSERT_EQ(ite::ITE_FBDedupRestoreVolume(env.registry, &src, nullptr, &result, &out,
                                                ite::kRestoreFit, 0, nullptr),
                  api::kOk);
    }
    EXPECT_FALSE(env.Logged("Use prev tree"));
    ExpectRestored("out.img");
    const std::string info = Out("ntfsresize -f --info " + Quote(P("out.img")) + " 2>&1");
    // 96 MiB is 100663296 bytes, while a volume left at 64 MiB would show 67108864. Matching only
    // the first digits allows for the few sectors by which the volume is smaller than its device.
    EXPECT_NE(info.find("Current volume size: 1006"), std::string::npos) << info;
}

// An exclusion list: the target is scanned without the excluded files and
// the others restored.
TEST_F(DedupRestore, ExcludedFilesAreLeftOutOfTheRestoredVolume) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsls");
    MakeDeduplicated();
    Sh("truncate -s 64M " + Quote(P("out.img")));
    // The written zero ends the one path and the literal's own terminator follows it, so the list
    // closes with an empty entry.
    static const char kExcludes[] = "/B.bin\0";
    {
        result.Rewind();
        FileDevice src(P("dedup.img"), FileDevice::Options{512, true, false, false, 0});
        FileDevice out(P("out.img"), FileDevice::Options{512, false, false, false, 0});
        ASSERT_EQ(ite::ITE_FBDedupRestoreVolume(env.registry, &src, nullptr, &result, &out, 0, 1,
                                                kExcludes),
                  api::kOk);
    }
    const std::string list = Out("ntfsls -a " + Quote(P("out.img")));
    EXPECT_EQ(list.find("B.bin"), std::string::npos) << list;
    EXPECT_EQ(list.find(ite::kDedupIndexName), std::string::npos) << list;
    // B is no longer expected. A has the very same blocks and stays in the map, so the loop also
    // shows that leaving B out takes nothing from a file sharing its ids.
    files.erase("/B.bin");
    for (const auto& [path, data] : files)
        EXPECT_TRUE(Cat("out.img", path) == data) << path;
    std::string out;
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(P("out.img")) + " 2>&1", &out), 0) << out;
}

}  // namespace
