// Power cut while an increment is made and committed: for every k, a child
// process stops at its k-th write to the backup's files. The parent backup
// stays as it was and restores whole; the cut increment is refused or whole.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "storage_kit.h"

namespace {

using namespace storage_kit;
using plat::testing::ReadFile;
using plat::testing::TempDir;

// Differs from MakeIncrement's own results 0 to 3, so the parent process can tell a planned cut
// from a completed run or a real error.
constexpr int kCutStatus = 86;
// Stays 0 in the parent process. CountWrite compares after incrementing, so a count of 1 or more
// never equals 0 and nothing is cut there.
uint64_t g_cutAfter = 0;
// Each child inherits the parent's value through fork. The parent never opens a CCutStorage, so
// that value is still 0 and each child counts from its own first write.
uint64_t g_writes = 0;

// Called before the counted operation is forwarded: with g_cutAfter at 3, two operations reach the
// disk and the third does not. _exit runs no destructors or exit handlers, so nothing can finish
// or tidy the files after the cut.
void CountWrite() {
    if (++g_writes == g_cutAfter)
        _exit(kCutStatus);
}

// A file whose writes (and creation) are counted; the k-th never happens.
class CCutFile : public CFBBaseObject, public IFile {
public:
    // The map must answer for both identifiers, because callers may ask a bound file for its
    // IFileSystemObject side as well as for IFile; both lead to the IFile base of this wrapper.
    FB_BEGIN_INTERFACE_MAP(CCutFile)
    FB_INTERFACE_ENTRY_IID(IID_IFileSystemObject, IFile)
    FB_INTERFACE_ENTRY(IFile)
    FB_END_INTERFACE_MAP()

    explicit CCutFile(IFile* inner) : m_inner(inner) {}

