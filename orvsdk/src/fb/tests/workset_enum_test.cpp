// The working set over POSIX trees through the meta storage: what it
// reports against what `find` selects, what it always leaves out, the
// settings that change it, its order, Exclude, and vanished entries.
#include <algorithm>
#include <vector>

#include "fb/fb_bag.h"
#include "fb/fb_fimap.h"
#include "fb/fb_storage.h"
#include "fb/fb_workset.h"
#include "posix_test_kit.h"

using namespace fbtest;
using FB::CMetaStorage;
using FB::CSmartPtr;
using FB::CWorkingSetEnum;
using FB::IFileSystemEnum;
using FB::IFileSystemObject;
using FB::IPropertyBag;
using FB::String;
using FB::StringList;
using FB::Variant;

namespace {

CSmartPtr<IPropertyBag> Bag(const StringList& constraints) {
    CSmartPtr<IPropertyBag> bag;
    EXPECT_EQ(FB::CreatePropertyBag(&bag), 0u);
    if (!constraints.empty()) {
        bag->Write(FB::FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(constraints));
    }
    return bag;
}

// A meta storage over the live trees; with `root` it also has an empty map
// and that folder as its root.
CSmartPtr<CMetaStorage> Storage(IPropertyBag* bag, const std::string& root = std::string(),
                                CMetaStorage* made = nullptr) {
    CSmartPtr<CMetaStorage> storage = made ? made : new CMetaStorage();
    CSmartPtr<FB::IFIMap> map;
    if (!root.empty()) {
        EXPECT_EQ(FB::CreateFIMap(1, &map), 0u);
        storage->ChangeRoot(root);
    }
    EXPECT_EQ(storage->Open("/", 0, 0, bag, map, nullptr), 0u);
    return storage;
}

std::string Plain(std::string path) {
    if (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Every path the walk reports, in order, without folders' trailing "/";
// the walk must end with kFbNoMoreElements and fail nowhere.
std::vector<std::string> Walk(IFileSystemEnum* walk) {
    std::vector<std::string> paths;
    for (;;) {
        CSmartPtr<IFileSystemObject> object;
        const uint32_t rc = walk->GetNext(&object);
        if (rc == api::kFbNoMoreElements) {
            EXPECT_FALSE(object);
            return paths;
        }
        EXPECT_EQ(rc, 0u) << "after " << paths.size() << " objects";
        if (rc != 0 || !object) {
            return paths;
        }
        paths.push_back(Plain(object->GetPath()));
    }
}

std::set<std::string> AsSet(const std::vector<std::string>& paths) {
    return std::set<std::string>(paths.begin(), paths.end());
}

std::vector<std::string> WalkStorage(CMetaStorage* storage) {
    CSmartPtr<IFileSystemEnum> walk;
    EXPECT_EQ(storage->GetWorkingSetEnum(&walk), 0u);
    return walk ? Walk(walk) : std::vector<std::string>{};
}

// Files and folders of every kind of name the masks look at.
void MakeTree(const std::string& d) {
    Sh("mkdir -p " + Quote(d) + " && cd " + Quote(d) +
       " && mkdir -p sub/deeper sub/tmp tmp tmp_old dir.txt x TMP2 && touch a.txt B.TXT c.doc "
       "a.txt.bak .txt 'my file.txt' sub/x.txt sub/y.dat sub/deeper/z.txt sub/tmp/u.txt "
       "sub/tmp/v.log tmp/t.txt tmp/t.dat tmp_old/o.txt dir.txt/inner.txt dir.txt/inner.c x/tmp "
       "TMP2/w.txt");
}

}  // namespace

// "<I>*.txt</I><E>tmp/</E>": the include mask decides wherever it matches,
// so the set is the constraint folder and every file named *.txt at any
// depth, tmp/ included; folders are not *.txt files.
TEST(WorksetEnum, MaskedConstraintSelectsWhatFindSelects) {
    TempDir t;
    const std::string d = t / "d";
    MakeTree(d);
    CSmartPtr<IPropertyBag> bag = Bag({d + "/<I>*.txt</I><E>tmp/</E>"});
    CSmartPtr<CMetaStorage> storage = Storage(bag);
    std::set<std::string> expected = Lines("find " + Quote(d) + " -type f -iname '*.txt'");
    expected.insert(d);
    EXPECT_EQ(AsSet(WalkStorage(storage)), expected);

    // The exclude list alone: every folder named tmp (any case) is left out
    // with what lies below it, while a file named tmp stays.
    bag->Write(FB::FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{d + "/<E>tmp/</E>"}));
    CSmartPtr<CMetaStorage> excluding = Storage(bag);
    EXPECT_EQ(AsSet(WalkStorage(excluding)),
              Lines("find " + Quote(d) + " \\( -type d -iname tmp \\) -prune -o -print"));

    // Case-sensitive: B.TXT is no longer selected.
    bag->Write(FB::FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{d + "/<I>*.txt</I>"}));
    bag->Write(FB::FB_PROPERTY_CASE_SENSITIVE_MATCH, Variant(1u));
    CSmartPtr<CMetaStorage> sensitive = Storage(bag);
    expected = Lines("find " + Quote(d) + " -type f -name '*.txt'");
    expected.insert(d);
    EXPECT_EQ(AsSet(WalkStorage(sensitive)), expected);

