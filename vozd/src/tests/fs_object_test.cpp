// The object model on a minimal driver: names, full paths, the tree of open
// objects, the close pass of an unmount and the defaults of the operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "vozd/src/fs_object.h"

namespace {

using VOZD::CDir;
using VOZD::CEntryNumerator;
using VOZD::CFile;
using VOZD::CFileSystem;
using VOZD::CFSObject;
using VOZD::FileInfo;
using VOZD::Result;

// Every Flush and Destroy is recorded so that the tests see what ran.
struct Journal {
    // Entries are added before the work they name, so the order of this list is the order in which
    // the calls ran. The strings are copies and stay readable after their object is gone.
    std::vector<std::string> events;
    // Returned from Flush only by the object whose address is in failFlushOf; the others go on
    // answering kOk.
    Result flushResult = api::kOk;
    // Compared with `this` and never read through, so it may go on naming an object that has been
    // destroyed. Null matches no object, which leaves every flush succeeding.
    const void* failFlushOf = nullptr;
};

// The position kept by the base class is all the state a listing needs here. The private
// destructor forces heap creation, and Destroy is the one way to end it.
class TNumerator final : public CEntryNumerator {
public:
    explicit TNumerator(api::IBaseMemoryManager* mm) : CEntryNumerator(mm) {}
    void Destroy() override { delete this; }

private:
    ~TNumerator() override = default;
};

// A file without content. Its Flush follows the rule that the close paths depend on: Flush(true)
// ends the object, so the caller must not touch it afterwards.
class TFile final : public CFile {
public:
    TFile(api::IBaseMemoryManager* mm, Journal* j, std::string tag)
        : CFile(mm), m_j(j), m_tag(std::move(tag)) {}
    void Destroy() override {
        // Recorded before the delete, since both the journal pointer and the tag are members and
        // are gone after it.
        m_j->events.push_back("destroy " + m_tag);
        delete this;
    }
    Result SetObjectInfo(const FileInfo*, uint32_t) override { return api::kOk; }
    uint64_t GetObjectID() const override { return 0x100; }
    Result Flush(bool close) override {
        m_j->events.push_back(std::string(close ? "close " : "flush ") + m_tag);
        // The result has to be worked out before Destroy runs: it reads m_j and compares `this`,
        // and after the delete neither may be used. The local copy is what gets returned.
        const Result r = m_j->failFlushOf == this ? m_j->flushResult : api::kOk;
        if (close) {
            Destroy();
        }
        return r;
    }
    // Size and Read agree on an empty file, while Write reports the full length as done and keeps
    // nothing.
    Result GetSize(uint64_t* size, uint64_t*, uint64_t*) override {
        *size = 0;
        return api::kOk;
    }
    Result SetSize(uint64_t, const uint64_t*, uint64_t*) override { return api::kOk; }
    Result Read(uint64_t, size_t* done, void*, size_t) override {
        *done = 0;
        return api::kOk;
    }
    Result Write(uint64_t, size_t* done, const void*, size_t length) override {
        *done = length;
        return api::kOk;
    }
    // Maps each offset onto itself and keeps the flags, so that a test can see what a base-class
    // default passed down.
    Result GetMap(uint64_t offset, uint64_t count, uint32_t flags, VOZD::MapInfo* map) override {
        lastMapFlags = flags;
        map->deviceOffset = offset;
        map->length = count;
        return api::kOk;
    }
    // Starts at a value that no test expects, so finding 1 here later proves that GetMap was
    // really called.
    uint32_t lastMapFlags = 99;

private:
    ~TFile() override = default;
    Journal* m_j;
    std::string m_tag;
};

// A directory whose listing comes from the entries vector. That listing is independent of the
// objects open under it: AddEntry opens nothing, and MakeFile adds no entry.
class TDir final : public CDir {
public:
    TDir(api::IBaseMemoryManager* mm, Journal* j, std::string tag)
        : CDir(mm), m_j(j), m_tag(std::move(tag)) {}
    void Destroy() override {
        m_j->events.push_back("destroy " + m_tag);
        delete this;
    }
    Result SetObjectInfo(const FileInfo*, uint32_t) override { return api::kOk; }
    uint64_t GetObjectID() const override { return id; }
    Result Flush(bool close) override {
        m_j->events.push_back(std::string(close ? "close " : "flush ") + m_tag);
        const Result r = m_j->failFlushOf == this ? m_j->flushResult : api::kOk;
        // Same order as in TFile: the result is already in a local when the object deletes itself.
        if (close) {
            Destroy();
        }
        return r;
    }
    Result Unlink(uint8_t, const void*, uint32_t, CFSObject*) override { return api::kOk; }
    Result StartFind(CEntryNumerator** out, uint32_t) override {
        *out = new (m_pMM) TNumerator(m_pMM);
        return api::kOk;
    }
    Result FindNext(CEntryNumerator* e, FileInfo* info) override {
        // The position is an index into entries and moves only after an entry was handed out.
        // Running off the end gives kErrNotFound, which the counting code takes as the normal end
        // of a listing, not as a failure.
        const uint64_t at = e->GetPosition();
        if (at >= entries.size()) {
            return api::kErrNotFound;
        }
        *info = entries[at];
        e->SetPosition(at + 1);
        return api::kOk;
    }
    Result GetFileInfo(uint8_t, const void*, uint32_t, FileInfo*) override {
        return api::kErrNotFound;
    }
    Result Rename(uint8_t, const void*, uint32_t, CFSObject*, CDir*, const void*,
                  uint32_t) override {
        return api::kOk;
    }