    uint32_t SetPath(const String& p, IPropertyBag* b) override { return m_inner->SetPath(p, b); }
    String GetPath() override { return m_inner->GetPath(); }
    bool Exists() override { return m_inner->Exists(); }
    uint32_t GetInfo(FILE_INFO* i) override { return m_inner->GetInfo(i); }
    uint32_t SetInfo(const FILE_INFO* i, bool a) override { return m_inner->SetInfo(i, a); }
    uint32_t GetVolumeInfo(VOLUME_INFO* i) override { return m_inner->GetVolumeInfo(i); }
    uint32_t NewEnum(uint32_t f, IFileSystemEnum** o) override { return m_inner->NewEnum(f, o); }
    uint32_t SetMasks(CComplexMask* a, CComplexMask* b) override { return m_inner->SetMasks(a, b); }
    bool TestMask() override { return m_inner->TestMask(); }
    uint32_t GetFlags() override { return m_inner->GetFlags(); }
    String GetPublicPath() override { return m_inner->GetPublicPath(); }
    uint32_t EmbedFileInfo(const FILE_INFO* i) override { return m_inner->EmbedFileInfo(i); }
    uint32_t GetACL(String* t) override { return m_inner->GetACL(t); }
    uint32_t SetACL(const String& t) override { return m_inner->SetACL(t); }
    uint32_t SetNtACL(const uint8_t* d, uint32_t n) override { return m_inner->SetNtACL(d, n); }
    uint32_t GetNtACL(const uint8_t** d, uint32_t* n) override { return m_inner->GetNtACL(d, n); }
    // Creation takes a number of its own in the sweep, so one of the cuts falls before a file
    // exists at all.
    uint32_t Create(uint32_t s, uint32_t f) override {
        CountWrite();
        return m_inner->Create(s, f);
    }
    // Opening is forwarded uncounted, as are Flush, Delete and the calls that set information or
    // ACLs; a cut can only fall just before a Create or a Write.
    uint32_t Open(ACCESS_MODE m, uint32_t s) override { return m_inner->Open(m, s); }
    uint32_t Close() override { return m_inner->Close(); }
    uint32_t Read(void* b, uint32_t* n, uint64_t p) override { return m_inner->Read(b, n, p); }
    uint32_t LogicalRead(void* b, uint32_t n, uint32_t* c) override {
        return m_inner->LogicalRead(b, n, c);
    }
    // The count comes first, so the cut write leaves none of its bytes behind. Cuts fall between
    // whole writes and do not model one that is half done.
    uint32_t Write(const void* b, uint32_t* n, uint64_t p) override {
        CountWrite();
        return m_inner->Write(b, n, p);
    }
    uint32_t GetPosition(uint64_t* p) override { return m_inner->GetPosition(p); }
    uint32_t SetPosition(uint64_t p) override { return m_inner->SetPosition(p); }
    uint32_t GetSize(uint64_t* s) override { return m_inner->GetSize(s); }
    uint32_t GetMaxSize(uint64_t* s) override { return m_inner->GetMaxSize(s); }
    uint32_t Flush() override { return m_inner->Flush(); }
    uint32_t Delete() override { return m_inner->Delete(); }

private:
    // Holds a reference, so the real file lives at least as long as the wrapper that forwards to
    // it.
    CSmartPtr<IFile> m_inner;
};

// Puts the counter under the storage by overriding the hook through which it binds its files; the
// storage logic above the hook runs unchanged.
class CCutStorage : public CBackupStorage {
protected:
    uint32_t bindFile(const String& name, CSmartPtr<IFile>& out) override {
        CSmartPtr<IFile> inner;
        const uint32_t rc = CBackupStorage::bindFile(name, inner);
        // A failed bind is passed on as it is, and out keeps the value the caller gave it.
        if (rc != 0)
            return rc;
        out = static_cast<IFile*>(new CCutFile(inner));
        return 0;
    }
};

const std::string kKept = "kept the same";

// The archive each increment refers to. An ASSERT in here leaves only this function, so the test
// goes on to its next line after a failure. The random data depends only on size and seed, which
// lets CheckBase build the same 70000 bytes again.
void MakeBase(const std::string& folder) {
    Opened o = OpenBackup(folder + "/", kBackupCreate);
    ASSERT_EQ(o.rc, 0u);
    ASSERT_EQ(AppendFolder(o.storage, o.backup, "/t/"), 0u);
    ASSERT_EQ(AppendFile(o.storage, o.backup, "/t/same", kKept), 0u);
    ASSERT_EQ(AppendFile(o.storage, o.backup, "/t/changed", RandomBytes(70000, 1)), 0u);
    ASSERT_EQ(o.backup->CommitMetaData(), 0u);
}

// The child's work: the whole increment, 0 when it went through.
int MakeIncrement(const std::string& folder, const std::string& parent) {
    CSmartPtr<IPropertyBag> bag = NewBag();
    // The parent must be named in the bag before the open, since the bag is handed to Open and not
    // to any later call.
    bag->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(String(parent)));
    bag->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(2u));
    // The CCutStorage is in place before Open runs, so writes made while opening are numbered too.
    Opened o = OpenBackup(folder + "/", kBackupCreate, bag, new CCutStorage());
    if (o.rc != 0)
        return 1;
    // The chain stops at the first failure and gives 2 whichever step it was. The false for
    // /t/same writes its records without any data, so its content has to come from the parent
    // archive; /t/changed gets a new size and seed, so old and new bytes can't be confused.
    if (AppendFolder(o.storage, o.backup, "/t/") != 0 ||
        AppendFile(o.storage, o.backup, "/t/same", kKept, {}, false) != 0 ||
        AppendFile(o.storage, o.backup, "/t/changed", RandomBytes(130000, 2)) != 0 ||
        AppendFile(o.storage, o.backup, "/t/new", "new") != 0)
        return 2;
    return o.backup->CommitMetaData() == 0 ? 0 : 3;
}

