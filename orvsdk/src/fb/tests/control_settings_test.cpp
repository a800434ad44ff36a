// The settings check of a run over temp trees: where a new backup goes (task
// folder, task file, chain folders, the parent cases), what it records as
// made, the latest increment, restore mode's own-volume flag, retargeting,
// and browse mode's walk of a real chain.
#include <gtest/gtest.h>

#include <string>

#include "fb/fb_bag.h"
#include "fb/fb_controller.h"
#include "fb/fb_engine.h"
#include "posix_test_kit.h"
#include "storage_kit.h"

namespace {

using namespace FB;  // NOLINT
using fbtest::Lines;
using fbtest::Sh;
using fbtest::ShOut;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::TempDir;
using plat::testing::WriteFile;

const String kFL0 = "FL000000000000000000/";

CSmartPtr<IPropertyBag> Bag() {
    CSmartPtr<IPropertyBag> bag;
    EXPECT_EQ(CreatePropertyBag(&bag), 0u);
    return bag;
}

struct Validated {
    uint32_t rc = 0;
    CSmartPtr<IPropertyBag> bag;
    std::vector<CPropertyController::Creation> made;
    CRunCreations list;
    StringList constraints;
};

Validated Validate(uint32_t mode, IPropertyBag* given) {
    Validated v;
    CPropertyController controller(mode);
    controller.SetCreations(&v.list);
    v.rc = controller.ValidateSettings(CSmartPtr<IPropertyBag>(given), nullptr);
    EXPECT_EQ(controller.GetPropertyBag(&v.bag), 0u);
    v.made = controller.Made();
    v.constraints = controller.Constraints();
    return v;
}

std::vector<std::string> MadePaths(const Validated& v) {
    std::vector<std::string> out;
    for (const auto& c : v.made) {
        out.push_back(c.path + (c.isFolder ? " dir" : " file"));
    }
    return out;
}

// The number in a chain folder name "PREFIX<digits>/" at the end of `path`.
int64_t ChainValue(const String& path, const std::string& prefix) {
    const String folder = FBPathGetLastComponent(FBPathUnslashify(path));
    EXPECT_TRUE(folder.startsWith(String(prefix))) << path;
    EXPECT_EQ(folder.size(), prefix.size() + 18) << path;
    return std::stoll(folder.substr(prefix.size()));
}

TEST(ControlCreate, NewTaskFolderGetsTheTaskFileAndTheFirstChainFolder) {
    TempDir t;
    const std::string before = ShOut("cd " + Quote(t.path()) + " && find . | sort");
    CSmartPtr<IPropertyBag> given = Bag();
    given->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String(t / "b")));
    given->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS,
                 Variant(StringList{"/src/b.txt", "/src/a/", "/src/a/x", "/src/ab"}));
    given->Write(FB_PROPERTY_INCLUDE_MASK, Variant("*.txt"));
    given->Write(FB_PROPERTY_EXCLUDE_MASK, Variant("tmp/"));
    given->Write(FB_PROPERTY_FILESPLIT_SIZE, Variant(0u));

    Validated v = Validate(CPropertyController::kModeCreate, given);
    ASSERT_EQ(v.rc, 0u);
    EXPECT_EQ(v.bag->ReadString(FB_PROPERTY_ARCHIVE_PATH), String(t / "b/") + kFL0);
    EXPECT_EQ(ReadFile(t / "b/task_file.vft"),
              "/src/a/ <I>*.txt</I> <E>tmp/</E>\r\n"
              "/src/ab <I>*.txt</I> <E>tmp/</E>\r\n"
              "/src/b.txt <I>*.txt</I> <E>tmp/</E>\r\n");
    EXPECT_EQ(v.bag->ReadStringList(FB_PROPERTY_WORKINGSET_CONSTRAINTS),
              (StringList{"/src/a/ <I>*.txt</I> <E>tmp/</E>", "/src/ab <I>*.txt</I> <E>tmp/</E>",
                          "/src/b.txt <I>*.txt</I> <E>tmp/</E>"}));
    EXPECT_EQ(v.bag->ReadUInt(FB_PROPERTY_IGNORE_ERRORS), 1u);
    EXPECT_EQ(v.bag->ReadUInt(FB_PROPERTY_OPEN_MODE), CPropertyController::kModeCreate);
    // POSIX files have no size limit: the split size stays.
    EXPECT_EQ(v.bag->ReadUInt(FB_PROPERTY_FILESPLIT_SIZE), 0u);
    // The caller's bag is not changed.
    EXPECT_EQ(given->ReadString(FB_PROPERTY_ARCHIVE_PATH), String(t / "b"));

    // What was made is what was recorded, and nothing else is there.
    EXPECT_EQ(MadePaths(v), (std::vector<std::string>{t / "b/ dir", t / "b/task_file.vft file"}));
    ASSERT_EQ(v.list.Count(), 2u);
    EXPECT_EQ(v.list.Entries()[0].path, String(t / "b/"));
    EXPECT_EQ(v.list.Entries()[1].path, String(t / "b/task_file.vft"));
    EXPECT_EQ(ShOut("cd " + Quote(t.path()) + " && find . | sort"),
              before + "\n./b\n./b/task_file.vft");
}

