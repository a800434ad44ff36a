// References and paths of archive volumes: the records made, split names,
// the index-file name in place of a file name, the location record and the
// question for a volume, credentials, the credential filter and the path
// relocator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "runtime/engine_state.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/model_root.h"
#include "stub1/tests/backup_index_kit.h"
#include "testing/tools.h"

namespace {

struct FreeRef {
    void operator()(void* r) const { std::free(r); }
};
using RefPtr = std::unique_ptr<imgref_, FreeRef>;

constexpr size_t kOffLayoutShortNames = 11124;

struct ShortNames {
    explicit ShortNames(bool on) : old(CModelRoot::m_Layout.u8(kOffLayoutShortNames)) {
        CModelRoot::m_Layout.set_u8(kOffLayoutShortNames, on ? 1 : 0);
    }
    ~ShortNames() { CModelRoot::m_Layout.set_u8(kOffLayoutShortNames, old); }
    ShortNames(const ShortNames&) = delete;
    ShortNames& operator=(const ShortNames&) = delete;
    uint8_t old;
};

TEST(ArcRefs, CredentialFilterRemovesUserInformationOfEveryScheme) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"sftp://user:secret@host/dir/a.vbf", "sftp://host/dir/a.vbf"},
        {"FTP://user:secret@host/a.vbf", "FTP://host/a.vbf"},
        {"ftp://host/a.vbf", "ftp://host/a.vbf"},
        {"smb://dom;user:pw@server/share/a.vbf", "smb://server/share/a.vbf"},
        {"https://u:p@example.org/x", "https://example.org/x"},
        // A password holding "@" loses all of it.
        {"ftp://u:p@ss@host/a.vbf", "ftp://host/a.vbf"},
        {"/Volumes/Backup/a.vbf", "/Volumes/Backup/a.vbf"},
        {"\\\\server\\share\\a.vbf", "\\\\server\\share\\a.vbf"},
        {"mailto:user@host", "mailto:user@host"},
        // A path's "@" looks like the end of user information: the display
        // loses more, never a secret.
        {"ftp://host/dir/john@example.org/a.vbf", "ftp://example.org/a.vbf"},
    };
    for (const Case& c : cases) {
        const char* shown = CArchive::arcFilterCredentials(c.in);
        ASSERT_NE(shown, nullptr);
        EXPECT_STREQ(shown, c.out) << c.in;
        EXPECT_EQ(std::strstr(shown, "secret"), nullptr);
    }
    EXPECT_EQ(CArchive::arcFilterCredentials(nullptr), nullptr);
    // A long name is filtered whole, never cut.
    std::string longName = "ftp://u:pw@host/" + std::string(2000, 'd') + "/a.vbf";
    EXPECT_EQ(std::string(CArchive::arcFilterCredentials(longName.c_str())),
              "ftp://host/" + std::string(2000, 'd') + "/a.vbf");
}

