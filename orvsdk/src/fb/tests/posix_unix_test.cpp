// The POSIX files, folders and listings on temp trees, checked against
// find, stat and sha256sum.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "fb/fb_log.h"
#include "fb/fb_storage.h"
#include "posix_test_kit.h"

using namespace fbtest;
using FB::CSmartPtr;
using FB::FILE_INFO;
using FB::IFileSystemEnum;
using FB::IFileSystemObject;
using FB::String;

namespace {

// Every path a listing gives until its end code, which lands in `*end`.
std::set<std::string> ListAll(IFileSystemObject* folder, uint32_t* end, uint32_t flags = 0) {
    std::set<std::string> paths;
    CSmartPtr<IFileSystemEnum> list;
    EXPECT_EQ(folder->NewEnum(flags, &list), 0u);
    if (!list) {
        return paths;
    }
    for (;;) {
        CSmartPtr<IFileSystemObject> child;
        const uint32_t r = list->GetNext(&child);
        if (r != 0) {
            *end = r;
            return paths;
        }
        EXPECT_TRUE(paths.insert(child->GetPath()).second) << child->GetPath();
    }
}

FILE_INFO Info(IFileSystemObject* object, uint32_t expect = 0) {
    FILE_INFO info;
    EXPECT_EQ(object->GetInfo(&info), expect) << object->GetPath();
    return info;
}

}  // namespace

