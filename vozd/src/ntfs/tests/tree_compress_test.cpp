// Compression and sparse state of whole directory trees, judged by
// ntfs-3g's and sleuthkit's tools, with power cuts in the middle.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

namespace {

using ntfs_test::MountedVolume;
using ntfs_test::ScriptedMessage;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using Model = std::map<std::string, std::string>;  // path below the root -> content

// `count` files over folders two levels deep: empty, zero-filled, text and
// random contents of sizes from resident to several frames.
Model MakeHostTree(const std::string& root, int count, int perFolder) {
    Model model;
    // The seed is the file count, so a given count yields the same sizes and random bytes on each
    // run, and a failure can be repeated.
    std::mt19937 rng{uint32_t(count)};
    for (int n = 0; n < count; ++n) {
        // Files fill folders in order, and odd folders put theirs one level deeper. With 50 files
        // per folder, file 75 gives d = 1 and lands in d1/sub1, while file 100 gives d = 2 and
        // lands directly in d2.
        const int d = n / perFolder;
        std::string folder = "d" + std::to_string(d);
        if (d % 2 == 1)
            folder += "/sub" + std::to_string(d % 3);
        // Size goes by n % 4 and content by n % 3, so each pairing comes up once in every 12
        // files. File 6 has base 70000 and zeros, file 9 has base 1000 and zeros. The added 0 to
        // 4999 bytes vary how full the last cluster is, and base 0 stays exactly empty.
        static const size_t kBase[] = {0, 1000, 70000, 200000};
        const size_t size = kBase[n % 4] + (n % 4 == 0 ? 0 : rng() % 5000);
        std::string data;
        if (n % 3 == 0) {
            data.assign(size, '\0');
        } else if (n % 3 == 1) {
            const std::string line = "text line " + std::to_string(n) + " ";
            // The loop may overshoot by part of a line, and the resize cuts the text to the exact
            // size. A size of 0 never enters the loop.
            while (data.size() < size)
                data += line;
            data.resize(size);
        } else {
            data.resize(size);
            for (char& c : data)
                c = char(rng());
        }
        const std::string path = folder + "/f" + std::to_string(n) + ".bin";
        model[path] = data;
        EXPECT_EQ(0, RunShell("mkdir -p " + Quote(root + "/" + folder)));
        EXPECT_TRUE(plat::testing::WriteFile(root + "/" + path, data));
    }
    return model;
}

std::string Info(const std::string& image, const std::string& path) {
    std::string out;
    // A failing ntfsinfo is recorded against the path but does not stop the caller, which then
    // parses whatever text came back.
    EXPECT_EQ(
        0, RunShellStdout("ntfsinfo -F " + Quote("/" + path) + " " + Quote(image) + " 2>/dev/null",
                          &out))
        << path;
    return out;
}

// The file attributes of $STANDARD_INFORMATION and the flags of the
// unnamed $DATA, as ntfsinfo prints them.
struct Flags {
    // Holds the whole "File attributes:" line, so callers search it for words such as COMPRESSED.
    // It stays empty if ntfsinfo printed no such line.
    std::string attributes;
    uint32_t dataFlags = 0;
    // Tells a $DATA whose flags are 0 from one that was not found, since dataFlags is 0 in both
    // cases.
    bool hasData = false;
};

Flags FlagsOf(const std::string& image, const std::string& path) {
    Flags f;
    const std::string out = Info(image, path);
    size_t at = out.find("File attributes:");
    if (at != std::string::npos)
        f.attributes = out.substr(at, out.find('\n', at) - at);
    at = out.find("Dumping attribute $DATA (0x80)");
    if (at != std::string::npos) {
        // The search starts at the $DATA heading because other attributes print an "Attribute
        // flags:" line too, and an earlier one would otherwise be taken.
        const size_t flags = out.find("Attribute flags:", at);
        if (flags != std::string::npos) {
            f.hasData = true;
            // stoul with base 16 accepts the 0x prefix and stops at the first character that is no
            // hex digit, so the rest of the dump after the number does no harm.
            f.dataFlags = uint32_t(std::stoul(out.substr(out.find("0x", flags)), nullptr, 16));
        }
    }
    return f;
}

// ntfsfix and sleuthkit find the volume sound, sleuthkit lists exactly the
// model's files, and ntfscat reads each back as the model has it.
void ExpectTreeIntact(const std::string& image, const Model& model) {
    std::string out;
    // With -n ntfsfix reports what it would do without writing, so the check leaves the image as
    // the driver made it.
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
    EXPECT_EQ(0, RunShellStdout("fls -r -p " + Quote(image), &out));
    std::set<std::string> listed;
    for (size_t pos = 0; pos < out.size();) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(pos, end - pos);
        const size_t tab = line.find('\t');
        // Regular files start with "r/r". The paths have no leading slash, so a '$' right after
        // the tab marks a system file or something below a system directory such as $Extend.
        if (line.rfind("r/r", 0) == 0 && tab != std::string::npos && line[tab + 1] != '$')
            listed.insert(line.substr(tab + 1));
        pos = end + 1;
    }
    std::set<std::string> want;
    for (const auto& [path, data] : model)
        want.insert(path);
    // Comparing whole sets catches an extra file as well as a lost one.
    EXPECT_EQ(listed, want);
    for (const auto& [path, data] : model) {
        std::string got;
        EXPECT_EQ(
            0, RunShellStdout("ntfscat " + Quote(image) + " " + Quote("/" + path) + " 2>/dev/null",
                              &got))
            << path;
        // The contents run to about 200 KB, so a plain comparison is used and the message gives
        // the two sizes instead of dumping both strings.
        EXPECT_TRUE(got == data) << path << ": " << got.size() << " bytes, want " << data.size();
    }
}