    // The bytes are copied as they are whatever the kind says, so a test can plant an entry with a
    // kind that is not valid. The name has to fit info.name; no terminator is copied, but the
    // zeroed struct leaves one after a shorter name.
    void AddEntry(const char* name, uint32_t attributes, uint8_t kind = VOZD::kNameUtf8) {
        FileInfo info = {};
        info.nameKind = kind;
        info.nameLength = static_cast<uint16_t>(std::strlen(name));
        std::memcpy(info.name, name, info.nameLength);
        info.attributes = attributes;
        entries.push_back(info);
    }

    std::vector<FileInfo> entries;
    uint64_t id = 5;

private:
    ~TDir() override = default;
    Journal* m_j;
    std::string m_tag;
};

// The smallest volume that can be mounted: Init makes only the root directory, and Flush notes
// itself in the journal before the base class does the walk over the open objects.
class TFs final : public CFileSystem {
public:
    TFs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::IBaseLog* log, Journal* j)
        : CFileSystem(mm, sm, nullptr, log), m_j(j) {}
    void Destroy() override { delete this; }
    Result Init(api::IDeviceRWBlock**, uint32_t, uint64_t, uint64_t*) override {
        // The "/" is just the journal tag. The root exists from here on, so GetRoot is of use only
        // after Init.
        m_pRoot = new (m_pMM) TDir(m_pMM, m_j, "/");
        return api::kOk;
    }
    Result Flush(bool close) override {
        m_j->events.push_back(close ? "volume close" : "volume flush");
        return CFileSystem::Flush(close);
    }
    Result GetVolumeInfo(uint64_t*, uint64_t*, uint32_t*, void*, uint32_t, uint32_t*, uint8_t,
                         void*, uint32_t, VOZD::VolumeState*, uint32_t*) override {
        return api::kOk;
    }
    Result SetVolumeInfo(const void*, uint32_t, uint8_t, const void*, VOZD::VolumeState) override {
        return api::kOk;
    }
    Result IoControl(uint64_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    const char* GetFsName() const override { return "test"; }

    // CloseAll has to run in this destructor. Once the base destructor runs, virtual calls no
    // longer reach TFs::Flush, and "volume close" would be missing from the journal.
    ~TFs() override { CloseAll(); }

private:
    Journal* m_j;
};

class ObjectModel : public ::testing::Test {
protected:
    void SetUp() override {
        m_fs = new (m_svc.mm) TFs(m_svc.mm, m_svc.strings, m_svc.log, &m_journal);
        ASSERT_EQ(m_fs->Init(nullptr, 0, 0, nullptr), api::kOk);
        // The cast holds because TFs::Init is what created the root, as a TDir.
        m_root = static_cast<TDir*>(m_fs->GetRoot());
    }
    void TearDown() override {
        // Null when a test has already unmounted the volume itself; a second Destroy would delete
        // it twice.
        if (m_fs != nullptr) {
            m_fs->Destroy();
        }
    }