TEST(PosixObjects, InterfacesAnsweredAndRefused) {
    TempDir t;
    Sh("touch " + Quote(t / "f"));
    struct Case {
        std::string path;
        const FB::UUID* iid;
        uint32_t expect;
    } cases[] = {
        {t / "f", &FB::IID_IInterfaceBase, 0},
        {t / "f", &FB::IID_IFileSystemObject, 0},
        {t / "f", &FB::IID_IFile, 0},
        {t / "f", &FB::IID_IDirectory, api::kFbNotSupported},
        {t / "f", &FB::IID_IErrorInfo, api::kFbNotSupported},
        {t.path() + "/", &FB::IID_IDirectory, 0},
        {t.path() + "/", &FB::IID_IFileSystemObject, 0},
        {t.path() + "/", &FB::IID_IFile, api::kFbNotSupported},
    };
    for (const Case& c : cases) {
        CSmartPtr<IFileSystemObject> object = Bind(c.path);
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(object->QueryInterface(*c.iid, &out), c.expect) << c.path;
        if (c.expect == 0) {
            ASSERT_NE(out, nullptr);
            static_cast<FB::IBaseInterface*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(object->QueryInterface(FB::IID_IFile, nullptr), api::kFbInvalidPointer);
    }
    CSmartPtr<IFileSystemObject> none;
    EXPECT_EQ(FB::CreateUnixFSObject(nullptr, "relative/x", String(), &none), api::kFbBadPath);
    EXPECT_EQ(FB::CreateUnixFSObject(nullptr, "", String(), &none), api::kFbBadPath);
    EXPECT_EQ(FB::CreateUnixFSObject(nullptr, "/x", String(), nullptr), api::kFbInvalidPointer);
}

// A listing of a folder binds files without and folders with a trailing
// "/", skips "." and "..", and ends with kFbNoMoreElements; find agrees.
TEST(PosixObjects, ListingMatchesFind) {
    TempDir t;
    const std::string a = t / "a";
    Sh("mkdir -p " + Quote(a + "/d/e") + " " + Quote(a + "/empty") + " && touch " +
       Quote(a + "/x") + " " + Quote(a + "/d/y") + " " + Quote(a + "/Ünï cødé") + " && ln -s x " +
       Quote(a + "/link"));
    CSmartPtr<IFileSystemObject> dir = Bind(a + "/");
    uint32_t end = 0;
    std::set<std::string> got = ListAll(dir, &end);
    EXPECT_EQ(end, api::kFbNoMoreElements);
    std::set<std::string> want =
        Lines("find " + Quote(a) +
              " -mindepth 1 -maxdepth 1 \\( -type d -printf '%p/\\n' \\) -o "
              "-printf '%p\\n'");
    EXPECT_EQ(got, want);
    EXPECT_TRUE(got.count(a + "/d/"));
    EXPECT_TRUE(got.count(a + "/x"));

    // Reset starts again; a file's listing yields nothing.
    CSmartPtr<IFileSystemEnum> list;
    ASSERT_EQ(dir->NewEnum(0, &list), 0u);
    CSmartPtr<IFileSystemObject> first, again;
    ASSERT_EQ(list->GetNext(&first), 0u);
    ASSERT_EQ(list->Reset(), 0u);
    ASSERT_EQ(list->GetNext(&again), 0u);
    EXPECT_EQ(first->GetPath(), again->GetPath());
    EXPECT_EQ(list->Exclude(a + "/d/"), api::kFbNotSupported);
    EXPECT_EQ(list->GetNext(nullptr), api::kFbInvalidPointer);

    CSmartPtr<IFileSystemObject> file = Bind(a + "/x");
    end = 0;
    EXPECT_TRUE(ListAll(file, &end).empty());
    EXPECT_EQ(end, api::kFbNoMoreElements);
}

// An unreadable folder is reported, not listed as empty; a missing one is
// not found.
TEST(PosixObjects, UnreadableFolderIsAccessDenied) {
    TempDir t;
    const std::string locked = t / "locked";
    Sh("mkdir -p " + Quote(locked + "/inside") + " && chmod 0700 " + Quote(locked) +
       " && chmod 0755 " + Quote(t.path()));
    // Through a storage with a log: the failure is also an event there.
    CSmartPtr<FB::IStorage> storage;
    ASSERT_EQ(FB::CreateInstance<FB::CMetaStorage>(FB::IID_IStorage, storage.OutVoid()), 0u);
    CSmartPtr<FB::CLogEnum> log(new FB::CLogEnum());
    dynamic_cast<FB::CGenericStorage*>(storage.get())->SetLog(log);
    CSmartPtr<IFileSystemObject> missing;
    ASSERT_EQ(FB::CreateUnixFSObject(storage, t / "missing/", String(), &missing), 0u);
    uint32_t end = 0;
    ListAll(missing, &end);
    EXPECT_EQ(end, api::kFbNotFound);
    FB::LOG_ENTRY entries[4];
    uint32_t delivered = 0;
    log->Reset();
    log->Next(4, entries, &delivered);
    ASSERT_EQ(delivered, 1u);
    EXPECT_EQ(entries[0].event, 26u);
    EXPECT_EQ(entries[0].error, api::kFbNotFound);
    EXPECT_NE(entries[0].description.find(t / "missing/"), std::string::npos)
        << entries[0].description;

    if (::geteuid() != 0) {
        Sh("chmod 0000 " + Quote(locked));
        end = 0;
        ListAll(Bind(locked + "/"), &end);
        Sh("chmod 0700 " + Quote(locked));
        EXPECT_EQ(end, api::kFbAccessDenied);
        return;
    }
    // Root reads everything: the listing runs as nobody in a child.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            _exit(2);
        }
        FB::IFileSystemObject* object = nullptr;
        if (FB::CreateUnixFSObject(nullptr, locked + "/", String(), &object) != 0) {
            _exit(3);
        }
        FB::IFileSystemEnum* list = nullptr;
        if (object->NewEnum(0, &list) != 0) {
            _exit(4);
        }
        FB::IFileSystemObject* child = nullptr;
        const uint32_t r = list->GetNext(&child);
        list->Release();
        object->Release();
        _exit(r == api::kFbAccessDenied ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Information as stat gives it: attributes, sizes and times (seconds since
// 1601 in 100 ns units; 1970 is 116444736000000000).
TEST(PosixObjects, InfoAgreesWithStat) {
    TempDir t;
    Sh("printf 'hello world' > " + Quote(t / "rw") + " && printf abc > " + Quote(t / "ro") +
       " && chmod 0444 " + Quote(t / "ro") + " && mkdir " + Quote(t / "d") + " && touch -d @0 " +
       Quote(t / "epoch") + " && touch -d @1700000000 " + Quote(t / "rw"));
    struct Case {
        std::string path;
        uint32_t attributes;
        uint64_t size;
    } cases[] = {
        {t / "rw", 0, 11},
        {t / "ro", FB::FB_ATTR_READONLY, 3},
        {t / "d/", FB::FB_ATTR_DIRECTORY, 0},
        {t / "epoch", 0, 0},
    };
    for (const Case& c : cases) {
        CSmartPtr<IFileSystemObject> object = Bind(c.path);
        FILE_INFO info = Info(object);
        EXPECT_EQ(info.attributes, c.attributes) << c.path;
        EXPECT_EQ(info.dataSize, c.size) << c.path;
        EXPECT_EQ(info.path, c.path);
        EXPECT_EQ(info.linkCount, 0u);
        const uint64_t mtime = std::stoull(ShOut("stat -c %Y " + Quote(c.path)));
        EXPECT_EQ(info.modificationTime, FB::UnixTimeToFileTime(mtime)) << c.path;
        EXPECT_EQ(FB::FileTimeToUnixTime(info.modificationTime), mtime);
        EXPECT_TRUE(object->GetFlags() & FB::kObjInfoLoaded);
    }
    EXPECT_EQ(Info(Bind(t / "epoch")).modificationTime, 116444736000000000ull);

    // Wrong stamps and null records; a missing object says so.
    CSmartPtr<IFileSystemObject> object = Bind(t / "rw");
    FILE_INFO bad;
    bad.size = 184;
    EXPECT_EQ(object->GetInfo(&bad), api::kFbInvalidArg);
    EXPECT_EQ(object->GetInfo(nullptr), api::kFbInvalidPointer);
    EXPECT_EQ(object->SetInfo(&bad, true), api::kFbInvalidArg);
    Info(Bind(t / "missing"), api::kFbNotFound);
    EXPECT_FALSE(Bind(t / "missing")->Exists());
    EXPECT_TRUE(object->Exists());

    FB::VOLUME_INFO volume;
    ASSERT_EQ(object->GetVolumeInfo(&volume), 0u);
    EXPECT_EQ(volume.volumeName, "/");
    EXPECT_EQ(volume.maxPathLength, 260u);
    EXPECT_EQ(volume.volumeFlags & 0x18u, 0x18u);
    volume.size = 40;
    EXPECT_EQ(object->GetVolumeInfo(&volume), api::kFbInvalidArg);
}

// SetInfo applies the access and modification times; stat shows them.
TEST(PosixObjects, SetInfoAppliesTimes) {
    TempDir t;
    Sh("touch " + Quote(t / "f") + " && mkdir " + Quote(t / "d"));
    for (const std::string& path : {t / "f", t / "d/"}) {
        CSmartPtr<IFileSystemObject> object = Bind(path);
        FILE_INFO info = Info(object);
        info.modificationTime = FB::UnixTimeToFileTime(1234567890);
        info.accessTime = FB::UnixTimeToFileTime(1111111111);
        ASSERT_EQ(object->SetInfo(&info, true), 0u);
        EXPECT_EQ(ShOut("stat -c '%Y %X' " + Quote(path)), "1234567890 1111111111");
        // The cache went with the change: the new times are read back.
        EXPECT_EQ(Info(object).modificationTime, FB::UnixTimeToFileTime(1234567890));
    }
    // The root's information is never changed.
    FILE_INFO info;
    EXPECT_EQ(Bind("/")->SetInfo(&info, true), 0u);
}

// Reads stop at the size recorded by GetInfo; the end of a file is a short
// read; bad arguments are refused.
TEST(PosixObjects, ReadsUpToRecordedSize) {
    TempDir t;
    const std::string path = t / "f";
    Sh("head -c 120 /dev/urandom > " + Quote(path));
    CSmartPtr<IFileSystemObject> object = Bind(path);
    CSmartPtr<FB::IFile> file = AsFile(object);
    uint8_t buffer[256];
    uint32_t n = 10;
    EXPECT_EQ(file->Read(buffer, &n, FB::kCurrentPosition), api::kFbCannotOpenFile);
    EXPECT_EQ(file->Close(), api::kFbCannotOpenFile);
    Info(object);
    ASSERT_EQ(file->Open(FB::kAccessRead, 1), 0u);
    ASSERT_EQ(file->SetPosition(90), 0u);
    n = 100;
    ASSERT_EQ(file->Read(buffer, &n, FB::kCurrentPosition), 0u);
    EXPECT_EQ(n, 30u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n),
              plat::testing::ReadFile(path).substr(90));
    n = 10;
    EXPECT_EQ(file->Read(buffer, &n, 5), api::kFbNotImplemented);
    n = 0;
    EXPECT_EQ(file->Read(buffer, &n, FB::kCurrentPosition), api::kFbInvalidArg);
    EXPECT_EQ(file->Read(nullptr, &n, FB::kCurrentPosition), api::kFbInvalidPointer);
    uint64_t size = 0, position = 0, max = 0;
    EXPECT_EQ(file->GetSize(&size), 0u);
    EXPECT_EQ(size, 120u);
    EXPECT_EQ(file->GetPosition(&position), 0u);
    EXPECT_EQ(position, 120u);
    EXPECT_EQ(file->GetMaxSize(&max), 0u);
    EXPECT_EQ(max, ~uint64_t{0});
    EXPECT_EQ(file->Close(), 0u);

    // The file grows after its information was read: the old size is the end.
    Sh("head -c 50 /dev/zero >> " + Quote(path));
    ASSERT_EQ(file->Open(FB::kAccessRead, 1), 0u);
    n = 256;
    ASSERT_EQ(file->Read(buffer, &n, FB::kCurrentPosition), 0u);
    EXPECT_EQ(n, 120u);
    // Without information the whole file is read, its end a short read.
    CSmartPtr<FB::IFile> fresh = AsFile(Bind(path));
    ASSERT_EQ(fresh->Open(FB::kAccessRead, 1), 0u);
    n = 256;
    ASSERT_EQ(fresh->Read(buffer, &n, FB::kCurrentPosition), 0u);
    EXPECT_EQ(n, 170u);
    n = 256;
    ASSERT_EQ(fresh->Read(buffer, &n, FB::kCurrentPosition), 0u);
    EXPECT_EQ(n, 0u);
}

// Create: mode 2 never touches an existing file, mode 1 replaces it; other
// modes are refused. Open mode 3 reads only.
TEST(PosixObjects, CreateModes) {
    TempDir t;
    const std::string path = t / "f";
    Sh("printf keep > " + Quote(path));
    CSmartPtr<FB::IFile> file = AsFile(Bind(path));
    EXPECT_EQ(file->Create(0, FB::kCreateNew), api::kFbFileExists);
    EXPECT_EQ(plat::testing::ReadFile(path), "keep");
    EXPECT_EQ(file->Create(0, 0), api::kFbInvalidArg);
    EXPECT_EQ(file->Create(0, 3), api::kFbInvalidArg);
    EXPECT_EQ(plat::testing::ReadFile(path), "keep");

    ASSERT_EQ(file->Create(0, FB::kCreateReplace), 0u);
    uint32_t n = 3;
    ASSERT_EQ(file->Write("new", &n, FB::kCurrentPosition), 0u);
    ASSERT_EQ(file->Close(), 0u);
    EXPECT_EQ(plat::testing::ReadFile(path), "new");

    // A new file with its folders made on the way, folders 0755.
    const std::string deep = t / "x/y/z";
    CSmartPtr<FB::IFile> made = AsFile(Bind(deep));
    ASSERT_EQ(made->Create(0, FB::kCreateNew | FB::kCreateMakeParents), 0u);
    ASSERT_EQ(made->Close(), 0u);
    EXPECT_EQ(ShOut("stat -c %a " + Quote(t / "x") + " " + Quote(t / "x/y")), "755\n755");

    // Mode 3 opens for reading only: a write fails.
    CSmartPtr<FB::IFile> reader = AsFile(Bind(path));
    ASSERT_EQ(reader->Open(FB::kAccessReadForBackup, 1), 0u);
    n = 1;
    EXPECT_NE(reader->Write("z", &n, FB::kCurrentPosition), 0u);
    EXPECT_EQ(plat::testing::ReadFile(path), "new");

    // Delete: gone, and a missing file counts as deleted.
    ASSERT_EQ(reader->Delete(), 0u);
    EXPECT_FALSE(Bind(path)->Exists());
    EXPECT_EQ(reader->Delete(), 0u);
    EXPECT_EQ(AsFile(Bind(t / "missing"))->Open(FB::kAccessRead, 0), uint32_t(ENOENT));

    // A FIFO is no file: opening it neither blocks nor succeeds.
    Sh("mkfifo " + Quote(t / "fifo"));
    EXPECT_EQ(AsFile(Bind(t / "fifo"))->Open(FB::kAccessRead, 0), uint32_t(EINVAL));
    EXPECT_EQ(AsFile(Bind(t / "fifo"))->Create(0, FB::kCreateReplace), uint32_t(EINVAL));
    // A link in place of a file being replaced is not written through.
    Sh("printf target > " + Quote(t / "pointed") + " && ln -s pointed " + Quote(t / "link"));
    EXPECT_EQ(AsFile(Bind(t / "link"))->Create(0, FB::kCreateReplace), uint32_t(ELOOP));
    EXPECT_EQ(AsFile(Bind(t / "link"))->Create(0, FB::kCreateNew), api::kFbFileExists);
    EXPECT_EQ(plat::testing::ReadFile(t / "pointed"), "target");
}

TEST(PosixObjects, MakeDirAndRoots) {
    TempDir t;
    CSmartPtr<FB::IDirectory> dir = AsDir(Bind(t.path() + "/"));
    ASSERT_EQ(dir->MakeDir("a/b/c/"), 0u);
    EXPECT_EQ(ShOut("stat -c %a " + Quote(t / "a/b/c")), "755");
    const std::string before = TreeDigest(t.path());
    EXPECT_EQ(dir->MakeDir("a/b"), 0u);
    EXPECT_EQ(TreeDigest(t.path()), before);
    EXPECT_EQ(AsDir(Bind(t / "a/b/c/"))->MakeDir(String()), 0u);
    // A file in a folder's place is not taken for the folder.
    Sh("touch " + Quote(t / "file"));
    EXPECT_NE(dir->MakeDir("file"), 0u);
    // A confining root that is not there yet is made, then what is below it;
    // a file in the root's place is refused.
    CSmartPtr<IFileSystemObject> missing = Bind(t / "gone/x/", t / "gone");
    EXPECT_EQ(AsDir(missing)->MakeDir(String()), 0u);
    EXPECT_EQ(ShOut("test -d " + Quote(t / "gone/x") + " && echo made"), "made");
    CSmartPtr<FB::IFile> inNew = AsFile(Bind(t / "new/root/f", t / "new/root"));
    EXPECT_EQ(inNew->Create(0, FB::kCreateNew | FB::kCreateMakeParents), 0u);
    EXPECT_EQ(inNew->Close(), 0u);
    EXPECT_EQ(AsDir(Bind(t / "file/x/", t / "file"))->MakeDir(String()), uint32_t(ENOTDIR));
    EXPECT_EQ(ShOut("ls " + Quote(t.path())), "a\nfile\ngone\nnew");
}

// Deleting a folder removes links as entries: what they point at stays.
TEST(PosixObjects, DeleteNeverFollowsLinks) {
    TempDir t;
    const std::string outside = t / "outside";
    const std::string victim = t / "victim";
    Sh("mkdir -p " + Quote(outside + "/keep") + " " + Quote(victim + "/sub/deeper") +
       " && printf data > " + Quote(outside + "/keep/file") + " && printf x > " +
       Quote(outside + "/single") + " && touch " + Quote(victim + "/sub/deeper/f") + " && ln -s " +
       Quote(outside) + " " + Quote(victim + "/dirlink") + " && ln -s " +
       Quote(outside + "/single") + " " + Quote(victim + "/sub/filelink") + " && ln -s " +
       Quote(outside) + " " + Quote(t / "toplink"));
    const std::string outsideBefore = TreeDigest(outside);

    CSmartPtr<FB::IDirectory> parent = AsDir(Bind(t.path() + "/"));
    // A link named as the folder to delete: the link goes, its target stays.
    ASSERT_EQ(parent->Delete("toplink/"), 0u);
    EXPECT_EQ(TreeDigest(outside), outsideBefore);
    EXPECT_EQ(ShOut("test -e " + Quote(t / "toplink") + " || echo gone"), "gone");

    ASSERT_EQ(parent->Delete("victim"), 0u);
    EXPECT_EQ(TreeDigest(outside), outsideBefore);
    EXPECT_EQ(Lines("ls " + Quote(t.path())), (std::set<std::string>{"outside"}));
    EXPECT_EQ(parent->Delete("victim"), 0u);  // missing counts as removed

    // RecursiveDeleteDir empties, keeps the folder, and leaves a link alone.
    Sh("mkdir -p " + Quote(victim + "/a") + " && touch " + Quote(victim + "/a/b") + " && ln -s " +
       Quote(outside) + " " + Quote(victim + "/l") + " && ln -s " + Quote(outside) + " " +
       Quote(t / "toplink"));
    EXPECT_EQ(FB::RecursiveDeleteDir(t / "toplink"), 0u);
    EXPECT_EQ(TreeDigest(outside), outsideBefore);
    ASSERT_EQ(FB::RecursiveDeleteDir(victim), 0u);
    EXPECT_EQ(ShOut("ls -A " + Quote(victim)), "");
    EXPECT_EQ(TreeDigest(outside), outsideBefore);
    EXPECT_EQ(FB::RecursiveDeleteDir(String()), api::kFbInvalidArg);
    EXPECT_EQ(FB::RecursiveDeleteDir(t / "nothing"), api::kFbNotFound);
    // A name that would make the folder itself the target is refused.
    EXPECT_EQ(parent->Delete(String("/")), api::kFbBadPath);
    EXPECT_EQ(ShOut("test -d " + Quote(t.path()) + " && echo kept"), "kept");
    EXPECT_EQ(AsDir(Bind("/"))->Delete(String()), api::kFbInvalidArg);
}

// Objects confined to a target root: paths with "..", ".", empty components
// or outside the root are refused; links on the way or in place of the file
// are not followed; nothing outside the root changes.
TEST(PosixObjects, ConfinedObjectsStayBelowRoot) {
    TempDir t;
    const std::string root = t / "target";
    const std::string outside = t / "outside";
    Sh("mkdir -p " + Quote(root) + " " + Quote(outside) + " && printf secret > " +
       Quote(outside + "/file") + " && ln -s " + Quote(outside) + " " + Quote(root + "/linkdir") +
       " && ln -s " + Quote(outside + "/file") + " " + Quote(root + "/linkfile"));
    const std::string before = TreeDigest(outside);

    CSmartPtr<IFileSystemObject> none;
    for (const std::string& bad : {root + "/../outside/file", root + "/a/./b", root + "//x",
                                   outside + "/file", t / "targetx/f", std::string("/etc/x")}) {
        EXPECT_EQ(FB::CreateUnixFSObject(nullptr, bad, root, &none), api::kFbBadPath) << bad;
    }

    struct Case {
        std::string path;
        uint32_t flags;
    } creates[] = {
        {root + "/linkdir/new", FB::kCreateNew | FB::kCreateMakeParents},
        {root + "/linkdir/file", FB::kCreateReplace | FB::kCreateMakeParents},
        {root + "/linkfile", FB::kCreateReplace},
        {root + "/linkfile", FB::kCreateNew},
        {root + "/linkdir/sub/deep", FB::kCreateNew | FB::kCreateMakeParents},
    };
    for (const Case& c : creates) {
        CSmartPtr<FB::IFile> file = AsFile(Bind(c.path, root));
        const uint32_t r = file->Create(0, c.flags);
        EXPECT_NE(r, 0u) << c.path;
        uint32_t n = 3;
        EXPECT_NE(file->Write("bad", &n, FB::kCurrentPosition), 0u);
    }
    EXPECT_NE(AsDir(Bind(root + "/linkdir/made/", root))->MakeDir(String()), 0u);
    EXPECT_NE(AsFile(Bind(root + "/linkfile", root))->Open(FB::kAccessRead, 0), 0u);
    EXPECT_NE(AsFile(Bind(root + "/linkdir/file", root))->Open(FB::kAccessRead, 0), 0u);
    uint32_t end = 0;
    ListAll(Bind(root + "/linkdir/", root), &end);
    EXPECT_EQ(end, api::kFbAccessDenied);
    EXPECT_EQ(AsDir(Bind(root + "/linkdir/", root))->Delete("file"), uint32_t(ELOOP));
    FILE_INFO info = Info(Bind(root + "/linkfile", root));
    info.modificationTime = FB::UnixTimeToFileTime(1);
    EXPECT_EQ(Bind(root + "/linkdir/file", root)->SetInfo(&info, true), api::kFbAccessDenied);
    EXPECT_EQ(TreeDigest(outside), before);

    // Inside the root everything works, links included as plain entries.
    CSmartPtr<FB::IFile> ok = AsFile(Bind(root + "/a/b/c", root));
    ASSERT_EQ(ok->Create(0, FB::kCreateNew | FB::kCreateMakeParents), 0u);
    uint32_t n = 2;
    ASSERT_EQ(ok->Write("ok", &n, FB::kCurrentPosition), 0u);
    ASSERT_EQ(ok->Close(), 0u);
    EXPECT_EQ(plat::testing::ReadFile(root + "/a/b/c"), "ok");
    EXPECT_EQ(ShOut("stat -c %a " + Quote(root + "/a") + " " + Quote(root + "/a/b")), "755\n755");
    EXPECT_EQ(AsFile(Bind(root + "/a/b/c", root))->Create(0, FB::kCreateNew), api::kFbFileExists);
    ASSERT_EQ(AsDir(Bind(root + "/", root))->MakeDir("m/n"), 0u);
    EXPECT_EQ(ShOut("test -d " + Quote(root + "/m/n") + " && echo yes"), "yes");
    end = 0;
    std::set<std::string> listed = ListAll(Bind(root + "/", root), &end);
    EXPECT_EQ(end, api::kFbNoMoreElements);
    EXPECT_EQ(listed, (std::set<std::string>{root + "/a/", root + "/linkdir", root + "/linkfile",
                                             root + "/m/"}));
    ASSERT_EQ(AsDir(Bind(root + "/", root))->Delete("linkdir"), 0u);
    EXPECT_EQ(TreeDigest(outside), before);
    EXPECT_EQ(AsDir(Bind(root + "/", root))->Delete(String()), api::kFbAccessDenied);
}

TEST(PosixObjects, NumberTexts) {
    char buffer[32];
    EXPECT_STREQ(FB::_ui64toa(18446744073709551615ull, buffer, 16), "18446744073709551615");
    EXPECT_STREQ(FB::_ultoa(4294967295u, buffer, 2), "4294967295");
    EXPECT_STREQ(FB::_ultoa(0, buffer, 10), "0");
}

// The meta storage binds restore targets below its root through these
// objects: a link in the target tree is not followed.
TEST(PosixObjects, MetaStorageTargetsStayBelowRoot) {
    TempDir t;
    const std::string root = t / "target";
    const std::string outside = t / "outside";
    Sh("mkdir -p " + Quote(root) + " " + Quote(outside) + " && printf secret > " +
       Quote(outside + "/f") + " && ln -s " + Quote(outside) + " " + Quote(root + "/d"));
    const std::string before = TreeDigest(outside);
    CSmartPtr<FB::IStorage> storage;
    ASSERT_EQ(FB::CreateInstance<FB::CMetaStorage>(FB::IID_IStorage, storage.OutVoid()), 0u);
    ASSERT_EQ(storage->ChangeRoot(root), 0u);
    CSmartPtr<IFileSystemObject> object;
    ASSERT_EQ(storage->BindToFSObject(root + "/d/f", &object), 0u);
    CSmartPtr<FB::IFile> file = AsFile(object);
    EXPECT_NE(file->Create(0, FB::kCreateReplace | FB::kCreateMakeParents), 0u);
    EXPECT_EQ(storage->BindToFSObject(root + "/../outside/f", &object), api::kFbBadPath);
    ASSERT_EQ(storage->BindToFSObject(root + "/ok/g", &object), 0u);
    CSmartPtr<FB::IFile> inside = AsFile(object);
    ASSERT_EQ(inside->Create(0, FB::kCreateNew | FB::kCreateMakeParents), 0u);
    EXPECT_EQ(inside->Close(), 0u);
    EXPECT_EQ(TreeDigest(outside), before);
    EXPECT_EQ(ShOut("test -f " + Quote(root + "/ok/g") + " && echo made"), "made");
}