TEST(ControlCreate, EveryFolderMadeOnTheWayIsRecordedOutermostFirst) {
    TempDir t;
    CSmartPtr<IPropertyBag> given = Bag();
    given->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String(t / "x/y/b/")));
    given->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{"/src/"}));
    Validated v = Validate(CPropertyController::kModeCreate, given);
    ASSERT_EQ(v.rc, 0u);
    EXPECT_EQ(MadePaths(v),
              (std::vector<std::string>{t / "x/ dir", t / "x/y/ dir", t / "x/y/b/ dir",
                                        t / "x/y/b/task_file.vft file"}));
    EXPECT_EQ(ReadFile(t / "x/y/b/task_file.vft"), "/src/\r\n");
}

TEST(ControlCreate, ChainFolderOfAnExistingTaskFile) {
    struct Case {
        const char* name;
        uint32_t forceOverwrite;
        bool expectZero;
    };
    const Case cases[] = {
        {"a later backup is named after now", 0, false},
        {"force overwrite reuses the first chain folder", 1, true},
    };
    for (const Case& c : cases) {
        TempDir t;
        Sh("mkdir -p " + Quote(t / "b") + " && printf '/old/\\r\\n' > " +
           Quote(t / "b/task_file.vft"));
        CSmartPtr<IPropertyBag> given = Bag();
        given->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String(t / "b")));
        given->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{"/new/"}));
        given->Write(FB_PROPERTY_FORCE_OVERWRITE, Variant(c.forceOverwrite));
        const int64_t before = int64_t(CPropertyController::currentTimeValue());
        Validated v = Validate(CPropertyController::kModeCreate, given);
        const int64_t after = int64_t(CPropertyController::currentTimeValue());
        ASSERT_EQ(v.rc, 0u) << c.name;
        const String path = v.bag->ReadString(FB_PROPERTY_ARCHIVE_PATH);
        EXPECT_TRUE(path.startsWith(String(t / "b/FL"))) << path;
        const int64_t value = ChainValue(path, "FL");
        if (c.expectZero) {
            EXPECT_EQ(value, 0) << c.name;
        } else {
            EXPECT_GE(value, before) << c.name;
            EXPECT_LE(value, after) << c.name;
        }
        // No parent: the task file is written again from the settings, and
        // nothing counts as made by this run.
        EXPECT_EQ(ReadFile(t / "b/task_file.vft"), "/new/\r\n") << c.name;
        EXPECT_TRUE(v.made.empty()) << c.name;
    }
}

TEST(ControlCreate, UniqueNamesMakeATaskFolderNamedAfterTheTime) {
    TempDir t;
    CSmartPtr<IPropertyBag> given = Bag();
    given->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String(t / "b/")));
    given->Write(FB_PROPERTY_GENERATE_UNIQUE_NAMES, Variant(1u));
    given->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{"/src/"}));
    Validated v = Validate(CPropertyController::kModeCreate, given);
    ASSERT_EQ(v.rc, 0u);
    const String path = v.bag->ReadString(FB_PROPERTY_ARCHIVE_PATH);
    const std::set<std::string> folders = Lines("cd " + Quote(t / "b") + " && ls");
    ASSERT_EQ(folders.size(), 1u);
    const std::string task = *folders.begin();
    EXPECT_EQ(task.find('\n'), std::string::npos);
    EXPECT_EQ(task.find(' '), std::string::npos);
    EXPECT_EQ(task.find(':'), std::string::npos);
    EXPECT_EQ(path, String(t / "b/") + task + "/" + kFL0);
    EXPECT_EQ(ReadFile(t / "b/" + task + "/task_file.vft"), "/src/\r\n");
}

