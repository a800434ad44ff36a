// The dedup base file: its layout (read back by an independent reader),
// loading, the questions for another place, the save through a temporary
// file with cuts after every change, and rebuilds from data files.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "stub1/dedup/write_hooks.h"
#include "stub1/testing/dedup_kit.h"

namespace {

using namespace dedup_test;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShellStdout;
using plat::testing::WriteFile;

const std::string kReader = std::string(ORV_TEST_SRCDIR) + "/dedup/tests/read_dedup_base.py";

std::string Hex(const api::BlockID& id) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    const auto* p = reinterpret_cast<const uint8_t*>(&id);
    for (int i = 0; i < 32; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// What the independent reader must print for a service's base.
std::string Expected(const VOZDFileBlockDedupServer& s) {
    std::ostringstream out;
    out << "version 0x20 count " << s.Map().size() << "\n";
    for (const std::string& name : s.DataFileNames()) {
        out << "name " << name << "\n";
    }
    for (const auto& [id, where] : s.Map()) {
        out << Hex(id) << " " << where.index << " " << where.fileNumber << "\n";
    }
    return out.str();
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The hook shared by the file objects and the file service of a test.
struct Changes {
    uint64_t count = 0;
    uint64_t cutAfter = 0;  // the process ends right after this change
    uint64_t failAt = 0;    // this change fails
};
Changes g_changes;
dedup::WriteHook g_hook;

uint32_t CountChange(void*) {
    ++g_changes.count;
    if (g_changes.count == g_changes.failAt) {
        return kNaFail;
    }
    if (g_changes.cutAfter != 0 && g_changes.count > g_changes.cutAfter) {
        ::_exit(99);
    }
    return 0;
}

CNAFile* HookedFactory(const _STUB_FILE_INFO*, bool) {
    return new dedup::HookedFile(CreateArcFile(), &g_hook);
}

class DedupBase : public ::testing::Test {
protected:
    void SetUp() override {
        g_changes = Changes{};
        g_hook = dedup::WriteHook{};
        g_hook.beforeChange = CountChange;
        dedup::SetFileFactory(HookedFactory);
    }
    std::unique_ptr<VOZDFileBlockDedupServer> Open(bool update, uint32_t expect = 0) {
        auto s = std::make_unique<VOZDFileBlockDedupServer>(update, nullptr, nullptr, nullptr);
        EXPECT_EQ(s->OpenBaseFile(update, nullptr), expect);
        return s;
    }
    // A repository of `count` blocks (seeded), its base saved.
    Blocks Fill(size_t count, uint32_t seed, size_t first = 0) {
        auto s = Open(true);
        Blocks b(s->GetBlockSize(), count, seed);
        for (size_t i = 0; i < count; ++i) {
            b.ids[i].SetPlace(first + i, b.size / 512);
        }
        EXPECT_EQ(s->PutBlocks(b.ids.data(), uint32_t(count), b.bytes.data()), api::kOk);
        EXPECT_EQ(s->SaveBaseFile(false), 0u);
        return b;
    }
    std::string ReaderOutput(const std::string& path, int* status = nullptr) {
        std::string out;
        const int rc = RunShellStdout("python3 " + Quote(kReader) + " " + Quote(path), &out);
        if (status != nullptr) {
            *status = rc;
        }
        return out;
    }
    Env m_env;
};

TEST_F(DedupBase, TheIndependentReaderReadsOurBaseSortedAndUnique) {
    ORV_REQUIRE_TOOL("python3");
    Env::Set(dedup::kKeyBlocksPerFile, 16);
    auto s = Open(true);
    Blocks b(s->GetBlockSize(), 40, 17);
    ASSERT_EQ(s->PutBlocks(b.ids.data(), 40, b.bytes.data()), api::kOk);
    ASSERT_EQ(s->SaveBaseFile(false), 0u);
    ASSERT_EQ(s->DataFileNames().size(), 3u);
    int rc = -1;
    EXPECT_EQ(ReaderOutput(m_env.base(), &rc), Expected(*s));
    EXPECT_EQ(rc, 0);
    // And it refuses what breaks the layout, so it is no echo of ours.
    BaseBytes unsorted;
    unsorted.Name("a").Record(9, 0, 0).Record(3, 1, 0);
    ASSERT_TRUE(WriteFile(m_env.dir / "unsorted", unsorted.Text()));
    ReaderOutput(m_env.dir / "unsorted", &rc);
    EXPECT_NE(rc, 0);
    s.reset();
    auto again = Open(false);
    EXPECT_EQ(Expected(*again), ReaderOutput(m_env.base())) << "loaded as written";
}

TEST_F(DedupBase, HandMadeBasesLoadOrFailAsTheirFaultSays) {
    const std::string name = "dedup_data_202701010800_0000000000000001.zove";
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t expect;
        size_t records;
        size_t names;
    };
    std::string cut = BaseBytes().Name(name).Record(1, 0, 0).Record(2, 1, 0).Text();
    cut.resize(cut.size() - 20);
    std::string shortNames = BaseBytes().Name(name).Text();
    base::StoreLe32(reinterpret_cast<uint8_t*>(shortNames.data()) + 144, 2);
    std::string counted = BaseBytes().Name(name).Record(1, 0, 0).Text();
    base::StoreLe64(reinterpret_cast<uint8_t*>(counted.data()) + 136, 999);
    const Case cases[] = {
        {"empty base", BaseBytes().Text(), 0, 0, 0},
        {"version 0x2F", BaseBytes(0x2F).Name(name).Record(1, 0, 0).Text(), 0, 1, 1},
        {"version 0x30", BaseBytes(0x30).Text(), 0x10042, 0, 0},
        {"version 0xFF000020", BaseBytes(0xFF000020).Record(1, 0, 0).Text(), 0, 1, 0},
        {"version 0x10", BaseBytes(0x10).Text(), 0x10042, 0, 0},
        {"wrong magic", BaseBytes(0x20, 0x3A464243).Text(), 0x10022, 0, 0},
        {"cut in a record", cut, 0, 1, 1},
        {"duplicate identity", BaseBytes().Name(name).Record(1, 0, 0).Record(1, 1, 0).Text(),
         0x10022, 1, 1},
        {"cut header", BaseBytes().Text().substr(0, 300), 0x10062, 0, 0},
        {"names missing", shortNames, 0x10062, 0, 1},
        {"count field ignored", counted, 0, 1, 1},
        {"name leaving the folder", BaseBytes().Name("../../etc/passwd").Text(), 0x10022, 0, 0},
        {"name with a folder", BaseBytes().Name("sub/x.zove").Text(), 0x10022, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteFile(m_env.base(), c.bytes));
        VOZDFileBlockDedupServer s(false, nullptr, nullptr, nullptr);
        CNAFile* file = CreateArcFile();
        ASSERT_EQ(file->OpenCreateFile(m_env.base().c_str(), kNaOpenExisting, kNaRead, 0), 0u);
        EXPECT_EQ(s.LoadSaveBaseFile(file, false), c.expect);
        file->CloseFile();
        delete file;
        EXPECT_EQ(s.Map().size(), c.records);
        EXPECT_EQ(s.DataFileNames().size(), c.names);
    }
    // Through the service's start a bad base is no base: it fails after
    // one question when nobody picks another.
    ASSERT_TRUE(WriteFile(m_env.base(), BaseBytes(0x30).Text()));
    uint32_t r = 0;
    EXPECT_EQ(VOZD_GetDedupService(&r, false, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(r, 0x10042u);
    EXPECT_EQ(m_env.questions.asked, std::vector<int32_t>{273});
}

TEST_F(DedupBase, AReadErrorIsNoEndOfTheBase) {
    Fill(5, 1);
    const uint64_t size = std::filesystem::file_size(m_env.base());
    ASSERT_EQ(size, 660u + 1024 + 5 * 48);
    struct Case {
        uint64_t failFrom;
        uint32_t expect;
    } cases[] = {
        {~uint64_t{0}, 0},
        {size - 10, 0x10062},       // in the last record
        {660 + 1024 + 1, 0x10062},  // the first record
        {700, 0x10062},             // a name
        {10, 0x10062},              // the header
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failFrom);
        g_hook.failReadsFrom = c.failFrom;
        auto s = Open(false, c.expect);
        if (c.expect == 0) {
            EXPECT_EQ(s->Map().size(), 5u);
        }
    }
}

TEST_F(DedupBase, MissingBaseInLookupAsksOnceAndTakesTheChosenFile) {
    Fill(3, 2);
    const std::string elsewhere = m_env.dir / "moved.bin";
    std::filesystem::rename(m_env.base(), elsewhere);
    m_env.questions.answer273 = 0;
    uint32_t r = 0;
    EXPECT_EQ(VOZD_GetDedupService(&r, false, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(r, 0x11160u);
    EXPECT_EQ(m_env.questions.asked, std::vector<int32_t>{273});

    m_env.questions.asked.clear();
    m_env.questions.answer273 = 1;
    m_env.questions.answerSelect = 1;
    m_env.questions.selectPath = elsewhere;
    VOZDFileBlockDedupServer* s = VOZD_GetDedupService(&r, false, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ((m_env.questions.asked), (std::vector<int32_t>{273, 285}));
    EXPECT_EQ(s->Map().size(), 3u);
    EXPECT_EQ(std::string(s->BaseLocator().path), elsewhere);
    VOZD_FreeDedupService();

    // Existence asks nobody and loads nothing.
    m_env.questions.asked.clear();
    EXPECT_FALSE(VOZD_DedupBaseExists(&r));
    EXPECT_EQ(r, 0u);
    Env::SetText(dedup::kKeyBasePath, elsewhere.c_str());
    EXPECT_TRUE(VOZD_DedupBaseExists(&r));
    EXPECT_EQ(r, 0u);
    EXPECT_TRUE(m_env.questions.asked.empty());
}

// A locator on a partition the model does not have names no host file,
// even when a host file of that path exists.
TEST_F(DedupBase, APartitionPathWithoutItsPartitionReachesNoHostFile) {
    Fill(2, 12);
    _STUB_FILE_INFO base = dedup::PlainLocator(m_env.base().c_str());
    base.isVozdPath = 1;
    base.partID.diskNumber = 7;
    VOZDFileBlockDedupServer s(false, &base, nullptr, nullptr);
    EXPECT_EQ(s.OpenBaseFile(false, nullptr), 0x11160u);
    EXPECT_TRUE(s.Map().empty());
    const std::string before = Sha256(m_env.base());
    VOZDFileBlockDedupServer u(true, &base, nullptr, nullptr);
    EXPECT_EQ(u.OpenBaseFile(true, nullptr), 0x11160u);
    EXPECT_EQ(Sha256(m_env.base()), before);
}

TEST_F(DedupBase, UpdateWithoutBaseStartsEmptyWhereItCanWrite) {
    Env::SetText(dedup::kKeyBasePath, (m_env.dir / "new/folder/base.bin").c_str());
    uint32_t r = 1;
    VOZDFileBlockDedupServer* s = VOZD_GetDedupService(&r, true, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(r, 0u);
    EXPECT_TRUE(s->Map().empty());
    EXPECT_TRUE(std::filesystem::is_directory(m_env.dir / "new/folder"));
    EXPECT_TRUE(FilesIn(m_env.dir / "new/folder").empty()) << "the probe file is gone";
    EXPECT_TRUE(m_env.questions.asked.empty());
    VOZD_FreeDedupService();

    // A folder that cannot be made: one question (53), then 0x11160.
    ASSERT_TRUE(WriteFile(m_env.dir / "plain", "x"));
    Env::SetText(dedup::kKeyBasePath, (m_env.dir / "plain/base.bin").c_str());
    EXPECT_EQ(VOZD_GetDedupService(&r, true, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(r, 0x11160u);
    EXPECT_EQ(m_env.questions.asked, std::vector<int32_t>{273});

    // Asked where to save instead, the user names a place that works.
    m_env.questions.asked.clear();
    m_env.questions.answer273 = 1;
    m_env.questions.answerSelect = 1;
    m_env.questions.selectPath = m_env.dir / "chosen/base.bin";
    VOZDFileBlockDedupServer* chosen = VOZD_GetDedupService(&r, true, nullptr, nullptr, nullptr);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ((m_env.questions.asked), (std::vector<int32_t>{273, 284}));
    EXPECT_EQ(std::string(chosen->BaseLocator().path), m_env.dir / "chosen/base.bin");
    Blocks b(chosen->GetBlockSize(), 1, 77);
    ASSERT_EQ(chosen->PutBlocks(b.ids.data(), 1, b.bytes.data()), api::kOk);
    ASSERT_EQ(VOZD_DedupBaseSave(), 0u);
    EXPECT_TRUE(std::filesystem::exists(m_env.dir / "chosen/base.bin"));
}

// A base that is there but cannot be read is not taken for a missing one:
// an empty base saved over it would lose it.
TEST_F(DedupBase, AnUnreadableBaseIsNeverReplacedByAnEmptyOne) {
    Fill(4, 3);
    const std::string before = Sha256(m_env.base());
    g_hook.failReadsFrom = 0;
    auto s = Open(true, 0x10062);
    EXPECT_TRUE(s->Map().empty());
    g_hook.failReadsFrom = ~uint64_t{0};
    EXPECT_EQ(Sha256(m_env.base()), before);
}

TEST_F(DedupBase, TheTemporaryFileLiesBesideTheBase) {
    struct Case {
        const char* base;
        const char* tmp;
    } cases[] = {
        {"/srv/dedup/base.bin", "/srv/dedup/$dedup_base_tmp.bin"},
        {"dir//base.bin", "dir/$dedup_base_tmp.bin"},
        {"base.bin", "$dedup_base_tmp.bin"},
        {"/base.bin", "/$dedup_base_tmp.bin"},
        {"c:\\backup\\base.bin", "c:\\backup/$dedup_base_tmp.bin"},
    };
    for (const Case& c : cases) {
        _STUB_FILE_INFO base = dedup::PlainLocator(c.base);
        VOZDFileBlockDedupServer s(false, &base, nullptr, nullptr);
        char tmp[kStubPathSize];
        s.GetTmpFilePath(tmp);
        EXPECT_STREQ(tmp, c.tmp) << c.base;
    }
}

TEST_F(DedupBase, SavingWritesOnlyWhatChangedAndKeepsTheOldBaseOnFailure) {
    {
        auto s = Open(true);
        EXPECT_EQ(s->SaveBaseFile(false), 0u);
        EXPECT_EQ(s->SaveBaseFile(true), 0u);
        EXPECT_FALSE(std::filesystem::exists(m_env.base())) << "nothing added, nothing written";
    }
    Blocks b = Fill(6, 4);
    const std::string before = Sha256(m_env.base());
    const std::string saved = ReadFile(m_env.base());
    {
        auto s = Open(true);
        ASSERT_EQ(s->PutBlocks(b.ids.data(), 6, b.bytes.data()), api::kOk);
        EXPECT_EQ(s->SaveBaseFile(false), 0u);
        EXPECT_EQ(Sha256(m_env.base()), before) << "only known blocks";
    }
    // Every change of the save in turn fails: the save fails, the old base
    // stays as it was and no temporary file is left.
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(k);
        auto s = Open(true);
        Blocks more(s->GetBlockSize(), 3, 50 + uint32_t(k));
        for (int i = 0; i < 3; ++i) {
            more.ids[i].SetPlace(100 + i, more.size / 512);
        }
        ASSERT_EQ(s->PutBlocks(more.ids.data(), 3, more.bytes.data()), api::kOk);
        g_changes = Changes{};
        g_changes.failAt = k;
        const uint32_t r = s->SaveBaseFile(false);
        const uint64_t changes = g_changes.count;
        g_changes = Changes{};
        if (r == 0) {
            // A change whose failure has a way round (removing a stale
            // temporary file, a rename onto the base): the new base is whole.
            auto check = Open(false);
            EXPECT_EQ(check->Map().size(), 9u);
            if (k > changes) {
                break;
            }
            ASSERT_TRUE(WriteFile(m_env.base(), saved));
            continue;
        }
        EXPECT_EQ(Sha256(m_env.base()), before);
        EXPECT_FALSE(std::filesystem::exists(m_env.dir / "$dedup_base_tmp.bin"));
        ASSERT_LT(k, 20u);
    }
}

uint32_t FailDataChanges(void* failing) {
    return *static_cast<bool*>(failing) ? kNaFail : 0;
}

// The data file's last blocks reach it when it is closed; a close that
// fails keeps the old base, which names none of them.
TEST_F(DedupBase, ADataFileThatDoesNotCloseKeepsTheOldBase) {
    Blocks old = Fill(3, 40);
    const std::string before = Sha256(m_env.base());
    bool failing = false;
    dedup::WriteHook dataHook{FailDataChanges, &failing};
    dedup::HookedFileIo files(&m_env.services.files, &dataHook);
    m_env.services.registry->SaveInterface(api::kSvcFileIo, static_cast<api::IFileIo*>(&files));
    {
        auto s = Open(true);
        Blocks more(s->GetBlockSize(), 3, 41);
        for (int i = 0; i < 3; ++i) {
            more.ids[i].SetPlace(300 + i, more.size / 512);
        }
        ASSERT_EQ(s->PutBlocks(more.ids.data(), 3, more.bytes.data()), api::kOk);
        failing = true;
        EXPECT_NE(s->SaveBaseFile(false), 0u);
        failing = false;
    }
    m_env.services.registry->SaveInterface(api::kSvcFileIo,
                                           static_cast<api::IFileIo*>(&m_env.services.files));
    EXPECT_EQ(Sha256(m_env.base()), before);
    auto s = Open(false);
    std::vector<uint8_t> out(old.bytes.size());
    ASSERT_EQ(s->GetBlocks(old.ids.data(), 3, out.data()), api::kOk);
    EXPECT_EQ(out, old.bytes);
}

// Runs fn in a child that ends after the k-th change; its exit status.
template <class Fn>
int CutAfter(uint64_t k, Fn fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        g_changes = Changes{};
        g_changes.cutAfter = k;
        fn();
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A dedup run (new blocks into data files, then the base saved) cut after
// each of its changes in turn: the base is always the old one or the new
// one, and every block of the one it is reads back whole. Also where the
// file layer renames onto no existing file (the library's volumes).
class DedupBaseCut : public DedupBase, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(FileLayers, DedupBaseCut, ::testing::Values(false, true));

TEST_P(DedupBaseCut, ACutRunLeavesTheOldBaseOrTheNewOneNeverNone) {
    Blocks old = Fill(5, 6);
    g_hook.renameKeepsTarget = GetParam();
    dedup::HookedFileIo files(&m_env.services.files, &g_hook);
    m_env.services.registry->SaveInterface(api::kSvcFileIo, static_cast<api::IFileIo*>(&files));
    Blocks fresh(old.size, 20, 7);
    for (size_t i = 0; i < fresh.ids.size(); ++i) {
        fresh.ids[i].SetPlace(500 + i, fresh.size / 512);
    }
    {
        auto s = Open(false);
        ASSERT_EQ(s->CalcBlocks(fresh.ids.data(), 20, fresh.bytes.data()), api::kOk);
    }
    std::set<size_t> seen;
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(k);
        const int status = CutAfter(k, [&] {
            auto s = Open(true);
            s->PutBlocks(old.ids.data(), 5, old.bytes.data());
            s->PutBlocks(fresh.ids.data(), 20, fresh.bytes.data());
            ::_exit(s->SaveBaseFile(false) == 0 ? 0 : 1);
        });
        ASSERT_TRUE(status == 0 || status == 99) << status;
        g_changes = Changes{};
        const std::string tmp = m_env.dir / "$dedup_base_tmp.bin";
        ASSERT_TRUE(std::filesystem::exists(m_env.base()) ||
                    (GetParam() && std::filesystem::exists(tmp)));
        auto s = Open(false);
        seen.insert(s->Map().size());
        ASSERT_TRUE(s->Map().size() == 5 || s->Map().size() == 25) << s->Map().size();
        std::vector<uint8_t> out(old.bytes.size());
        ASSERT_EQ(s->GetBlocks(old.ids.data(), 5, out.data()), api::kOk);
        EXPECT_EQ(out, old.bytes);
        if (s->Map().size() == 25) {
            std::vector<uint8_t> more(fresh.bytes.size());
            ASSERT_EQ(s->GetBlocks(fresh.ids.data(), 20, more.data()), api::kOk);
            EXPECT_EQ(more, fresh.bytes);
        }
        if (status == 0) {
            break;
        }
        ASSERT_LT(k, 400u);
        // Each round starts from the old repository again.
        std::filesystem::remove_all(m_env.data());
        std::filesystem::remove(m_env.base());
        std::filesystem::remove(tmp);
        old = Fill(5, 6);
    }
    EXPECT_EQ(seen, (std::set<size_t>{5, 25}));
    m_env.services.registry->SaveInterface(api::kSvcFileIo,
                                           static_cast<api::IFileIo*>(&m_env.services.files));
}

// The digests of every file of the test's folder, one line each.
std::string FolderDigest(const std::string& folder) {
    std::string out;
    RunShellStdout("cd " + Quote(folder) + " && find . -type f | sort | xargs -r sha256sum", &out);
    return out;
}

// A lookup instance reads: the base under the temporary name a cut save
// left is found, by the existence check too, and nothing of the
// repository changes while its blocks are fetched and verified.
TEST_F(DedupBase, ALookupFindsALeftTemporaryBaseAndWritesNothing) {
    Blocks b = Fill(4, 70);
    std::filesystem::rename(m_env.base(), m_env.dir / "$dedup_base_tmp.bin");
    uint32_t r = 1;
    EXPECT_TRUE(VOZD_DedupBaseExists(&r));
    EXPECT_EQ(r, 0u);
    const std::string before = FolderDigest(m_env.dir.path());
    VOZDFileBlockDedupServer* s = VOZD_GetDedupService(&r, false, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Map().size(), 4u);
    std::vector<uint8_t> out(b.bytes.size());
    ASSERT_EQ(s->GetBlocks(b.ids.data(), 4, out.data()), api::kOk);
    EXPECT_EQ(out, b.bytes);
    EXPECT_EQ(s->QueryBlocks(b.ids.data(), 4), api::kOk);
    EXPECT_EQ(VOZD_DedupBaseSave(), 0u);
    VOZD_FreeDedupService();
    EXPECT_EQ(FolderDigest(m_env.dir.path()), before);
    EXPECT_TRUE(m_env.questions.asked.empty());
}

TEST_F(DedupBase, ARebuildKeepsOneOfTwoRepeatingDataFilesAndImportsOthers) {
    Blocks b = Fill(6, 8);
    // A second run with the base out of the way writes the same blocks
    // into a second data file.
    std::filesystem::rename(m_env.base(), m_env.dir / "first.bin");
    Fill(6, 8);
    ASSERT_EQ(FilesIn(m_env.data()).size(), 2u);
    _DEDUP_BASE_STAT st{};
    ASSERT_EQ(VOZD_DedupBaseRebuild(nullptr, nullptr, nullptr, nullptr, &st), 0u);
    EXPECT_EQ(st.processed, 12u);
    EXPECT_EQ(st.added, 6u);
    EXPECT_EQ(st.total, 6u);
    const std::vector<std::string> kept = FilesIn(m_env.data());
    ASSERT_EQ(kept.size(), 1u);
    {
        auto s = Open(false);
        EXPECT_EQ(s->DataFileNames(), kept);
        std::vector<uint8_t> out(b.bytes.size());
        ASSERT_EQ(s->GetBlocks(b.ids.data(), 6, out.data()), api::kOk);
        EXPECT_EQ(out, b.bytes);
        if (plat::testing::HaveTool("python3")) {
            EXPECT_EQ(ReaderOutput(m_env.base()), Expected(*s));
        }
    }

    // Another repository's data files imported into this one.
    const std::string other = m_env.dir / "other";
    Env::SetText(dedup::kKeyDataPath, other.c_str());
    Env::SetText(dedup::kKeyBasePath, (m_env.dir / "other.bin").c_str());
    Blocks foreign = Fill(4, 9, 1000);
    Env::SetText(dedup::kKeyDataPath, m_env.data().c_str());
    Env::SetText(dedup::kKeyBasePath, m_env.base().c_str());
    const std::string paths = other + std::string(1, '\0') + std::string(1, '\0');
    st = _DEDUP_BASE_STAT{};
    ASSERT_EQ(VOZD_DedupBaseRebuild(paths.data(), nullptr, nullptr, nullptr, &st), 0u);
    EXPECT_EQ(st.added, 4u);
    EXPECT_EQ(FilesIn(m_env.data()).size(), 2u) << "the imported file is copied in";
    EXPECT_EQ(FilesIn(other).size(), 1u) << "and left where it was";
    auto s = Open(false);
    std::vector<uint8_t> out(foreign.bytes.size());
    ASSERT_EQ(s->GetBlocks(foreign.ids.data(), 4, out.data()), api::kOk);
    EXPECT_EQ(out, foreign.bytes);
}

TEST_F(DedupBase, ARebuildSkipsFilesThatAreNoDataFilesAndKeepsThem) {
    Blocks b = Fill(3, 10);
    ASSERT_TRUE(WriteFile(m_env.data() + "/notes.txt", "not a store"));
    std::filesystem::create_directory(m_env.data() + "/sub");
    _DEDUP_BASE_STAT st{};
    ASSERT_EQ(VOZD_DedupBaseRebuild(nullptr, nullptr, nullptr, nullptr, &st), 0u);
    EXPECT_EQ(st.total, 3u);
    EXPECT_TRUE(std::filesystem::exists(m_env.data() + "/notes.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(m_env.data() + "/sub"));
    // A data file whose table cannot be read is no empty file: it is kept.
    g_hook.failReadsFrom = 4096;
    dedup::HookedFileIo files(&m_env.services.files, &g_hook);
    m_env.services.registry->SaveInterface(api::kSvcFileIo, static_cast<api::IFileIo*>(&files));
    const std::vector<std::string> before = FilesIn(m_env.data());
    EXPECT_EQ(VOZD_DedupBaseRebuild(nullptr, nullptr, nullptr, nullptr, &st), 0u);
    EXPECT_EQ(FilesIn(m_env.data()), before);
    m_env.services.registry->SaveInterface(api::kSvcFileIo,
                                           static_cast<api::IFileIo*>(&m_env.services.files));
}

}  // namespace