    // Setting 36: the constraint's masks are not used at all.
    bag->Write(FB::FB_PROPERTY_SKIP_CONSTRAINTS, Variant(1u));
    CSmartPtr<CMetaStorage> unmasked = Storage(bag);
    EXPECT_EQ(AsSet(WalkStorage(unmasked)), Lines("find " + Quote(d)));

    // A folder named without its trailing separator is still walked, with
    // its masks relative to itself.
    CSmartPtr<IPropertyBag> bare = Bag({d + "/sub<I>/deeper/*.txt</I>"});
    CSmartPtr<CMetaStorage> bareStorage = Storage(bare);
    EXPECT_EQ(AsSet(WalkStorage(bareStorage)),
              (std::set<std::string>{d + "/sub", d + "/sub/deeper/z.txt"}));

    // A file as the constraint: its masks are relative to its folder.
    CSmartPtr<IPropertyBag> one = Bag({d + "/sub/x.txt<I>*.doc</I>", d + "/sub/y.dat<I>*.dat</I>"});
    CSmartPtr<CMetaStorage> files = Storage(one);
    EXPECT_EQ(WalkStorage(files), std::vector<std::string>{d + "/sub/y.dat"});
}

// The system folders (at any depth, case-sensitive, as whole names: a file
// that only has the name in its own is kept), the backup's own folder with
// everything in it and its task file are never reported, unless everything
// is to be reported (settings 46 or 16 = 1).
TEST(WorksetEnum, LeavesOutSystemFoldersAndTheBackupItself) {
    TempDir t;
    const std::string r = t / "r";
    Sh("mkdir -p " + Quote(r) + " && cd " + Quote(r) +
       " && mkdir -p 'System Volume Information' 'sub/$RECYCLE.BIN' 'system volume information' "
       "bk/FL0 bk/FL00 && touch 'System Volume Information/a' 'sub/$RECYCLE.BIN/b' 'sub/c' "
       "'notes System Volume Information.txt' 'sub/$RECYCLE.BIN.old' 'system volume information/d' "
       "bk/FL0/archive.vfi "
       "bk/FL0/archive.vfp bk/task_file.vft bk/keep.txt bk/FL00/x");
    CSmartPtr<IPropertyBag> bag = Bag({r + "/"});
    bag->Write(FB::FB_PROPERTY_ARCHIVE_PATH, Variant(r + "/bk/FL0/archive.vfi"));

    CSmartPtr<CWorkingSetEnum> walk(new CWorkingSetEnum());
    CSmartPtr<CMetaStorage> storage = Storage(bag);
    ASSERT_EQ(walk->Initialize(bag, storage, nullptr), 0u);
    EXPECT_EQ(walk->BackupFolder(), r + "/bk/FL0/");
    EXPECT_EQ(walk->TaskFile(), r + "/bk/task_file.vft");
    EXPECT_EQ(AsSet(Walk(walk)),
              (std::set<std::string>{r, r + "/sub", r + "/sub/c", r + "/system volume information",
                                     r + "/system volume information/d", r + "/bk",
                                     r + "/bk/keep.txt", r + "/bk/FL00", r + "/bk/FL00/x",
                                     r + "/notes System Volume Information.txt",
                                     r + "/sub/$RECYCLE.BIN.old"}));

    for (uint32_t id : {FB::FB_PROPERTY_ARCHIVE_IS_SECTOR, FB::FB_PROPERTY_BASE_KIND}) {
        CSmartPtr<IPropertyBag> all = Bag({r + "/"});
        all->Write(FB::FB_PROPERTY_ARCHIVE_PATH, Variant(r + "/bk/FL0/archive.vfi"));
        all->Write(id, Variant(1u));
        CSmartPtr<CMetaStorage> everything = Storage(all);
        EXPECT_EQ(AsSet(WalkStorage(everything)), Lines("find " + Quote(r))) << id;
    }
    // A backup written straight into "/" leaves out only that folder itself,
    // not everything below it.
    CSmartPtr<IPropertyBag> top = Bag({r + "/bk/"});
    top->Write(FB::FB_PROPERTY_ARCHIVE_PATH, Variant("/archive.vfi"));
    CSmartPtr<CWorkingSetEnum> topWalk(new CWorkingSetEnum());
    CSmartPtr<CMetaStorage> topStorage = Storage(top);
    ASSERT_EQ(topWalk->Initialize(top, topStorage, nullptr), 0u);
    EXPECT_EQ(topWalk->BackupFolder(), "/");
    EXPECT_EQ(AsSet(Walk(topWalk)), Lines("find " + Quote(r + "/bk")));

    // Base kind 2 (an increment's base) tests as usual.
    bag->Write(FB::FB_PROPERTY_BASE_KIND, Variant(2u));
    CSmartPtr<CMetaStorage> increment = Storage(bag);
    EXPECT_EQ(WalkStorage(increment).size(), 11u);
}