// A first backup's chain folder with its data file, written at a known time.
void MakeParentFile(const std::string& path, int64_t when) {
    Sh("mkdir -p " + Quote(path.substr(0, path.rfind('/'))) + " && printf x > " + Quote(path) +
       " && touch -d @" + std::to_string(when) + " " + Quote(path));
}

TEST(ControlCreate, IncrementGoesBesideItsParentAndKeepsTheTaskFile) {
    struct Case {
        const char* name;
        bool dateGiven;
        uint32_t unique;
        bool taskFolderGiven;  // the archive path names the task folder, not the chain folder
    };
    const Case cases[] = {
        {"named after the parent's date", false, 0, false},
        {"named after the given date", true, 0, false},
        {"named after now", false, 1, false},
        {"the task folder named", false, 0, true},
    };
    const int64_t when = 1500000000;
    const DATE given28 = DateFromUnixTime(1600000000);
    for (const Case& c : cases) {
        TempDir t;
        const std::string chain = t / "task/FL000000000000000000/";
        MakeParentFile(chain + "archive.vfi", when);
        ASSERT_TRUE(WriteFile(t / "task/task_file.vft", "/old/ <I>*.c</I>\r\n"));
        CSmartPtr<IPropertyBag> given = Bag();
        given->Write(FB_PROPERTY_ARCHIVE_PATH,
                     Variant(String(c.taskFolderGiven ? t / "task" : chain)));
        given->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(String(chain + "archive.vfi")));
        given->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(2u));
        given->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{"/new/"}));
        given->Write(FB_PROPERTY_GENERATE_UNIQUE_NAMES, Variant(c.unique));
        if (c.dateGiven) {
            given->Write(FB_PROPERTY_PARENT_ARCHIVE_DATE, Variant::fromDate(given28));
        }
        const int64_t before = int64_t(CPropertyController::currentTimeValue());
        Validated v = Validate(CPropertyController::kModeCreate, given);
        ASSERT_EQ(v.rc, 0u) << c.name;
        const String path = v.bag->ReadString(FB_PROPERTY_ARCHIVE_PATH);
        EXPECT_EQ(FBPathGetParentPath(FBPathUnslashify(path)), String(t / "task/")) << path;
        const int64_t value = ChainValue(path, "FL");
        const DATE parentDate = c.dateGiven ? given28 : DateFromUnixTime(when);
        if (c.unique != 0) {
            EXPECT_GE(value, before) << c.name;
        } else {
            EXPECT_EQ(value, int64_t(parentDate)) << c.name;
        }
        EXPECT_EQ(v.bag->ReadDate(FB_PROPERTY_PARENT_ARCHIVE_DATE), parentDate) << c.name;
        // The chain keeps its task file; the lines come from it, masks and all.
        EXPECT_EQ(ReadFile(t / "task/task_file.vft"), "/old/ <I>*.c</I>\r\n") << c.name;
        EXPECT_EQ(v.bag->ReadStringList(FB_PROPERTY_WORKINGSET_CONSTRAINTS),
                  (StringList{"/old/ <I>*.c</I>"}))
            << c.name;
        EXPECT_TRUE(v.made.empty()) << c.name;
    }
}