class TreeTest : public ::testing::Test {
protected:
    void Build(int count, int perFolder, uint64_t bytes) {
        ORV_REQUIRE_TOOL("mkntfs", "ntfsinfo", "ntfscat", "ntfsfix", "fls");
        m_image = m_dir / "v.img";
        ntfs_test::ImageSpec spec;
        spec.bytes = bytes;
        ASSERT_TRUE(ntfs_test::MakeNtfsImage(m_image, spec));
        m_model = MakeHostTree(m_dir / "host", count, perFolder);
        std::string out;
        // The image is filled by the vozdfs tool rather than by ntfs-3g, which decides how the
        // files start out on disk: the sparse test has to rewrite its zero files for that reason.
        ASSERT_EQ(0, RunShell(std::string(VOZDFS_PATH) + " put " + Quote(m_image) + " " +
                                  Quote(m_dir / "host") + " /",
                              &out))
            << out;
        for (int d = 0; d * perFolder < count; ++d)
            m_folders.insert("d" + std::to_string(d));
    }

    // Runs `step` on the root of a mounted volume and flushes it; the
    // step's answer.
    template <class Step>
    api::Result OnRoot(const std::string& image, Step step) {
        // The mount lives for this call alone. The volume is gone again before the caller runs
        // outside tools on the image.
        MountedVolume mv(m_env, image);
        EXPECT_EQ(mv.result, api::kOk);
        if (mv.result != api::kOk)
            return mv.result;
        auto* root = static_cast<VOZD::CDirNtfs*>(mv.vol->GetRoot());
        const api::Result r = step(root, mv);
        // The flush runs even when the step failed, so changes made before an error or a cancel
        // are put to the image and get checked too. The step's own error wins over the flush
        // result, which is how a test gets to see kErrCancelled.
        const api::Result f = mv.vol->Flush(false);
        return r != api::kOk ? r : f;
    }

    // Holds the image, the host tree it was filled from and the copies that the power cut test
    // makes.
    plat::testing::TempDir m_dir;
    std::string m_image;
    Model m_model;
    std::set<std::string> m_folders;
    testing_services::EngineServices m_env;
};

#ifdef VOZDFS_PATH