// Setting 3: folders are walked but not reported.
TEST(WorksetEnum, SkipFoldersStillReachesEveryFile) {
    TempDir t;
    const std::string d = t / "d";
    MakeTree(d);
    CSmartPtr<IPropertyBag> bag = Bag({d + "/"});
    bag->Write(FB::FB_PROPERTY_SKIP_FOLDERS, Variant(1u));
    CSmartPtr<CMetaStorage> storage = Storage(bag);
    EXPECT_EQ(AsSet(WalkStorage(storage)), Lines("find " + Quote(d) + " -type f"));
}

// Constraint objects come first, in their order; then the queued folders,
// breadth first. A folder named by two constraints is walked for each.
TEST(WorksetEnum, ConstraintsFirstThenBreadthFirst) {
    TempDir t;
    const std::string d = t / "d";
    MakeTree(d);
    CSmartPtr<IPropertyBag> bag = Bag({d + "/", d + "/sub/x.txt"});
    CSmartPtr<CMetaStorage> storage = Storage(bag);
    const std::vector<std::string> paths = WalkStorage(storage);
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[0], d);
    EXPECT_EQ(paths[1], d + "/sub/x.txt");
    auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
    for (size_t i = 3; i < paths.size(); ++i) {
        EXPECT_LE(depth(paths[i - 1]), depth(paths[i])) << paths[i - 1] << " then " << paths[i];
    }
    // The file twice (as a constraint and in its folder), everything else once.
    std::set<std::string> expected = Lines("find " + Quote(d));
    EXPECT_EQ(AsSet(paths), expected);
    EXPECT_EQ(paths.size(), expected.size() + 1);
}