TEST(ControlCreate, DifferentialOverASectorArchiveGetsItsDiffFolder) {
    TempDir t;
    MakeParentFile(t / "disk.arc", 1500000000);
    CSmartPtr<IPropertyBag> given = Bag();
    given->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String(t / "out")));
    given->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(String(t / "disk.arc")));
    given->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(1u));
    given->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{"/src/"}));
    const int64_t before = int64_t(CPropertyController::currentTimeValue());
    Validated v = Validate(CPropertyController::kModeCreate, given);
    const int64_t after = int64_t(CPropertyController::currentTimeValue());
    ASSERT_EQ(v.rc, 0u);
    const String path = v.bag->ReadString(FB_PROPERTY_ARCHIVE_PATH);
    ASSERT_TRUE(path.endsWith("/" + kFL0)) << path;
    const String diff = FBPathGetParentPath(FBPathUnslashify(path));
    EXPECT_EQ(FBPathGetParentPath(FBPathUnslashify(diff)), String(t / "out/"));
    const int64_t value = ChainValue(diff, "DIFF");
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
    EXPECT_EQ(ReadFile(diff + "task_file.vft"), "/src/\r\n");
    EXPECT_EQ(MadePaths(v), (std::vector<std::string>{t / "out/ dir", diff + " dir",
                                                      diff + "task_file.vft file"}));
    // The sector archive beside it is untouched.
    EXPECT_EQ(ReadFile(t / "disk.arc"), "x");
}

TEST(ControlCreate, DiffFolderNamedByTheCaller) {
    struct Case {
        const char* folder;
        uint32_t rc;
    };
    const Case cases[] = {
        {"sub/inner", 0},
        {"../escape", api::kFbBadPath},
        {"/abs/", api::kFbBadPath},
        {"a/./b", api::kFbBadPath},
    };
    for (const Case& c : cases) {
        TempDir t;
        MakeParentFile(t / "disk.arc", 1500000000);
        CSmartPtr<IPropertyBag> given = Bag();
        given->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String(t / "out/")));
        given->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(String(t / "disk.arc")));
        given->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(1u));
        given->Write(FB_PROPERTY_DIFF_ARCHIVE_DIRECTORY, Variant(c.folder));
        given->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{"/src/"}));
        const std::string before = ShOut("cd " + Quote(t.path()) + " && find . | sort");
        Validated v = Validate(CPropertyController::kModeCreate, given);
        EXPECT_EQ(v.rc, c.rc) << c.folder;
        if (c.rc != 0) {
            EXPECT_EQ(ShOut("cd " + Quote(t.path()) + " && find . | sort"), before) << c.folder;
            EXPECT_TRUE(v.made.empty());
            continue;
        }
        EXPECT_EQ(v.bag->ReadString(FB_PROPERTY_ARCHIVE_PATH), String(t / "out/sub/inner/") + kFL0);
        EXPECT_EQ(ReadFile(t / "out/sub/inner/task_file.vft"), "/src/\r\n");
        EXPECT_EQ(MadePaths(v), (std::vector<std::string>{t / "out/ dir", t / "out/sub/ dir",
                                                          t / "out/sub/inner/ dir",
                                                          t / "out/sub/inner/task_file.vft file"}));
    }
}

TEST(ControlCreate, BadParentIsRefusedBeforeAnythingIsMade) {
    struct Case {
        const char* name;
        std::string parent;
        uint32_t type;
        uint32_t rc;
    };
    TempDir t;
    MakeParentFile(t / "p/archive.vfi", 1500000000);
    const Case cases[] = {
        {"an unknown parent kind", t / "p/archive.vfi", 3, api::kFbInvalidArg},
        // Its chain folder would be the root: no task folder above it.
        {"a parent in the root", "/", 2, api::kFbBadPath},
    };
    for (const Case& c : cases) {
        CSmartPtr<IPropertyBag> given = Bag();
        given->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String(t / "out")));
        given->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(String(c.parent)));
        given->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(c.type));
        Validated v = Validate(CPropertyController::kModeCreate, given);
        EXPECT_EQ(v.rc, c.rc) << c.name;
        EXPECT_EQ(ShOut("test -e " + Quote(t / "out") + " || echo absent"), "absent") << c.name;
        EXPECT_TRUE(v.made.empty()) << c.name;
    }
}