// Reads through a plain CBackupStorage, which leaves this process's write counter alone.
void CheckBase(const std::string& folder) {
    Opened o = OpenBackup(folder + "/", kBackupOpenRead);
    ASSERT_EQ(o.rc, 0u);
    std::string back;
    ASSERT_EQ(ReadStored(o.backup, "/t/same", &back), 0u);
    EXPECT_EQ(back, kKept);
    ASSERT_EQ(ReadStored(o.backup, "/t/changed", &back), 0u);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of 70000 bytes.
    EXPECT_TRUE(back == RandomBytes(70000, 1));
}

// A cut increment: refused, or every object of it whole.
void CheckIncrement(const std::string& folder, bool mustOpen) {
    Opened o = OpenBackup(folder + "/", kBackupOpenRead);
    // After a cut, any error code at open counts as a refusal. Once the archive does open, the
    // checks below apply in full, whether or not the child completed.
    if (!mustOpen && o.rc != 0)
        return;
    ASSERT_EQ(o.rc, 0u);
    CSmartPtr<IFileSystemObject> object;
    std::string back;
    // The increment holds no blocks of its own for this file. It is therefore bound as an object
    // and read through that, while ReadStored would follow only the record's own offset and
    // compressed size.
    ASSERT_EQ(o.storage->BindToFSObject(String("/t/same"), &object), 0u);
    ASSERT_EQ(ReadObject(object, &back), 0u);
    EXPECT_EQ(back, kKept);
    ASSERT_EQ(ReadStored(o.backup, "/t/changed", &back), 0u);
    EXPECT_TRUE(back == RandomBytes(130000, 2));
    ASSERT_EQ(ReadStored(o.backup, "/t/new", &back), 0u);
    EXPECT_EQ(back, "new");
}

TEST(BackupCut, IncrementCutAfterEveryWrite) {
    TempDir dir;
    const std::string base = dir / "base";
    MakeBase(base);
    // Both files are kept as raw bytes, so a change in the parent archive shows even where it
    // would still restore correctly.
    const std::string baseData = ReadFile(base + "/archive.vfi");
    const std::string baseMeta = ReadFile(base + "/archive.vfp");
    int completedAt = 0;
    int refused = 0;
    // Ends at the first k that the increment never reaches, because that child runs to the end.
    // The limit of 200 stops the loop if no child ever completes.
    for (int k = 1; k < 200 && completedAt == 0; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        // A new folder for each k, so no increment starts on the remains of the one before.
        const std::string inc = dir / ("inc" + std::to_string(k));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Set after fork, so it changes only the child's copy.
            g_cutAfter = uint64_t(k);
            // _exit keeps the child from returning into the test, where it would run the
            // destructor of dir and delete the folder the parent process is still using.
            _exit(MakeIncrement(inc, base));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // False when a signal ended the child, so a crash isn't taken for a cut.
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        // Codes 1 to 3 mean that a storage call failed without a cut; the sweep ends here with the
        // code printed.
        ASSERT_TRUE(code == 0 || code == kCutStatus) << code;
        EXPECT_EQ(ReadFile(base + "/archive.vfi"), baseData);
        EXPECT_EQ(ReadFile(base + "/archive.vfp"), baseMeta);
        CheckBase(base);
        CheckIncrement(inc, code == 0);
        // Opens the increment once more just to count refusals, since CheckIncrement doesn't
        // report which of its two outcomes it met.
        if (code == kCutStatus && OpenBackup(inc + "/", kBackupOpenRead).rc != 0)
            ++refused;
        if (code == 0)
            completedAt = k;
    }
    // The sweep reached the run that went through.
    EXPECT_GT(completedAt, 5);
    // Stricter than CheckIncrement: if the child completes at k = 12, the cuts at 1 to 11 must all
    // have been refused. An increment is therefore not openable before its last counted write.
    EXPECT_EQ(refused, completedAt - 1);
}

}  // namespace