TEST(ArcRefs, RecordsAndTheirLengths) {
    RefPtr empty(CreateEmptyRef("backup.vbf"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->length, 1189u);
    EXPECT_STREQ(imgRef_GetFileName(empty.get()), "backup.vbf");
    EXPECT_STREQ(imgRef_GetIdxFName(empty.get()), "");
    EXPECT_EQ(empty->media, kRefLocFile);
    // A long name keeps its NUL and an empty index name.
    const std::string longName(1500, 'n');
    RefPtr big(CreateEmptyRef(longName.c_str()));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(imgRef_GetFileName(big.get()), longName);
    EXPECT_STREQ(imgRef_GetIdxFName(big.get()), "");

    ARCHIV_GUID guid;
    const uint64_t g = 0x1122334455667788ull;
    std::memcpy(&guid, &g, sizeof g);
    RefPtr three(CreateEmptyRef3("/b/index.vfi", "/b/a.vbf", guid, 1, "LABEL"));
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->length, 165u + 5 + 1024 + 36 + 1027);
    EXPECT_EQ(three->kind, kRefFindByName);
    EXPECT_STREQ(imgRefLabel(three.get()), "LABEL");
    EXPECT_STREQ(imgRef_GetFileName(three.get()), "/b/a.vbf");
    EXPECT_STREQ(imgRef_GetIdxFName(three.get()), "/b/index.vfi");
    EXPECT_EQ(imgRef_GetGUID(three.get()), g);

    three->media = kRefLocPartition;
    three->holder.diskNumber = 130;
    three->kind |= 0x05;
    RefPtr again(ReCreateEmptyRef3(three.get(), "/c/i.vfi", "/c/a.vbf", 0));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(imgRef_GetGUID(again.get()), g);
    EXPECT_EQ(again->kind, kRefFindByName | 0x05);
    EXPECT_EQ(again->media, kRefLocPartition);
    EXPECT_EQ(again->holder.diskNumber, 130u);
    EXPECT_STREQ(imgRef_GetFileName(again.get()), "/c/a.vbf");
    EXPECT_EQ(ReCreateEmptyRef3(nullptr, "i", "n", 0), nullptr);

    CNewArchive a;
    RefPtr common(a.CreateCommonRef2(nullptr, "L", "/x/i.vfi", "/x/a.vbf", 0x06));
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(common->kind, 0x06);
    EXPECT_EQ(common->media, kRefLocFile);
    EXPECT_STREQ(imgRef_GetIdxFName(common.get()), "/x/i.vfi");
    // A null archive names no file.
    auto info = std::make_unique<_BACKUP_INFO>();
    info->set_u32(_BACKUP_INFO::kOffRecordLength, sizeof(_BACKUP_INFO));
    info->set_u8(_BACKUP_INFO::kOffBackupFlags + 2, 0x08);
    ASSERT_EQ(a.SetBackupInfo(info.get()), 0u);
    RefPtr none(a.CreateCommonRef(nullptr, "", "/x/a.vbf", 0));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->media, kRefLocNull);
}