TEST(ControlCreate, LatestIncrementIsTheNewestChainFolder) {
    TempDir t;
    const std::string task = t / "task/";
    MakeParentFile(task + "FL000000000000000000/archive.vfi", 1500000000);
    MakeParentFile(task + "FL000000000000000005/archive.vfi", 1500000000);
    MakeParentFile(task + "other/archive.vfi", 1500000000);
    Sh("mkdir -p " + Quote(task + "FLbroken"));
    // The status-change time orders them: FL...05 changes last.
    Sh("sleep 1.1 && chmod 600 " + Quote(task + "FL000000000000000005/archive.vfi"));
    Sh("sleep 1.1 && chmod 600 " + Quote(task + "other/archive.vfi"));
    ASSERT_TRUE(WriteFile(task + "task_file.vft", "/src/\r\n"));

    CSmartPtr<IPropertyBag> given = Bag();
    given->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String(t / "task")));
    given->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH,
                 Variant(String(task + "FL000000000000000000/archive.vfi")));
    given->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(2u));
    given->Write(FB_PROPERTY_FIND_LATEST_INCREMENT, Variant(1u));
    Validated v = Validate(CPropertyController::kModeCreate, given);
    ASSERT_EQ(v.rc, 0u);
    EXPECT_EQ(v.bag->ReadString(FB_PROPERTY_PARENT_ARCHIVE_PATH),
              String(task + "FL000000000000000005/archive.vfi"));

    // A chain folder that cannot be listed: no latest increment.
    CSmartPtr<IPropertyBag> lost = Bag();
    lost->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String(t / "gone/FL000000000000000000/")));
    lost->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(String(t / "gone/FL0/archive.vfi")));
    lost->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(2u));
    lost->Write(FB_PROPERTY_FIND_LATEST_INCREMENT, Variant(1u));
    EXPECT_EQ(Validate(CPropertyController::kModeCreate, lost).rc, api::kFbNoLatestIncrement);
    EXPECT_EQ(ShOut("test -e " + Quote(t / "gone") + " || echo absent"), "absent");
}

TEST(ControlRestore, TargetOnTheBackupVolumeIsNoted) {
    const String archive =
        "voz://disk1.part2.partlog2.primaryyes/b/FL000000000000000000/archive.vfi";
    struct Case {
        const char* name;
        String archive;
        const char* root;
        uint32_t sector;
        uint32_t rc;
        int flag;  // -1: not written
    };
    const Case cases[] = {
        {"same volume", archive, "voz://disk1.part2.partlog2.primaryyes/r/", 0, 0, 1},
        {"another volume", archive, "voz://disk1.part3.partlog3.primaryyes/", 0, 0, 0},
        {"a POSIX target", archive, "/tmp/r/", 0, 0, -1},
        {"a sector archive", archive, "voz://disk1.part2.partlog2.primaryyes/r/", 1, 0, -1},
        {"a POSIX backup", "/x/FL0/archive.vfi", "voz://disk1.part2.partlog2.primaryyes/", 0, 0,
         -1},
        {"a target that does not parse", archive, "relative/r/", 0, api::kFbBadPath, -1},
    };
    for (const Case& c : cases) {
        CSmartPtr<IPropertyBag> given = Bag();
        given->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(c.archive));
        given->Write(FB_PROPERTY_RESTORE_ROOT, Variant(c.root));
        given->Write(FB_PROPERTY_ARCHIVE_IS_SECTOR, Variant(c.sector));
        Validated v = Validate(CPropertyController::kModeRestore, given);
        EXPECT_EQ(v.rc, c.rc) << c.name;
        Variant flag;
        const bool present = v.bag->Read(FB_PROPERTY_RESTORE_TO_ARCHIVE_VOLUME, flag);
        EXPECT_EQ(present ? int(flag.ToUInt()) : -1, c.flag) << c.name;
        EXPECT_EQ(v.bag->ReadUInt(FB_PROPERTY_OPEN_MODE), CPropertyController::kModeRestore);
    }
}