    // Init with a parent links the new object into that parent's open list, and the name doubles
    // as journal tag. The caller destroys the object or leaves it to the unmount. EXPECT is used
    // because ASSERT needs a function returning void.
    TDir* MakeDir(CDir* parent, const char* name) {
        auto* d = new (m_svc.mm) TDir(m_svc.mm, &m_journal, name);
        EXPECT_EQ(d->Init(parent, VOZD::kNameUtf8, name, CFSObject::kDirectory,
                          static_cast<uint32_t>(std::strlen(name)), 0, nullptr, 0),
                  api::kOk);
        return d;
    }
    TFile* MakeFile(CDir* parent, const char* name) {
        auto* f = new (m_svc.mm) TFile(m_svc.mm, &m_journal, name);
        EXPECT_EQ(f->Init(parent, VOZD::kNameUtf8, name, CFSObject::kFileObject,
                          static_cast<uint32_t>(std::strlen(name)), 0, nullptr, 0),
                  api::kOk);
        return f;
    }
    // Collects only the files directly in this directory, head of the list first, so comparisons
    // against the result also check the order.
    static std::vector<CFSObject*> Files(const CDir* d) {
        std::vector<CFSObject*> out;
        for (CFSObject* o = d->FirstOpenFile(); o != nullptr; o = d->NextOpen(o)) {
            out.push_back(o);
        }
        return out;
    }
    static std::vector<CFSObject*> Dirs(const CDir* d) {
        std::vector<CFSObject*> out;
        for (CFSObject* o = d->FirstOpenDir(); o != nullptr; o = d->NextOpen(o)) {
            out.push_back(o);
        }
        return out;
    }