TEST_F(TreeTest, CompressThenUncompressAThousandFiles) {
    Build(1000, 50, 256ull << 20);
    ExpectTreeIntact(m_image, m_model);
    // Both passes work on the same image, so the second one starts from the compressed tree the
    // first one left and has to undo it.
    for (uint32_t compression : {1u, 0u}) {
        SCOPED_TRACE(compression);
        ScriptedMessage sink;
        ASSERT_EQ(OnRoot(m_image,
                         [&](VOZD::CDirNtfs* root, MountedVolume&) {
                             return root->SetCompressState(compression, 0x1, &sink, nullptr, true);
                         }),
                  api::kOk);
        EXPECT_TRUE(sink.Said("Preparing..."));
        // Every file and folder below the root, none of the system files.
        std::set<std::string> dirs;
        // Each slash ends one folder prefix: d1/sub1/f75.bin adds d1 and d1/sub1. The set drops
        // the repeats from files that share a folder.
        for (const auto& [path, data] : m_model)
            for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
                dirs.insert(path.substr(0, at));
        const uint64_t folders = dirs.size();
        // 1000 files at 50 each make 20 top folders, and the 10 odd ones have one subfolder each.
        EXPECT_EQ(folders, 30u);
        EXPECT_EQ(sink.GetMax(), 1000 + folders);
        // The position has to end at the announced maximum of 1030, so an entry that was counted
        // but not processed, or processed twice, shows up here.
        EXPECT_EQ(sink.GetPos(), 1000 + folders);
        ExpectTreeIntact(m_image, m_model);
        for (const auto& [path, data] : m_model) {
            const Flags f = FlagsOf(m_image, path);
            EXPECT_EQ(f.attributes.find("COMPRESSED") != std::string::npos, compression == 1)
                << path << " " << f.attributes;
            // Empty files need a $DATA as well. Without this check a missing one would leave
            // dataFlags at 0 and pass the uncompress round unnoticed.
            ASSERT_TRUE(f.hasData) << path;
            // The low byte of the attribute flags is the compression type. The sparse bit lies
            // above it and may be set on files of zeros, so it is masked off.
            EXPECT_EQ(f.dataFlags & 0x00FF, compression) << path;
        }
        // One folder with files directly in it, one that holds just a subfolder, and one on the
        // second level.
        for (const char* folder : {"d0", "d1", "d1/sub1"})
            EXPECT_EQ(FlagsOf(m_image, folder).attributes.find("COMPRESSED") != std::string::npos,
                      compression == 1)
                << folder;
        for (const char* system : {"$MFT", "$Extend", "$LogFile"})
            EXPECT_EQ(FlagsOf(m_image, system).attributes.find("COMPRESSED"), std::string::npos);
    }
}

TEST_F(TreeTest, SparseTreeGivesBackTheZeroClusters) {
    Build(120, 30, 64ull << 20);
    uint64_t zeroClusters = 0;
    // A started cluster counts as a whole one: 70000 zero bytes take 18 clusters of 4096. The size
    // test also drops empty files, for which find_first_not_of reports npos just as it does for
    // zeros.
    for (const auto& [path, data] : m_model)
        if (data.size() > 1000 && data.find_first_not_of('\0') == std::string::npos)
            zeroClusters += (data.size() + 4095) / 4096;
    // With no zero clusters the later comparison would hold as 0 == 0 and prove nothing.
    ASSERT_GT(zeroClusters, 0u);
    // vozdfs put leaves blocks of zeros as holes: ntfs-3g writes them out as
    // Windows would, each cluster of zeros stored.
    ORV_REQUIRE_TOOL("ntfscp");
    for (const auto& [path, data] : m_model)
        if (data.size() > 1000 && data.find_first_not_of('\0') == std::string::npos) {
            ASSERT_EQ(0, RunShell("ntfscp -f " + Quote(m_image) + " " +
                                  Quote(m_dir / "host" + "/" + path) + " " + Quote("/" + path)))
                << path;
        }
    uint32_t released = 0;
    ScriptedMessage sink;
    ASSERT_EQ(OnRoot(m_image,
                     [&](VOZD::CDirNtfs* root, MountedVolume&) {
                         return root->SetSparse(0x1, &sink, nullptr, true, &released);
                     }),
              api::kOk);
    // The exact count works both ways: a zero cluster that was kept and a cluster of text or
    // random data that was given up would each change it.
    EXPECT_EQ(released, zeroClusters);
    EXPECT_TRUE(sink.Said("Preparing ..."));
    EXPECT_TRUE(sink.Said("clusters of file \""));
    // SetSparse counts the 120 files alone, whereas SetCompressState has the folders in its
    // maximum as well.
    EXPECT_EQ(sink.GetMax(), 120u);
    ExpectTreeIntact(m_image, m_model);
    // The attribute is expected on files without a single zero cluster too, the empty ones
    // included.
    for (const auto& [path, data] : m_model)
        EXPECT_NE(FlagsOf(m_image, path).attributes.find("SPARSE"), std::string::npos) << path;
    // A second run has nothing left to give.
    released = 0;
    // This run passes no message sink, so the call has to work without one.
    ASSERT_EQ(OnRoot(m_image,
                     [&](VOZD::CDirNtfs* root, MountedVolume&) {
                         return root->SetSparse(0x1, nullptr, nullptr, true, &released);
                     }),
              api::kOk);
    EXPECT_EQ(released, 0u);
}