TEST(ControlRestore, ConstraintsMoveToAnotherVolume) {
    struct Case {
        const char* name;
        const char* source;
        const char* target;
        StringList in;
        StringList out;
    };
    const Case cases[] = {
        {"volume to volume, masks kept",
         "voz://disk1.part2.partlog2.primaryyes/",
         "voz://disk3.part1.partlog1.primaryno/",
         {"voz://disk1.part2.partlog2.primaryyes/a/b/ <I>*.doc</I> <E>x/y/</E>",
          "voz://disk4.part1.partlog1.primaryyes/z/", "/home/u/"},
         {"voz://disk3.part1.partlog1.primaryno/a/b/ <I>*.doc</I> <E>x/y/</E>",
          "voz://disk4.part1.partlog1.primaryyes/z/", "/home/u/"}},
        {"drive to drive takes backslashes",
         "C:/",
         "D:/x/",
         {"C:/Users/ann/ <I>a/b</I>", "E:/k/"},
         {"D:\\Users\\ann\\ <I>a/b</I>", "E:/k/"}},
    };
    for (const Case& c : cases) {
        CSmartPtr<IPropertyBag> bag = Bag();
        bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(c.in));
        CPropertyController controller(CPropertyController::kModeRestore);
        ASSERT_EQ(controller.RetargetConstraints(bag, c.source, c.target), 0u) << c.name;
        EXPECT_EQ(bag->ReadStringList(FB_PROPERTY_WORKINGSET_CONSTRAINTS), c.out) << c.name;
    }
    CSmartPtr<IPropertyBag> bag = Bag();
    CPropertyController controller(CPropertyController::kModeRestore);
    EXPECT_EQ(controller.RetargetConstraints(bag, "", "/x/"), api::kFbBadPath);
    EXPECT_EQ(controller.RetargetConstraints(bag, "/x/", "nowhere"), api::kFbBadPath);
}

TEST(ControlSettings, SftpPathPartsWithoutItsSecrets) {
    CSmartPtr<IPropertyBag> given = Bag();
    given->Write(
        FB_PROPERTY_ARCHIVE_PATH,
        Variant("sftp://ann:pw9@h.example:2222/bk/FL0/archive.vfi?pub=*k1*prv=*k2*pas=*pp"));
    Validated v = Validate(CPropertyController::kModeBrowse, given);
    EXPECT_NE(v.rc, 0u);
    EXPECT_EQ(v.bag->ReadString(FB_PROPERTY_ARCHIVE_PATH),
              String("sftp://ann:pw9@h.example:2222/bk/FL0/archive.vfi"));
    StringList parts;
    for (uint32_t i = 0; i < FB_PROPERTY_SFTP_COUNT; ++i) {
        parts.push_back(v.bag->ReadString(FB_PROPERTY_SFTP_FIRST + i));
    }
    EXPECT_EQ(parts, (StringList{"ann", "h.example", "2222", "/bk/FL0/archive.vfi", "k1"}));
    // The private key and passphrase are in no setting.
    CSmartPtr<ISerial> serial;
    ASSERT_EQ(serial.QueryFrom(v.bag.get(), IID_ISerial), 0u);
    uint8_t* stream = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(serial->SaveToStream(&stream, &length), 0u);
    const std::string bytes(reinterpret_cast<char*>(stream), length);
    serial->FreeStream(stream);
    EXPECT_EQ(bytes.find("k2"), std::string::npos);
    EXPECT_EQ(bytes.find("pp"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Browse mode over a chain made the way a run makes it: the settings check
// places each backup, the backup storage writes it.

struct Made {
    String index;  // the backup's data file
    uint64_t id = 0;
};

Made MakeBackup(IPropertyBag* given, const std::string& password = std::string()) {
    Made made;
    if (!password.empty()) {
        storage_kit::SetPassword(given, password);
        given->Write(FB_PROPERTY_ARCHIVE_PASSWORD_TYPE, Variant(7u));
    }
    Validated v = Validate(CPropertyController::kModeCreate, given);
    EXPECT_EQ(v.rc, 0u);
    const String folder = v.bag->ReadString(FB_PROPERTY_ARCHIVE_PATH);
    storage_kit::Opened o = storage_kit::OpenBackup(folder, kBackupCreate, v.bag);
    EXPECT_EQ(o.rc, 0u) << folder;
    if (o.rc != 0) {
        return made;
    }
    EXPECT_EQ(storage_kit::AppendFolder(o.storage, o.backup, "/data/"), 0u);
    EXPECT_EQ(storage_kit::AppendFile(o.storage, o.backup, "/data/a.txt", "abc", password), 0u);
    EXPECT_EQ(o.backup->CommitMetaData(), 0u);
    made.index = folder + kBackupDataFileName;
    made.id = o.bag->ReadUInt64(FB_PROPERTY_ARCHIVE_ID);
    o.storage->Close();
    return made;
}

CSmartPtr<IPropertyBag> ChainBag(const std::string& path, const String& parent, DATE date) {
    CSmartPtr<IPropertyBag> bag = Bag();
    bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String(path)));
    bag->Write(FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(StringList{"/data/"}));
    bag->Write(FB_PROPERTY_INCLUDE_MASK, Variant("*.txt"));
    if (!parent.empty()) {
        bag->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(parent));
        bag->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(2u));
        bag->Write(FB_PROPERTY_PARENT_ARCHIVE_DATE, Variant::fromDate(date));
    }
    return bag;
}