TEST(ArcRefs, SplitVolumeNames) {
    struct Case {
        bool shortNames;
        const char* name;
        const char* first;
        const char* second;
    };
    const Case cases[] = {
        {false, "/b/backup.vbf", "/b/backup.001", "/b/backup.002"},
        {false, "/b.d/noext", "/b.d/noext.001", "/b.d/noext.002"},
        {true, "/b/verylongname.vbf", "/b/verylong.001", "/b/verylong.002"},
        {true, "/b/a.vbf", "/b/a.v01", "/b/a.v02"},
        {true, "/b/a.1bf", "/b/a.001", "/b/a.002"},
        {true, "/b/noext", "/b/noext.001", "/b/noext.002"},
        // Eight characters, not eight bytes.
        {true, "/b/ééééééééé.vbf", "/b/éééééééé.001", "/b/éééééééé.002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShortNames layout(c.shortNames);
        CNewArchive a;
        RefPtr ref(CreateEmptyRef(c.name));
        int ask = 0;
        // The counter at "000" advances even without the advance flag.
        ASSERT_EQ(a.GetNextSplitName(ref.get(), &ask, 0), 0u);
        EXPECT_STREQ(imgRef_GetFileName(ref.get()), c.first);
        EXPECT_STREQ(a.GetSplitCounter(), "001");
        ASSERT_EQ(a.GetNextSplitName(ref.get(), &ask, 1), 0u);
        EXPECT_STREQ(imgRef_GetFileName(ref.get()), c.second);
        EXPECT_EQ(ask, 0);
    }
}

TEST(ArcRefs, SplitNamesKeepTheRecordWhole) {
    CNewArchive a;
    ARCHIV_GUID guid;
    const uint64_t g = 0xABCDEF0012345678ull;
    std::memcpy(&guid, &g, sizeof g);
    RefPtr ref(CreateEmptyRef3("/i/x.vfi", "/b/x.vbf", guid, 0, nullptr));
    ASSERT_NE(ref, nullptr);
    int ask = 0;
    for (int i = 1; i <= 0xFFF; ++i) {
        ASSERT_EQ(a.GetNextSplitName(ref.get(), &ask, 1), 0u) << i;
    }
    EXPECT_STREQ(imgRef_GetFileName(ref.get()), "/b/x.fff");
    EXPECT_STREQ(imgRef_GetIdxFName(ref.get()), "/i/x.vfi");
    EXPECT_EQ(imgRef_GetGUID(ref.get()), g);
    // Past the last three-digit volume there is no name.
    EXPECT_NE(a.GetNextSplitName(ref.get(), &ask, 1), 0u);
    EXPECT_STREQ(imgRef_GetFileName(ref.get()), "/b/x.fff");
    EXPECT_STREQ(a.GetSplitCounter(), "fff");
}

TEST(ArcRefs, IndexNameStandsInForAMissingFileName) {
    CNewArchive a;
    ARCHIV_GUID guid;
    const uint64_t g = 0x42;
    std::memcpy(&guid, &g, sizeof g);
    RefPtr ref(CreateEmptyRef3("/b/idx.vfi", "", guid, 0, nullptr));
    ref->media = kRefLocPartition;
    ref->holder.diskNumber = 129;
    ASSERT_EQ(a.Create(nullptr, ref.get(), nullptr, nullptr), 0u);
    ASSERT_EQ(a.UpdateArcRefFromIndexFile(5), 0u);
    const imgref_* now = a.GetArchiveRef();
    EXPECT_STREQ(imgRef_GetFileName(now), "/b/idx.vfi");
    EXPECT_STREQ(imgRef_GetIdxFName(now), "/b/idx.vfi");
    EXPECT_NE(now->kind & kRefFindByName, 0);
    EXPECT_EQ(now->media, kRefLocPartition);
    EXPECT_EQ(now->holder.diskNumber, 129u);
    EXPECT_EQ(imgRef_GetGUID(now), g);
    // A reference with a file name is left as it is.
    ASSERT_EQ(a.UpdateArcRefFromIndexFile(5), 0u);
    EXPECT_EQ(a.GetArchiveRef(), now);
}

TEST(ArcRefs, CredentialsAreComparedExactly) {
    auto smb = [](const char* user, const char* pw) {
        _NetCredentials c{};
        c.kind = kNetCredentialsSmb;
        std::snprintf(c.smb.smbUser, sizeof c.smb.smbUser, "%s", user);
        std::snprintf(c.smb.smbPassword, sizeof c.smb.smbPassword, "%s", pw);
        return c;
    };
    auto ftp = [](const char* user, const char* pw, const char* key) {
        _NetCredentials c{};
        c.kind = kNetCredentialsFtp;
        std::snprintf(c.ftp.ftpUser, sizeof c.ftp.ftpUser, "%s", user);
        std::snprintf(c.ftp.ftpPassword, sizeof c.ftp.ftpPassword, "%s", pw);
        std::snprintf(c.ftp.sftpPrivateKeyPath, sizeof c.ftp.sftpPrivateKeyPath, "%s", key);
        return c;
    };
    CNewArchive a;
    const _NetCredentials stored = smb("alice", "pw1");
    a.SetNetCredentials(&stored);
    const _NetCredentials same = smb("alice", "pw1");
    const _NetCredentials other = smb("alice", "pw2");
    const _NetCredentials emptyPw = smb("alice", "");
    const _NetCredentials emptyUser = smb("", "pw1");
    EXPECT_EQ(a.ValidateNetCredentials(&same), 0u);
    EXPECT_EQ(a.ValidateNetCredentials(&other), kArcErrLogonFailure);
    EXPECT_EQ(a.ValidateNetCredentials(&emptyPw), kArcErrLogonFailure);
    EXPECT_EQ(a.ValidateNetCredentials(&emptyUser), kArcErrLogonFailure);
    EXPECT_EQ(a.ValidateNetCredentials(nullptr), kArcErrLogonFailure);

    const _NetCredentials f = ftp("bob", "x", "/k/id");
    a.SetNetCredentials(&f);
    const _NetCredentials f2 = ftp("bob", "x", "/k/id");
    const _NetCredentials f3 = ftp("bob", "x", "");
    EXPECT_EQ(a.ValidateNetCredentials(&f2), 0u);
    EXPECT_EQ(a.ValidateNetCredentials(&f3), kArcErrLoginFailed);
    const _NetCredentials asSmb = smb("bob", "x");
    EXPECT_EQ(a.ValidateNetCredentials(&asSmb), kArcErrLoginFailed);

    // An archive opened without credentials takes requests without them.
    CNewArchive plain;
    EXPECT_EQ(plain.ValidateNetCredentials(nullptr), 0u);
    EXPECT_EQ(plain.ValidateNetCredentials(&same), kArcErrLogonFailure);
}

TEST(ArcRefs, PasswordsOfAnArchiveWithoutHeader) {
    CNewArchive none;
    EXPECT_EQ(none.GetArcPassword(), nullptr);
    EXPECT_TRUE(none.IsValidArcPassword(nullptr));
    EXPECT_TRUE(none.IsValidArcPassword(""));
    CNewArchive a;
    ASSERT_TRUE(a.SetArcPassword("Secret"));
    EXPECT_TRUE(a.IsValidArcPassword("Secret"));
    EXPECT_FALSE(a.IsValidArcPassword("secret"));
    EXPECT_FALSE(a.IsValidArcPassword(""));
    EXPECT_FALSE(a.IsValidArcPassword(nullptr));
    EXPECT_FALSE(a.SetArcPassword("0123456789abcd"));
    EXPECT_STREQ(a.GetArcPassword(), "Secret");
}

// The caller's answers to the location questions.
struct PathAnswers {
    static PathAnswers*& Current() {
        static PathAnswers* p = nullptr;
        return p;
    }
    static int32_t Answer(int32_t question, int32_t* parameter) {
        PathAnswers* p = Current();
        p->asked.push_back(question);
        auto** record = reinterpret_cast<_PATH_PARAMS**>(parameter);
        if (p->names.empty()) {
            return 0;
        }
        p->seenUser.push_back(
            reinterpret_cast<const char*>((*record)->raw + _PATH_PARAMS::kOffCredentials + 1));
        (*record)->SetText(_PATH_PARAMS::kOffFileName, _PATH_PARAMS::kFileNameSize,
                           p->names.front());
        p->names.erase(p->names.begin());
        return 1;
    }
    PathAnswers() : saved(CritAns) {
        Current() = this;
        CritAns = &Answer;
    }
    ~PathAnswers() {
        CritAns = saved;
        Current() = nullptr;
    }
    PathAnswers(const PathAnswers&) = delete;
    PathAnswers& operator=(const PathAnswers&) = delete;
    CritAnsProc saved;
    std::vector<std::string> names;
    std::vector<int32_t> asked;
    std::vector<std::string> seenUser;
};

TEST(ArcRefs, AskingForAVolumeUntilItHasTheSameExtension) {
    PathAnswers answers;
    answers.names = {"/elsewhere/a.txt", "/elsewhere/noext", "/elsewhere/a.VBF"};
    ARCHIV_GUID guid;
    const uint64_t g = 7;
    std::memcpy(&guid, &g, sizeof g);
    RefPtr ref(CreateEmptyRef3("/i/a.vfi", "/old/a.vbf", guid, 0, "DISC"));
    EXPECT_EQ(ArcStub1GetFileToRead(ref.get(), nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(answers.asked, (std::vector<int32_t>{257, 257, 257}));
    EXPECT_STREQ(imgRef_GetFileName(ref.get()), "/elsewhere/a.VBF");
    EXPECT_STREQ(imgRef_GetIdxFName(ref.get()), "/i/a.vfi");
    EXPECT_STREQ(imgRefLabel(ref.get()), "DISC");
    EXPECT_EQ(imgRef_GetGUID(ref.get()), g);
    // Declining ends it.
    EXPECT_EQ(ArcStub1GetFileToRead(ref.get(), nullptr, nullptr, nullptr), 0x10091u);
    EXPECT_EQ(ArcStub1GetFileToRead(nullptr, nullptr, nullptr, nullptr), 0x10060u);
}

TEST(ArcRefs, NetworkVolumesCarryTheArchiveCredentials) {
    PathAnswers answers;
    answers.names = {"\\\\srv\\share\\b.vbf"};
    CNewArchive a;
    _NetCredentials c{};
    c.kind = kNetCredentialsSmb;
    std::snprintf(c.smb.smbUser, sizeof c.smb.smbUser, "carol");
    a.SetNetCredentials(&c);
    RefPtr ref(CreateEmptyRef("\\\\srv\\share\\a.vbf"));
    EXPECT_EQ(ArcStub1GetFileToRead(ref.get(), nullptr, &a, nullptr), 0u);
    ASSERT_EQ(answers.seenUser.size(), 1u);
    EXPECT_EQ(answers.seenUser[0], "carol");
    // A plain path is offered no credentials.
    answers.names = {"/x/b.vbf"};
    RefPtr local(CreateEmptyRef("/x/a.vbf"));
    EXPECT_EQ(ArcStub1GetFileToRead(local.get(), nullptr, &a, nullptr), 0u);
    ASSERT_EQ(answers.seenUser.size(), 2u);
    EXPECT_EQ(answers.seenUser[1], "");
}

TEST(ArcRefs, LocationRecordAndChangedReferences) {
    RefPtr ref(CreateEmptyRef3("/i/a.vfi", "/v/a.vbf", ARCHIV_GUID{}, 0, "VOL"));
    ref->media = kRefLocPartition;
    ref->holder.diskNumber = 130;
    ref->holder.partNumber = 2;
    ref->holder.flags = kObjIdPrimary;
    std::unique_ptr<_PATH_PARAMS, FreeRef> pp(getPathParams(ref.get(), nullptr));
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp->u32(_PATH_PARAMS::kOffSize), 2048u);
    EXPECT_EQ(pp->u32(_PATH_PARAMS::kOffType), 3u);
    EXPECT_EQ(pp->u32(_PATH_PARAMS::kOffDiskNumber), 130u);
    EXPECT_EQ(pp->u32(_PATH_PARAMS::kOffPartNumber), 2u);
    EXPECT_EQ(pp->u8(_PATH_PARAMS::kOffPrimary), 1u);
    EXPECT_EQ(pp->TextView(_PATH_PARAMS::kOffLabel, 32), "VOL");
    EXPECT_EQ(pp->TextView(_PATH_PARAMS::kOffFileName, 1312), "/v/a.vbf");
    // Kinds past 3 are offered as plain files.
    ref->media = kRefLocNull;
    std::unique_ptr<_PATH_PARAMS, FreeRef> plain(getPathParams(ref.get(), nullptr));
    EXPECT_EQ(plain->u32(_PATH_PARAMS::kOffType), 0u);
    EXPECT_EQ(getPathParams(nullptr, nullptr), nullptr);

    // A partition that cannot be found is named by hand.
    pp->SetText(_PATH_PARAMS::kOffFileName, 1312, "/w/longer-name-than-before.vbf");
    pp->set_u32(_PATH_PARAMS::kOffPartNumber, 4);
    pp->set_u8(_PATH_PARAMS::kOffPrimary, 0);
    ASSERT_EQ(changeRef(ref.get(), pp.get(), nullptr), 0u);
    EXPECT_STREQ(imgRef_GetFileName(ref.get()), "/w/longer-name-than-before.vbf");
    EXPECT_STREQ(imgRef_GetIdxFName(ref.get()), "/i/a.vfi");
    EXPECT_EQ(ref->media, kRefLocPartition);
    EXPECT_EQ(ref->holder.kind, kObjBasicVolume);
    EXPECT_EQ(ref->holder.partNumber, 4u);
    EXPECT_EQ(ref->holder.flags, 0u);
    // A name the record cannot hold changes nothing.
    pp->SetText(_PATH_PARAMS::kOffFileName, 1312, std::string(1300, 'z'));
    RefPtr small(CreateEmptyRef("/a.vbf"));
    EXPECT_EQ(changeRef(small.get(), pp.get(), nullptr), api::kEngNoMemory);
    EXPECT_STREQ(imgRef_GetFileName(small.get()), "/a.vbf");
    EXPECT_EQ(changeRef(nullptr, pp.get(), nullptr), api::kEngBadParam);
}

TEST(ArcRefs, PathRelocator) {
    CPathRelocator r;
    EXPECT_FALSE(r.ParsePair("", "/b"));
    EXPECT_FALSE(r.ParsePair(std::string(1024, 'a').c_str(), "/b"));
    ASSERT_TRUE(r.ParsePair("/old/root/data/", "/new/place/data/"));
    EXPECT_STREQ(r.MakePath("/old/root/data/f.vbf", "/new/place/data/"), "/new/place/data/f.vbf");
    CPathRelocator none;
    ASSERT_TRUE(none.ParsePair("/aaa/", "/bbb/"));
    EXPECT_STREQ(none.MakePath("x.vbf", "/base"), "/x.vbf");
}

TEST(ArcRefs, ReHostFilePath) {
    char out[64];
    EXPECT_STREQ(CArchive::ReHostFilePath(out, "/far/away/a.vbf", "/here/idx.vfi"), "/here/a.vbf");
    EXPECT_STREQ(CArchive::ReHostFilePath(out, "c:\\x\\a.vbf", "idx.vfi"), "a.vbf");
    const std::string deep = "/" + std::string(70, 'p') + "/idx.vfi";
    EXPECT_STREQ(CArchive::ReHostFilePath(out, "a.vbf", deep.c_str(), 0, 64), "");
}

TEST(ArcRefs, ArchivePathFromTheIndexFile) {
    plat::testing::TempDir dir;
    const uint64_t guid = 0x0000123400005678ull;
    const std::string index = dir / "x.vfi";
    auto block = bkit::ChainBlock(guid, 1, "", {});
    block->SetArcType(1);  // a partition backup's
    ASSERT_TRUE(bkit::WriteIndexWith(index, guid, *block));

    ARCHIV_GUID g;
    std::memcpy(&g, &guid, sizeof g);
    RefPtr ref(CreateEmptyRef3(index.c_str(), "", g, 1, nullptr));
    uint32_t error = 1;
    CBackupIndexBlock* read = CreateIndexBlock(nullptr, nullptr, ref.get(), 0, nullptr, &error, 0);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(error, 0u);
    {
        CNewArchive a(nullptr, read);
        ASSERT_EQ(a.Create(nullptr, ref.get(), nullptr, nullptr), 0u);
        ASSERT_EQ(a.UpdateArcRefFromIndexFile(5), 0u);
        const imgref_* now = a.GetArchiveRef();
        // The archive lies beside its index file under the name the block
        // gives; it is found by GUID from now on.
        EXPECT_EQ(std::string(imgRef_GetFileName(now)), dir / "arc.vbf");
        EXPECT_STREQ(imgRef_GetIdxFName(now), index.c_str());
        EXPECT_EQ(now->kind & kRefFindByName, 0);
        EXPECT_EQ(imgRef_GetGUID(now), guid);
    }
    // An archive type the caller does not take drops the block.
    read = CreateIndexBlock(nullptr, nullptr, ref.get(), 0, nullptr, &error, 0);
    ASSERT_NE(read, nullptr);
    CNewArchive b(nullptr, read);
    ASSERT_EQ(b.Create(nullptr, ref.get(), nullptr, nullptr), 0u);
    EXPECT_EQ(b.UpdateArcRefFromIndexFile(4), 0x20025u);
    EXPECT_EQ(b.GetIndexBlock(), nullptr);
    // No index file: no block, the error kept.
    RefPtr missing(CreateEmptyRef3((dir / "none.vfi").c_str(), "", g, 1, nullptr));
    error = 0;
    EXPECT_EQ(CreateIndexBlock(nullptr, nullptr, missing.get(), 0, nullptr, &error, 0), nullptr);
    EXPECT_NE(error, 0u);
    RefPtr noIndex(CreateEmptyRef("/a.vbf"));
    EXPECT_EQ(CreateIndexBlock(nullptr, nullptr, noIndex.get(), 0, nullptr, &error, 0), nullptr);
    EXPECT_EQ(error, kArcErrNoIndexFile);
}

}  // namespace