TEST_F(TreeTest, RefusalsWriteNothing) {
    Build(40, 10, 64ull << 20);
    // The hash covers the whole image, so even a changed timestamp or a journal write during
    // mount, refusal or flush would be noticed.
    const std::string before = plat::testing::Sha256Of(m_image);
    struct Case {
        const char* name;
        api::Result want;
        const char* said;  // also said first, or null
        // A plain function pointer accepts only lambdas that capture nothing, which is why the
        // sink and the counter are handed over as arguments.
        api::Result (*run)(VOZD::CDirNtfs*, ScriptedMessage*, uint32_t*);
    };
    const Case cases[] = {
        {"compression 2 after the counting pass", api::kErrNotSupported, "Preparing...",
         [](VOZD::CDirNtfs* d, ScriptedMessage* s, uint32_t*) {
             return d->SetCompressState(2, 0x1, s, nullptr, true);
         }},
        {"sparse without the tree option", api::kOk, nullptr,
         [](VOZD::CDirNtfs* d, ScriptedMessage* s, uint32_t* n) {
             return d->SetSparse(0, s, nullptr, true, n);
         }},
        {"a cancel word already set", api::kErrCancelled, nullptr,
         [](VOZD::CDirNtfs* d, ScriptedMessage* s, uint32_t*) {
             // The word is nonzero before the call starts, so the cancel is seen before
             // "Preparing..." matters; no message is required in this case.
             const uint32_t cancel = 1;
             return d->SetCompressState(1, 0x1, s, &cancel, true);
         }},
        {"cancelled while counting", api::kErrCancelled, "Preparing...",
         [](VOZD::CDirNtfs* d, ScriptedMessage* s, uint32_t*) {
             // The tree has 40 files and 6 folders, so a break this early falls into the counting
             // pass, when nothing has been changed yet.
             s->breakAfter = 3;
             return d->SetCompressState(1, 0x1, s, nullptr, true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedMessage sink;
        uint32_t count = 0;
        EXPECT_EQ(OnRoot(m_image, [&](VOZD::CDirNtfs* root,
                                      MountedVolume&) { return c.run(root, &sink, &count); }),
                  c.want);
        if (c.said != nullptr) {
            EXPECT_TRUE(sink.Said(c.said));
        }
        // Checked after each case and not once at the end, so the trace names the case that wrote.
        EXPECT_EQ(plat::testing::Sha256Of(m_image), before);
    }
    // Protected directories refuse; the counting walk sees what the tree
    // holds.
    OnRoot(m_image, [&](VOZD::CDirNtfs* root, MountedVolume&) {
        VOZD::CDirNtfs* extend = nullptr;
        // Record 11 is $Extend, a system directory that can be opened although changes to it are
        // refused.
        EXPECT_EQ(root->OpenDirByRec(11, nullptr, true, &extend), api::kOk);
        if (extend != nullptr) {
            EXPECT_EQ(extend->SetCompressState(1, 0x1, nullptr, nullptr, true), api::kErrWrite);
            EXPECT_EQ(extend->ModifyFlags(1, 0), api::kErrWrite);
            uint32_t n = 0;
            EXPECT_EQ(extend->SetSparse(0x1, nullptr, nullptr, true, &n), api::kErrWrite);
            extend->Flush(true);
        }
        VOZD::CDirNtfs::CALCULATE_ITEMS items{nullptr, 0, 0, 0, 0};
        EXPECT_EQ(root->EnumerateItems(VOZD::CDirNtfs::OnCalculateItems, 0, &items), api::kOk);
        // The walk includes the system files and counts them in the totals as well as in the
        // protected counters, so the difference is what Build put there.
        EXPECT_EQ(items.files - items.protectedFiles, 40u);
        // The folders d0 to d3, plus d1/sub1 and d3/sub0.
        EXPECT_EQ(items.directories - items.protectedDirectories, 4u + 2u);
        EXPECT_GT(items.protectedFiles, 0u);
        return api::kOk;
    });
    EXPECT_EQ(plat::testing::Sha256Of(m_image), before);
}

TEST_F(TreeTest, AFolderWithAShortNameIsWalkedOnce) {
    Build(40, 10, 64ull << 20);
    ASSERT_EQ(OnRoot(m_image,
                     [&](VOZD::CDirNtfs* root, MountedVolume&) {
                         VOZD::CDir* d0 = nullptr;
                         api::Result r = root->OpenDir(VOZD::kNameUtf8, "d0", 2, &d0);
                         if (r == api::kOk)
                             r = root->SetShortName(d0, VOZD::kNameUtf8, "D0~1", 4);
                         if (d0 != nullptr)
                             (void)d0->Flush(true);
                         return r;
                     }),
              api::kOk);
    std::string out;
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -F /d0 " + Quote(m_image), &out));
    // Makes sure the short name really reached the disk, as the counts below would also be right
    // without it.
    ASSERT_NE(out.find("DOS"), std::string::npos) << out;
    ScriptedMessage sink;
    ASSERT_EQ(OnRoot(m_image,
                     [&](VOZD::CDirNtfs* root, MountedVolume&) {
                         VOZD::CDirNtfs::CALCULATE_ITEMS items{nullptr, 0, 0, 0, 0};
                         EXPECT_EQ(
                             root->EnumerateItems(VOZD::CDirNtfs::OnCalculateItems, 0, &items),
                             api::kOk);
                         EXPECT_EQ(items.files - items.protectedFiles, 40u);
                         EXPECT_EQ(items.directories - items.protectedDirectories, 6u);
                         return root->SetCompressState(1, 0x1, &sink, nullptr, true);
                     }),
              api::kOk);
    // 40 files and 6 folders, each stepped once.
    EXPECT_EQ(sink.GetPos(), 46u);
    ExpectTreeIntact(m_image, m_model);
    for (const auto& [path, data] : m_model)
        EXPECT_EQ(FlagsOf(m_image, path).dataFlags & 0xFF, 1u) << path;
}

TEST_F(TreeTest, CancelBetweenEntriesIsReported) {
    // Three top folders and d1/sub1 make 64 entries with the 60 files. The break value of 120 lies
    // beyond one pass over them and short of two.
    Build(60, 20, 64ull << 20);
    ScriptedMessage sink;
    EXPECT_EQ(OnRoot(m_image,
                     [&](VOZD::CDirNtfs* root, MountedVolume&) {
                         // Past the counting pass, into the changes.
                         sink.breakAfter = 120;
                         return root->SetCompressState(1, 0x1, &sink, nullptr, true);
                     }),
              api::kErrCancelled);
    // Some files may be compressed by now and others not. Which ones is left open, but the volume
    // must be sound and each file must read back unchanged.
    ExpectTreeIntact(m_image, m_model);
}

// A volume over an image mounted with the given options.
struct Mounted : testing_vol::DriverMount<VOZD::CFileSystemNtfs, ntfs_test::FileDevice> {
    Mounted(testing_services::EngineServices& env, const std::string& image, uint64_t flags)
        : DriverMount(VOZD::CreateFsNtfs(env.mm, env.strings, nullptr, env.log), image) {
        Mount(flags);
    }
    VOZD::CDirNtfs* Root() const { return static_cast<VOZD::CDirNtfs*>(vol->GetRoot()); }
};

TEST_F(TreeTest, PowerCutDuringTreeCompression) {
    Build(24, 8, 64ull << 20);
    // Each run starts from a copy of this image, so the writes come from the same starting state
    // and a cut number means the same point each time.
    const std::string pristine = m_dir / "pristine.img";
    ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(m_image) + " " + Quote(pristine)));
    for (uint64_t flags : {uint64_t{0}, VOZD::kNtfsOptJournal}) {
        SCOPED_TRACE(flags != 0 ? "with the driver journal" : "without a journal");
        // The writes of one whole run.
        const std::string whole = m_dir / "whole.img";
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(whole)));
        uint64_t total = 0;
        {
            Mounted m(m_env, whole, flags);
            ASSERT_EQ(m.result, api::kOk);
            // Mounting may write by itself, so the count starts after it.
            const uint64_t before = m.dev.writes;
            ASSERT_EQ(m.Root()->SetCompressState(1, 0x1, nullptr, nullptr, true), api::kOk);
            ASSERT_EQ(m.vol->Flush(false), api::kOk);
            total = m.dev.writes - before;
        }
        ASSERT_GT(total, 10u);
        // The edges, where the first and the last write matter most, and the middle. The check
        // that total exceeds 10 keeps total - 1 from wrapping and these points apart.
        std::set<uint64_t> cuts = {0, 1, 2, total / 2, total - 1};
        // About a dozen further points. For 120 writes the step is 10, giving 3, 13 and so on up
        // to 113. The minimum step of 1 keeps the loop moving when total is below 12.
        for (uint64_t k = 3; k < total; k += std::max<uint64_t>(1, total / 12))
            cuts.insert(k);
        for (uint64_t k : cuts) {
            SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
            const std::string copy = m_dir / "cut.img";
            ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(copy)));
            {
                Mounted m(m_env, copy, flags);
                ASSERT_EQ(m.result, api::kOk);
                // The limit is set relative to the writes the mount already made, so k counts the
                // writes of the compression alone. With k = 0 none of them gets through. Both
                // results are dropped because the calls are expected to fail at most cuts.
                m.dev.writeLimit = m.dev.writes + k;
                (void)m.Root()->SetCompressState(1, 0x1, nullptr, nullptr, true);
                (void)m.vol->Flush(false);
            }
            // The volume mounts (replaying what the journal holds), reads
            // back whole, and the change can be finished.
            {
                // This mount alone comes before the tools: what the driver journal holds is
                // replayed by the driver, and the tools read the image as it then stands.
                Mounted again(m_env, copy, flags);
                ASSERT_EQ(again.result, api::kOk);
            }
            ExpectTreeIntact(copy, m_model);
            {
                Mounted again(m_env, copy, flags);
                ASSERT_EQ(again.result, api::kOk);
                // Running the same change again must cope with a tree in which some files were
                // already done, and bring the rest to the same state.
                EXPECT_EQ(again.Root()->SetCompressState(1, 0x1, nullptr, nullptr, true), api::kOk);
                EXPECT_EQ(again.vol->Flush(false), api::kOk);
            }
            ExpectTreeIntact(copy, m_model);
            for (const auto& [path, data] : m_model)
                EXPECT_EQ(FlagsOf(copy, path).dataFlags & 0xFF, 1u) << path;
            // The cuts run in ascending order, so stopping here leaves the first one that broke as
            // the last trace in the output.
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

#endif

}  // namespace