Validated Browse(const String& path, const std::string& password = std::string()) {
    CSmartPtr<IPropertyBag> given = Bag();
    given->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(path));
    if (!password.empty()) {
        storage_kit::SetPassword(given, password);
    }
    return Validate(CPropertyController::kModeBrowse, given);
}

TEST(ControlBrowse, WalkOfAChainToItsBase) {
    TempDir t;
    const Made base = MakeBackup(ChainBag(t / "task", String(), 0));
    ASSERT_FALSE(base.index.empty());
    EXPECT_EQ(base.index, String(t / "task/") + kFL0 + "archive.vfi");
    const String baseChain = FBPathGetParentPath(base.index);
    const Made first = MakeBackup(ChainBag(baseChain, base.index, DateFromUnixTime(1600000000)));
    ASSERT_FALSE(first.index.empty());
    const Made second = MakeBackup(
        ChainBag(FBPathGetParentPath(first.index), first.index, DateFromUnixTime(1700000000)));
    ASSERT_FALSE(second.index.empty());
    EXPECT_EQ(ChainValue(FBPathGetParentPath(second.index), "FL"),
              int64_t(DateFromUnixTime(1700000000)));
    // One task file for the whole chain.
    EXPECT_EQ(ReadFile(t / "task/task_file.vft"), "/data/ <I>*.txt</I>\r\n");

    struct Case {
        const char* name;
        String path;
        uint64_t parentId;
        uint64_t baseId;
        uint32_t kind;
        String location;
    };
    const Case cases[] = {
        {"the second increment", second.index, first.id, base.id, 2, base.index},
        {"the first increment", first.index, base.id, base.id, 2, base.index},
        {"the base", base.index, 0, 0, 0, String()},
    };
    for (const Case& c : cases) {
        Validated v = Browse(c.path);
        EXPECT_EQ(v.rc, 0u) << c.name;
        EXPECT_EQ(v.bag->ReadUInt(FB_PROPERTY_STATE), 0u) << c.name;
        EXPECT_EQ(v.bag->ReadUInt64(FB_PROPERTY_PARENT_ARCHIVE_ID), c.parentId) << c.name;
        EXPECT_EQ(v.bag->ReadUInt64(FB_PROPERTY_BASE_ARCHIVE_ID), c.baseId) << c.name;
        EXPECT_EQ(v.bag->ReadUInt(FB_PROPERTY_BASE_KIND), c.kind) << c.name;
        EXPECT_EQ(v.bag->ReadString(FB_PROPERTY_PARENT_LOCATION), c.location) << c.name;
        // The task file's lines and masks come with it.
        EXPECT_EQ(v.bag->ReadStringList(FB_PROPERTY_WORKINGSET_CONSTRAINTS), StringList{"/data/"})
            << c.name;
        EXPECT_EQ(v.bag->ReadString(FB_PROPERTY_INCLUDE_MASK), String("*.txt")) << c.name;
        // The archive path in use stays in property 8; 43 is not touched.
        EXPECT_EQ(v.bag->ReadString(FB_PROPERTY_ARCHIVE_PATH), c.path) << c.name;
        Variant relocated;
        EXPECT_FALSE(v.bag->Read(FB_PROPERTY_RELOCATED_PATH, relocated)) << c.name;
        EXPECT_TRUE(v.made.empty()) << c.name;
    }
    EXPECT_NE(first.id, 0u);
    EXPECT_NE(base.id, 0u);
}