// Without constraints the walk lists the storage's root, which itself is
// not reported.
TEST(WorksetEnum, WithoutConstraintsTheRootIsListed) {
    TempDir t;
    const std::string d = t / "d";
    MakeTree(d);
    CSmartPtr<IPropertyBag> bag = Bag({});
    CSmartPtr<CMetaStorage> storage = Storage(bag, d + "/");
    CSmartPtr<IFileSystemEnum> walk;
    ASSERT_EQ(storage->GetWorkingSetEnum(&walk), 0u);
    EXPECT_EQ(AsSet(Walk(walk)), Lines("find " + Quote(d) + " -mindepth 1"));
    // Reset after the end walks the whole tree again.
    ASSERT_EQ(walk->Reset(), 0u);
    EXPECT_EQ(AsSet(Walk(walk)), Lines("find " + Quote(d) + " -mindepth 1"));

    // No root to list: nothing to back up. No storage: an invalid pointer.
    CSmartPtr<CMetaStorage> rootless = Storage(bag, "");
    EXPECT_EQ(rootless->GetWorkingSetEnum(&walk), api::kFbUnexpected);
    EXPECT_FALSE(walk);
    CSmartPtr<CMetaStorage> emptyRoot = new CMetaStorage();
    CSmartPtr<FB::IFIMap> map;
    ASSERT_EQ(FB::CreateFIMap(1, &map), 0u);
    ASSERT_EQ(emptyRoot->Open("/", 0, 0, bag, map, nullptr), 0u);
    EXPECT_EQ(emptyRoot->GetWorkingSetEnum(&walk), api::kFbNothingToBackUp);
    CSmartPtr<CWorkingSetEnum> bare(new CWorkingSetEnum());
    EXPECT_EQ(bare->Initialize(bag, nullptr, nullptr), api::kFbInvalidPointer);
    EXPECT_EQ(bare->GetNext(nullptr), api::kFbInvalidPointer);

    // The faces it answers.
    ASSERT_EQ(storage->GetWorkingSetEnum(&walk), 0u);
    CSmartPtr<FB::IErrorInfo> info;
    EXPECT_EQ(info.QueryFrom(walk.get(), FB::IID_IErrorInfo), 0u);
    CSmartPtr<FB::IFile> file;
    EXPECT_EQ(file.QueryFrom(walk.get(), FB::IID_IFile), api::kFbNotSupported);
    EXPECT_EQ(walk->QueryInterface(FB::IID_IFileSystemEnum, nullptr), api::kFbInvalidPointer);
}

// Exclude drops a queued folder before it is listed; the rest goes on.
TEST(WorksetEnum, ExcludeStopsAQueuedFolder) {
    TempDir t;
    const std::string d = t / "d";
    MakeTree(d);
    CSmartPtr<IPropertyBag> bag = Bag({d + "/"});
    CSmartPtr<CMetaStorage> storage = Storage(bag);
    CSmartPtr<IFileSystemEnum> walk;
    ASSERT_EQ(storage->GetWorkingSetEnum(&walk), 0u);
    std::vector<std::string> paths;
    for (;;) {
        CSmartPtr<IFileSystemObject> object;
        ASSERT_EQ(walk->GetNext(&object), 0u);
        paths.push_back(object->GetPath());
        if (object->GetPath() == d + "/sub/") {
            break;
        }
    }
    EXPECT_EQ(walk->Exclude(d + "/nothing-queued/"), 0u);
    EXPECT_EQ(walk->Exclude(d + "/sub/"), 0u);
    for (const std::string& p : Walk(walk)) {
        paths.push_back(p);
    }
    std::set<std::string> expected =
        Lines("find " + Quote(d) + " -path " + Quote(d + "/sub/*") + " -prune -o -print");
    EXPECT_EQ(AsSet(std::vector<std::string>(paths.begin(), paths.end())).count(d + "/sub/"), 1u);
    std::set<std::string> got;
    for (const std::string& p : paths) {
        got.insert(Plain(p));
    }
    EXPECT_EQ(got, expected);
}

namespace {

// Binds nothing for one path, as when the entry goes between its listing
// and its binding.
class VanishingStorage : public CMetaStorage {
public:
    explicit VanishingStorage(std::string gone) : m_gone(std::move(gone)) {}
    uint32_t BindToFSObject(const String& path, IFileSystemObject** out) override {
        if (path == m_gone) {
            if (out) {
                *out = nullptr;
            }
            return api::kFbNotFound;
        }
        return CMetaStorage::BindToFSObject(path, out);
    }

private:
    std::string m_gone;
};

}  // namespace