    testing_services::EngineServices m_svc{false};
    Journal m_journal;
    TFs* m_fs = nullptr;
    TDir* m_root = nullptr;
};

// A bad main name or object kind makes Init fail, but a bad short name is merely dropped and Init
// still succeeds. For the main name 512 units is the last length accepted.
TEST_F(ObjectModel, InitChecksKindsAndLengths) {
    const std::string n512(512, 'n');
    const std::string n513(513, 'n');
    // Thirteen units, so that one array serves both sides of the limit: the first 12 are a full
    // 8.3 name (8 + dot + 3), and the 13th is one too many.
    const uint16_t wide[13] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', '.', 'T', 'X', 'T', 'X'};
    struct Case {
        const char* what;
        CFSObject::FSObjectType type;
        uint8_t kind;
        const void* name;
        uint32_t length;
        uint8_t altKind;
        const void* alt;
        uint32_t altLength;
        Result expect;
        bool hasAlt;
    } cases[] = {
        {"512 units", CFSObject::kFileObject, 1, n512.data(), 512, 0, nullptr, 0, api::kOk, false},
        {"513 units", CFSObject::kFileObject, 1, n513.data(), 513, 0, nullptr, 0,
         api::kErrNameTooLong, false},
        {"13-unit short name dropped", CFSObject::kFileObject, 1, "x", 1, 2, wide, 13, api::kOk,
         false},
        {"12-unit short name kept", CFSObject::kFileObject, 1, "x", 1, 2, wide, 12, api::kOk, true},
        {"short name of a bad kind dropped", CFSObject::kFileObject, 1, "x", 1, 3, "X", 1, api::kOk,
         false},
        {"kind outside the list", CFSObject::kFileObject, 3, "x", 1, 0, nullptr, 0,
         api::kErrBadNameKind, false},
        {"kind with option bits", CFSObject::kFileObject, 0x21, "x", 1, 0, nullptr, 0, api::kOk,
         false},
        {"null name", CFSObject::kFileObject, 1, nullptr, 3, 0, nullptr, 0, api::kErrInvalid,
         false},
        {"object kind 0", CFSObject::kUninitialised, 1, "x", 1, 0, nullptr, 0,
         api::kErrBadObjectKind, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* f = new (m_svc.mm) TFile(m_svc.mm, &m_journal, "f");
        // With no parent nothing is linked into the tree, so each row stands on its own.
        EXPECT_EQ(f->Init(nullptr, c.kind, c.name, c.type, c.length, c.altKind, c.alt, c.altLength),
                  c.expect);
        uint32_t altLength = 0;
        // Checked for the failing rows too: an Init that was refused must not leave a short name
        // behind.
        EXPECT_EQ(f->GetName(nullptr, true, &altLength) != nullptr, c.hasAlt);
        if (c.hasAlt) {
            EXPECT_EQ(altLength, c.altLength);
        }
        // Runs after a failed Init as well, so an object that never got a name must still be
        // destroyable.
        f->Destroy();
    }
}

TEST_F(ObjectModel, FullNamesFromTheRootDown) {
    TDir* a = MakeDir(m_root, "a");
    TFile* b = MakeFile(a, "b.txt");
    char buffer[64];
    // The returned length leaves out the terminator: "/a/b.txt" is 8. A directory's path ends in a
    // slash, so "/a/" gives 3, and the root is a single slash, not two.
    EXPECT_EQ(b->GetFullName(m_svc.strings, buffer, sizeof buffer), 8u);
    EXPECT_STREQ(buffer, "/a/b.txt");
    EXPECT_EQ(a->GetFullName(m_svc.strings, buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "/a/");
    EXPECT_EQ(m_root->GetFullName(m_svc.strings, buffer, sizeof buffer), 1u);
    EXPECT_STREQ(buffer, "/");
    EXPECT_STREQ(m_fs->GetFullNameA(b), "/a/b.txt");

    // Too small: the length needed comes back and nothing is written past.
    for (uint64_t size : {0u, 1u, 3u, 8u}) {
        // Size 8 belongs to the short ones: the 8 characters fit, but the terminator needs a ninth
        // byte.
        SCOPED_TRACE(size);
        char small[16];
        std::memset(small, '#', sizeof small);
        EXPECT_EQ(b->GetFullName(m_svc.strings, size == 0 ? nullptr : small, size), 8u);
        // Starts at size, so only bytes beyond the stated buffer are checked; what happens to
        // those inside it is left open.
        for (uint64_t i = size; i < sizeof small; ++i) {
            EXPECT_EQ(small[i], '#') << i;
        }
    }
    // Exactly enough: 8 characters and the terminator.
    EXPECT_EQ(b->GetFullName(m_svc.strings, buffer, 9), 8u);
    EXPECT_STREQ(buffer, "/a/b.txt");

    // 16-bit names are converted to UTF-8.
    auto* w = new (m_svc.mm) TFile(m_svc.mm, &m_journal, "w");
    const uint16_t name[] = {0x00E9, 't', 0x00E9};  // "été"
    ASSERT_EQ(w->Init(a, VOZD::kNameUtf16, name, CFSObject::kFileObject, 3, 0, nullptr, 0),
              api::kOk);
    // Length is counted in UTF-8 bytes, not in name units: 3 for "/a/", then 2 + 1 + 2 for the
    // three units, which makes 8.
    EXPECT_EQ(w->GetFullName(m_svc.strings, buffer, sizeof buffer), 8u);
    EXPECT_STREQ(buffer, "/a/\xC3\xA9t\xC3\xA9");
    w->Destroy();
    b->Destroy();
    a->Destroy();
}

// A name that differs gives kErrFailed, while a null or empty one gives kErrInvalid, so callers
// can tell "no match" from a bad call. Case counts, and a shorter prefix such as "ab" is no match.
TEST_F(ObjectModel, CompareNameIsExactAndConvertsKinds) {
    TFile* f = MakeFile(m_root, "abc");
    const uint16_t wideAbc[] = {'a', 'b', 'c'};
    struct Case {
        uint8_t kind;
        const void* name;
        uint32_t length;
        Result expect;
    } cases[] = {
        {1, "abc", 3, api::kOk},         {1, "abd", 3, api::kErrFailed},
        {1, "ABC", 3, api::kErrFailed},  {1, "ab", 2, api::kErrFailed},
        {2, wideAbc, 3, api::kOk},       {1, nullptr, 3, api::kErrInvalid},
        {1, "abc", 0, api::kErrInvalid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f->CompareName(m_svc.strings, c.kind, c.name, c.length), c.expect);
    }
    // Two 16-bit names that differ only in the high byte of a unit.
    auto* w = new (m_svc.mm) TFile(m_svc.mm, &m_journal, "w");
    // 0x0142 and 0x0242 share the low byte 0x42, so a comparison that covered too few bytes, or
    // only the low ones, would call these names equal.
    const uint16_t a[] = {0x0041, 0x0142};
    const uint16_t b[] = {0x0041, 0x0242};
    ASSERT_EQ(w->Init(m_root, 2, a, CFSObject::kFileObject, 2, 0, nullptr, 0), api::kOk);
    EXPECT_EQ(w->CompareName(m_svc.strings, 2, a, 2), api::kOk);
    EXPECT_EQ(w->CompareName(m_svc.strings, 2, b, 2), api::kErrFailed);
    EXPECT_EQ(m_root->LookupOpenObject(m_svc.strings, 1, "abc", 3, 0), f);
    // Same directory and same name, yet nothing is found: the last argument takes part in the
    // match.
    EXPECT_EQ(m_root->LookupOpenObject(m_svc.strings, 1, "abc", 3, 1), nullptr);
    w->Destroy();
    f->Destroy();
}

TEST_F(ObjectModel, OpenObjectsFormATreeAndRelinkMovesThem) {
    TDir* a = MakeDir(m_root, "a");
    TDir* b = MakeDir(m_root, "b");
    TFile* f1 = MakeFile(a, "f1");
    TFile* f2 = MakeFile(a, "f2");
    EXPECT_EQ(Dirs(m_root), (std::vector<CFSObject*>{b, a}));  // new objects at the head
    EXPECT_EQ(Files(a), (std::vector<CFSObject*>{f2, f1}));

    a->Relink(f1);  // already there: nothing changes
    EXPECT_EQ(Files(a), (std::vector<CFSObject*>{f2, f1}));
    b->Relink(f1);
    EXPECT_EQ(f1->GetParent(), b);
    EXPECT_EQ(Files(a), (std::vector<CFSObject*>{f2}));
    EXPECT_EQ(Files(b), (std::vector<CFSObject*>{f1}));
    // From here b holds f1 and a, and a holds f2. The counts below depend on this nesting.
    b->Relink(a);  // a directory goes to the subdirectory list
    EXPECT_EQ(Dirs(b), (std::vector<CFSObject*>{a}));
    EXPECT_EQ(Dirs(m_root), (std::vector<CFSObject*>{b}));

    // Enumeration over the subtree, and the stop answer.
    int seen = 0;
    // Set to the opposite of the expected answer, so the check below fails if the enumeration
    // never writes it.
    bool stop = true;
    auto count = [](CFSObject*, void* ctx) {
        ++*static_cast<int*>(ctx);
        return false;
    };
    // Both files lie below the root's own level, f1 in b and f2 in b/a, so 2 shows that the walk
    // descends. The directory count of 2 is b and a; the starting directory is not counted.
    EXPECT_EQ(m_root->EnumOpenedFiles(count, &seen, &stop), 2u);
    EXPECT_FALSE(stop);
    EXPECT_EQ(m_root->EnumOpenedDirs(count, &seen, &stop), 2u);
    auto first = [](CFSObject*, void*) { return true; };
    // The object on which the callback answers true is itself counted, hence 1 and not 0.
    EXPECT_EQ(m_root->EnumOpenedFiles(first, nullptr, &stop), 1u);
    EXPECT_TRUE(stop);

    // Only objects of the tree are recognised; a destroyed one no longer is.
    EXPECT_TRUE(m_fs->IsOpenObject(m_root));
    EXPECT_TRUE(m_fs->IsOpenObject(f2));
    EXPECT_TRUE(m_fs->IsOpenObject(a));
    int local = 0;
    // The pointer is to a plain int, so the answer has to come from looking for the address in the
    // tree, not from reading what it points at. The same goes for f2 after its Destroy.
    EXPECT_FALSE(m_fs->IsOpenObject(&local));
    EXPECT_FALSE(m_fs->IsOpenObject(nullptr));
    f2->Destroy();
    EXPECT_FALSE(m_fs->IsOpenObject(f2));

    // A destroyed directory detaches what is still open under it.
    a->Destroy();
    f1->Destroy();
    b->Destroy();
    // Destroy takes an object off its parent's list, so after b, the last one under the root,
    // nothing may remain linked.
    EXPECT_FALSE(m_root->HasOpenChildren());
}

TEST_F(ObjectModel, DestroyedDirectoryDetachesItsChildren) {
    TDir* a = MakeDir(m_root, "a");
    TFile* f = MakeFile(a, "f");
    a->Destroy();
    EXPECT_EQ(f->GetParent(), nullptr);
    // All bits set is the answer for "no parent", the same value that an index past the last
    // parent gives.
    EXPECT_EQ(f->GetParentID(0), ~uint64_t{0});
    f->Destroy();  // a detached object can still be destroyed
}

// Unmounting works depth first: what is in a directory closes before the directory, and
// subdirectories go before files, so "a" with its content comes before "g". The volume itself is
// flushed last, when no object is left.
TEST_F(ObjectModel, UnmountClosesWhatWasLeftOpenRootLast) {
    TDir* a = MakeDir(m_root, "a");
    MakeFile(a, "f");
    MakeFile(m_root, "g");
    // A count above zero does not keep the object alive or close it three times. It is closed
    // once, and the count only shows up in the log as "rf=3".
    a->SetOpenCount(3);
    m_fs->Destroy();
    // Keeps TearDown from destroying the volume again.
    m_fs = nullptr;
    EXPECT_EQ(m_journal.events,
              (std::vector<std::string>{"close f", "destroy f", "close a", "destroy a", "close g",
                                        "destroy g", "close /", "destroy /", "volume close"}));
    EXPECT_TRUE(m_svc.Logged("Close lost dir"));
    EXPECT_TRUE(m_svc.Logged("rf=3"));
    EXPECT_TRUE(m_svc.Logged("Close lost file"));
}

// Here files go before subdirectories, the other way round from the unmount, but a directory still
// comes after its content. The volume notes itself first because TFs::Flush records before it
// calls the base.
TEST_F(ObjectModel, FlushRunsEveryFlushAndReportsTheFirstError) {
    TDir* a = MakeDir(m_root, "a");
    TFile* f = MakeFile(a, "f");
    TFile* g = MakeFile(m_root, "g");
    // The failing file sits in the middle of the walk: "a" and the root are flushed after it and
    // succeed, so the test also catches a later kOk overwriting the error.
    m_journal.failFlushOf = f;
    m_journal.flushResult = api::kErrWrite;
    EXPECT_EQ(m_fs->Flush(false), api::kErrWrite);
    EXPECT_EQ(m_journal.events, (std::vector<std::string>{"volume flush", "flush g", "flush f",
                                                          "flush a", "flush /"}));
    m_journal.events.clear();
    g->Destroy();
    f->Destroy();
    a->Destroy();
}

TEST_F(ObjectModel, CountsSkipDotEntries) {
    // Each of the three outputs may be null.
    EXPECT_EQ(m_root->GetSubDirAndFilesCount(nullptr, nullptr, nullptr), api::kOk);
    m_root->AddEntry(".", VOZD::kAttrDirectory);
    m_root->AddEntry("..", VOZD::kAttrDirectory);
    bool empty = false;
    // Nonzero at the start, so the zeros below must have been written by the call.
    uint64_t dirs = 9;
    uint64_t files = 9;
    ASSERT_EQ(m_root->GetSubDirAndFilesCount(&empty, &dirs, &files), api::kOk);
    EXPECT_TRUE(empty);
    EXPECT_EQ(dirs, 0u);
    EXPECT_EQ(files, 0u);

    m_root->AddEntry("...", VOZD::kAttrDirectory);  // not a dot entry
    m_root->AddEntry("x", 0);
    m_root->AddEntry("y", 0);
    // Only the directory attribute decides the kind: "..." counts as the one directory, "x" and
    // "y" as the two files, and the two dot entries as neither.
    ASSERT_EQ(m_root->GetSubDirAndFilesCount(&empty, &dirs, &files), api::kOk);
    EXPECT_FALSE(empty);
    EXPECT_EQ(dirs, 1u);
    EXPECT_EQ(files, 2u);

    m_root->AddEntry("z", 0, 3);  // a kind outside the list ends the count
    EXPECT_EQ(m_root->GetSubDirAndFilesCount(&empty, &dirs, &files), api::kErrInvalid);
}

// What the base classes answer when a driver overrides nothing: empty lists succeed with zero
// counts, unsupported calls say so, and some defaults are built on the driver's own methods, as
// Allocate is on GetMap.
TEST_F(ObjectModel, DefaultOperations) {
    TFile* f = MakeFile(m_root, "f");
    uint32_t length = 7;
    uint32_t count = 7;
    EXPECT_EQ(f->ListStreams(nullptr, 0, &length, &count), api::kOk);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(f->ReadStream(1, "s", 1, 0, nullptr, 0, nullptr), api::kErrNotFound);
    EXPECT_EQ(f->WriteStream(1, "s", 1, 0, nullptr, 0, nullptr), api::kErrNotSupported);
    EXPECT_EQ(f->GetEa("a", 1, nullptr, 0, nullptr), api::kErrNotSupported);
    EXPECT_EQ(f->ReadSymLink(nullptr, 0, nullptr), api::kErrNotSupported);
    EXPECT_EQ(f->GetParentID(0), m_root->GetObjectID());
    EXPECT_EQ(f->GetParentID(1), ~uint64_t{0});
    uint8_t kind = 0;
    uint32_t n = 0;
    // Two bytes are compared so that the terminator after "f" is checked too, although the length
    // given back is 1.
    EXPECT_EQ(std::memcmp(f->GetNameByPos(0, &kind, &n), "f", 2), 0);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(f->GetNameByPos(1, &kind, &n), nullptr);

    FileInfo info;
    // A known fill makes untouched fields visible: objectId is eight bytes and must still read as
    // eight times 0x5A.
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(f->GetObjectInfo(&info), api::kOk);
    EXPECT_EQ(info.nameLength, 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.name), "f");
    EXPECT_EQ(info.objectId, 0x5A5A5A5A5A5A5A5Aull);  // nothing else is touched

    VOZD::MapInfo map = {};
    EXPECT_EQ(f->Allocate(4096, 512, 0, &map), api::kOk);
    // The default Allocate ends in the driver's GetMap and passes 1 as the flags.
    EXPECT_EQ(f->lastMapFlags, 1u);
    EXPECT_EQ(m_root->Open(1, "f", 1, nullptr, nullptr), api::kErrNotSupported);
    EXPECT_EQ(m_root->CloseFile(nullptr), api::kErrInvalid);
    EXPECT_EQ(m_root->CloseDir(nullptr), api::kErrInvalid);
    // The object is deleted inside this call, so f must not be used below; only the journal can
    // still tell what happened.
    EXPECT_EQ(m_root->CloseFile(f), api::kOk);  // Flush(true) closes it
    EXPECT_EQ(m_journal.events.back(), "destroy f");
    EXPECT_EQ(m_fs->ReInit(0x40, nullptr), api::kOk);
    EXPECT_EQ(m_fs->GetMountFlags(), 0x40u);
    EXPECT_EQ(m_fs->PreInit(nullptr), api::kErrNotSupported);
}

TEST_F(ObjectModel, InterixLinkContent) {
    void* content = nullptr;
    uint32_t length = 0;
    // The length 3 includes the terminator of "/x", which is therefore stored too: an 8-byte
    // signature plus 3 units of 2 bytes gives 14.
    ASSERT_EQ(m_fs->CreateIntxLink("/x", 3, &content, &length), api::kOk);
    ASSERT_EQ(length, 14u);
    // After the signature the target is UTF-16 with the low byte first, ending in a zero unit.
    const uint8_t expect[14] = {'I', 'n', 't', 'x', 'L', 'N', 'K', 1, '/', 0, 'x', 0, 0, 0};
    EXPECT_EQ(std::memcmp(content, expect, 14), 0);
    // The content belongs to the caller and goes back to the memory manager that the volume was
    // built with.
    m_svc.mm->Free(content);
    // 0xFF cannot occur in UTF-8, so the target cannot be converted and the call is refused.
    EXPECT_EQ(m_fs->CreateIntxLink("\xff\xfe", 3, &content, &length), api::kErrBadValue);
}

TEST_F(ObjectModel, NamesAsUtf8) {
    const uint16_t wide[] = {'a', 0x00FC};
    // With a null buffer the caller supplies no storage; the next call passes its own. The input
    // needs no terminator, as its length is given in units.
    EXPECT_STREQ(m_fs->U2A(wide, 2, nullptr), "a\xC3\xBC");
    char own[1024];
    EXPECT_STREQ(m_fs->U2A(wide, 1, own), "a");
    EXPECT_STREQ(VOZD::GetNameA(m_fs, 1, "abc", 3), "abc");
    // The byte at index 3 is 'd', not zero, so the text cannot be returned as a C string of length
    // 3, and the answer is empty, not cut to "abc".
    EXPECT_STREQ(VOZD::GetNameA(m_fs, 1, "abcd", 3), "");  // not terminated at 3
    // A length of -1 means that the name runs up to its terminator.
    EXPECT_STREQ(VOZD::GetNameA(m_fs, 1, "abc", -1), "abc");
    EXPECT_STREQ(VOZD::GetNameA(m_fs, 2, wide, 2), "a\xC3\xBC");
}

}  // namespace