TEST(ControlBrowse, ChainOverASectorArchiveEndsThere) {
    struct Case {
        const char* parent;  // in the folder the differential goes into
        uint32_t kind;
    };
    const Case cases[] = {
        {"out/disk.arc", 1},
        {"out/gone.vfi", 0},
    };
    for (const Case& c : cases) {
        TempDir t;
        MakeParentFile(t / "out/disk.arc", 1500000000);
        CSmartPtr<IPropertyBag> bag = ChainBag(t / "out", String(), 0);
        bag->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(String(t / c.parent)));
        bag->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(1u));
        const Made diff = MakeBackup(bag);
        ASSERT_FALSE(diff.index.empty()) << c.parent;
        Validated v = Browse(diff.index);
        EXPECT_EQ(v.rc, 0u) << c.parent;
        EXPECT_EQ(v.bag->ReadUInt(FB_PROPERTY_STATE), 0u) << c.parent;
        EXPECT_EQ(v.bag->ReadUInt(FB_PROPERTY_BASE_KIND), c.kind) << c.parent;
        EXPECT_EQ(v.bag->ReadString(FB_PROPERTY_PARENT_LOCATION), String(t / c.parent)) << c.parent;
        EXPECT_EQ(v.bag->ReadUInt64(FB_PROPERTY_BASE_ARCHIVE_ID), 0u) << c.parent;
        // The task file of the differential's own folder.
        EXPECT_EQ(v.bag->ReadString(FB_PROPERTY_INCLUDE_MASK), String("*.txt")) << c.parent;
    }
}

TEST(ControlBrowse, ChainLeadingBackIntoItselfEnds) {
    TempDir t;
    const Made base = MakeBackup(ChainBag(t / "task", String(), 0));
    ASSERT_FALSE(base.index.empty());
    const Made next = MakeBackup(
        ChainBag(FBPathGetParentPath(base.index), base.index, DateFromUnixTime(1600000000)));
    ASSERT_FALSE(next.index.empty());
    // The increment names itself as its parent (both paths have one length).
    const std::string vfp = FBPathGetParentPath(next.index) + "archive.vfp";
    std::string bytes = ReadFile(vfp);
    const size_t at = bytes.find(base.index);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(base.index.size(), next.index.size());
    bytes.replace(at, base.index.size(), next.index);
    ASSERT_TRUE(WriteFile(vfp, bytes));
    Validated v = Browse(next.index);
    EXPECT_EQ(v.rc, api::kFbCorrupted);
    EXPECT_EQ(v.bag->ReadUInt(FB_PROPERTY_STATE), api::kFbCorrupted);
}

TEST(ControlBrowse, PasswordProtectedChainAsksForThePassword) {
    TempDir t;
    const Made base = MakeBackup(ChainBag(t / "task", String(), 0), "s3cret");
    ASSERT_FALSE(base.index.empty());
    Validated v = Browse(base.index);
    EXPECT_EQ(v.rc, api::kFbPasswordProtected);
    EXPECT_EQ(v.bag->ReadUInt(FB_PROPERTY_STATE), api::kFbPasswordProtected);
    EXPECT_EQ(v.bag->ReadUInt(FB_PROPERTY_ARCHIVE_PASSWORD_TYPE), 7u);

    Validated right = Browse(base.index, "s3cret");
    EXPECT_EQ(right.rc, 0u);
    EXPECT_EQ(right.bag->ReadUInt(FB_PROPERTY_STATE), 0u);
}

TEST(ControlBrowse, MissingBackupOrTaskFile) {
    TempDir t;
    Validated missing = Browse(String(t / "none/FL0/archive.vfi"));
    EXPECT_NE(missing.rc, 0u);
    EXPECT_EQ(missing.bag->ReadUInt(FB_PROPERTY_STATE), missing.rc);
    EXPECT_EQ(missing.bag->ReadUInt64(FB_PROPERTY_BASE_ARCHIVE_ID), 0u);

    // A backup whose task file is gone is still browsed; its constraints
    // stay those of the caller.
    const Made base = MakeBackup(ChainBag(t / "task", String(), 0));
    ASSERT_FALSE(base.index.empty());
    Sh("rm " + Quote(t / "task/task_file.vft"));
    CPropertyController controller(CPropertyController::kModeBrowse);
    CSmartPtr<IPropertyBag> bag = Bag();
    bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(base.index));
    EXPECT_EQ(controller.LoadConstraints(bag), api::kFbNotFound);
    Validated v = Browse(base.index);
    EXPECT_EQ(v.rc, 0u);
}

}  // namespace