// Entries and folders that vanish are skipped without a failure; a
// constraint that cannot be bound and an object whose information cannot
// be read are reported, and the walk goes on after them.
TEST(WorksetEnum, VanishedAndUnreadableObjects) {
    TempDir t;
    const std::string d = t / "d";
    MakeTree(d);
    CSmartPtr<IPropertyBag> bag = Bag({d + "/"});
    CSmartPtr<CMetaStorage> storage =
        Storage(bag, std::string(), new VanishingStorage(d + "/c.doc"));
    std::set<std::string> expected = Lines("find " + Quote(d));
    expected.erase(d + "/c.doc");
    EXPECT_EQ(AsSet(WalkStorage(storage)), expected);

    // A link to nothing cannot be read, yet is handed out (the backup then
    // reports it), with the reason.
    Sh("ln -s nowhere " + Quote(d + "/dangling"));
    {
        CSmartPtr<IFileSystemEnum> walk;
        ASSERT_EQ(storage->GetWorkingSetEnum(&walk), 0u);
        CSmartPtr<FB::IErrorInfo> info;
        ASSERT_EQ(info.QueryFrom(walk.get(), FB::IID_IErrorInfo), 0u);
        bool met = false;
        for (;;) {
            CSmartPtr<IFileSystemObject> object;
            if (walk->GetNext(&object) != 0) {
                break;
            }
            if (object->GetPath() == d + "/dangling") {
                met = true;
                EXPECT_EQ(info->GetErrCode(), api::kFbNotFound);
                EXPECT_NE(info->GetErrDescription().find("dangling"), std::string::npos);
            }
        }
        EXPECT_TRUE(met);
    }
    Sh("rm " + Quote(d + "/dangling"));

    // A queued folder removed before its listing.
    CSmartPtr<IFileSystemEnum> walk;
    ASSERT_EQ(storage->GetWorkingSetEnum(&walk), 0u);
    std::set<std::string> seen;
    for (;;) {
        CSmartPtr<IFileSystemObject> object;
        ASSERT_EQ(walk->GetNext(&object), 0u);
        seen.insert(Plain(object->GetPath()));
        if (object->GetPath() == d + "/sub/") {
            break;
        }
    }
    Sh("rm -rf " + Quote(d + "/sub"));
    for (const std::string& p : Walk(walk)) {
        seen.insert(p);
    }
    expected = Lines("find " + Quote(d));
    expected.erase(d + "/c.doc");
    expected.insert(d + "/sub");
    EXPECT_EQ(seen, expected);

    // A constraint that names nothing bindable fails alone; a missing file
    // is handed out with the reason.
    CSmartPtr<IPropertyBag> odd =
        Bag({"relative/path/", "ftp://user:secret@127.0.0.1/x/", d + "/missing.txt", d + "/a.txt"});
    CSmartPtr<CMetaStorage> oddStorage = Storage(odd);
    ASSERT_EQ(oddStorage->GetWorkingSetEnum(&walk), 0u);
    CSmartPtr<FB::IErrorInfo> info;
    ASSERT_EQ(info.QueryFrom(walk.get(), FB::IID_IErrorInfo), 0u);
    CSmartPtr<IFileSystemObject> object;
    EXPECT_NE(walk->GetNext(&object), 0u);
    EXPECT_FALSE(object);
    EXPECT_EQ(info->GetErrDescription(), "relative/path/");
    // The path of a failure is shown without its credentials.
    const uint32_t remote = walk->GetNext(&object);
    EXPECT_NE(remote, 0u);
    EXPECT_EQ(info->GetErrCode(), remote);
    EXPECT_NE(info->GetErrDescription().find("127.0.0.1/x/"), std::string::npos);
    EXPECT_EQ(info->GetErrDescription().find("secret"), std::string::npos);
    ASSERT_EQ(walk->GetNext(&object), 0u);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->GetPath(), d + "/missing.txt");
    EXPECT_EQ(info->GetErrCode(), api::kFbNotFound);
    EXPECT_NE(info->GetErrDescription().find("missing.txt"), std::string::npos);
    ASSERT_EQ(walk->GetNext(&object), 0u);
    EXPECT_EQ(object->GetPath(), d + "/a.txt");
    // Each call starts with an empty description.
    EXPECT_EQ(info->GetErrDescription(), "");
    EXPECT_EQ(walk->GetNext(&object), api::kFbNoMoreElements);
}

namespace {

// A listing that only ever names vanished entries.
class EndlessListing : public FB::CFBBaseObject, public IFileSystemEnum {
public:
    FB_BEGIN_INTERFACE_MAP(EndlessListing)
    FB_INTERFACE_ENTRY_IID(FB::IID_IFileSystemEnum, IFileSystemEnum)
    FB_END_INTERFACE_MAP()

    explicit EndlessListing(uint32_t* calls) : m_calls(calls) {}
    uint32_t Reset() override { return 0; }
    uint32_t GetNext(IFileSystemObject** out) override {
        *out = nullptr;
        ++*m_calls;
        return api::kFbNotFound;
    }
    uint32_t Exclude(const String&) override { return 0; }

private:
    uint32_t* m_calls;
};

class EndlessDir : public FB::CUnixDir {
public:
    EndlessDir(FB::IStorage* storage, uint32_t* calls) : CUnixDir(storage), m_calls(calls) {}
    uint32_t NewEnum(uint32_t, IFileSystemEnum** out) override {
        return FB::CreateInstance<EndlessListing>(FB::IID_IFileSystemEnum,
                                                  reinterpret_cast<void**>(out), m_calls);
    }

private:
    uint32_t* m_calls;
};

class EndlessStorage : public CMetaStorage {
public:
    EndlessStorage(std::string folder, uint32_t* calls)
        : m_folder(std::move(folder)), m_calls(calls) {}
    uint32_t BindToFSObject(const String& path, IFileSystemObject** out) override {
        if (path != m_folder) {
            return CMetaStorage::BindToFSObject(path, out);
        }
        CSmartPtr<IFileSystemObject> dir =
            static_cast<FB::IDirectory*>(new EndlessDir(this, m_calls));
        if (uint32_t rc = dir->SetPath(path, nullptr)) {
            return rc;
        }
        *out = dir.Detach();
        return 0;
    }

private:
    std::string m_folder;
    uint32_t* m_calls;
};

}  // namespace

// A listing that names nothing but vanished entries while its folder stays
// is given up after a bound, with the failure returned once; the walk then
// goes on with the other folders.
TEST(WorksetEnum, AListingOfVanishedEntriesIsNotAskedForEver) {
    TempDir t;
    const std::string d = t / "d";
    MakeTree(d);
    uint32_t calls = 0;
    CSmartPtr<IPropertyBag> bag = Bag({d + "/"});
    CSmartPtr<CMetaStorage> storage =
        Storage(bag, std::string(), new EndlessStorage(d + "/sub/", &calls));
    CSmartPtr<IFileSystemEnum> walk;
    ASSERT_EQ(storage->GetWorkingSetEnum(&walk), 0u);
    std::set<std::string> seen;
    std::vector<uint32_t> failures;
    for (int i = 0; i < 1000; ++i) {
        CSmartPtr<IFileSystemObject> object;
        const uint32_t rc = walk->GetNext(&object);
        if (rc == api::kFbNoMoreElements) {
            break;
        }
        if (rc != 0) {
            failures.push_back(rc);
        } else {
            seen.insert(Plain(object->GetPath()));
        }
    }
    EXPECT_EQ(failures, std::vector<uint32_t>{api::kFbNotFound});
    EXPECT_GT(calls, 1u);
    EXPECT_LT(calls, 1000000u);
    EXPECT_EQ(seen,
              Lines("find " + Quote(d) + " -path " + Quote(d + "/sub/*") + " -prune -o -print"));
}
