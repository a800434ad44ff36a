// The objects over library-mounted volumes on a FAT image made by
// mkfs.vfat and mtools: listings that agree with mdir, a volume without
// streams still read for a backup, writes that fsck.vfat finds clean; the
// argument and state refusals; the result and attribute mappings.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "core/api/result_codes.h"
#include "enginetest/mem_device.h"
#include "fb/fb_vozd.h"
#include "vozd_kit.h"

using namespace vozdtest;
using FB::StringList;

namespace {

// Two groups of tests share the volume name kVolume and the helpers of vozd_kit.h. The VozdFat
// tests build a fresh image with outside tools, work on it through file system objects, then have
// those same outside tools list, print or check the image, so the library is not judged by its own
// reading. The VozdObjects tests need no such tools: they make objects over a blank device or
// none, or call the mapping and parsing functions directly on hand-made values. Where a test
// changes the image and then checks it with fsck, the volume has to be gone first, which is why
// that work sits in its own block.
#define NEED_FAT_TOOLS() ORV_REQUIRE_TOOL("mkfs.vfat", "mmd", "mcopy", "mdir", "mtype", "fsck.vfat")

// The starting tree is /d/, /d/e/, /d/f.txt, /empty/ and /top.txt, and both files hold the same
// text. The tests rely on these exact names. The order of members matters: image is built from
// dir, so dir has to be declared before it, and being first it is also destroyed last.
struct FatImage {
    TempDir dir;
    std::string image = dir / "fat.img";
    std::string text = "a FAT file\n";

    FatImage() {
        // The size counts blocks of 1024 bytes, so the image is 8 MiB. -C makes the image file
        // itself, so it must not exist yet.
        Sh("mkfs.vfat -C " + Quote(image) + " 8192 >/dev/null");
        EXPECT_TRUE(plat::testing::WriteFile(dir / "f.txt", text));
        // The steps are joined by && because the first copy needs ::/d to be there already; a
        // failed step stops the rest.
        Sh("mmd -i " + Quote(image) + " ::/d ::/d/e ::/empty && mcopy -i " + Quote(image) + " " +
           Quote(dir / "f.txt") + " ::/d/f.txt && mcopy -i " + Quote(image) + " " +
           Quote(dir / "f.txt") + " ::/top.txt");
    }
};

// mdir's recursive bare listing, without its "::" prefix.
std::set<std::string> MdirAll(const std::string& image) {
    std::set<std::string> paths;
    std::istringstream in(ShOut("mdir -i " + Quote(image) + " -/ -b ::/"));
    for (std::string line; std::getline(in, line);) {
        // Lines without the prefix are passed over. "::/d/f.txt" becomes "/d/f.txt", and a folder
        // keeps its closing slash, as in "/empty/".
        if (line.rfind("::", 0) == 0) {
            paths.insert(line.substr(2));
        }
    }
    return paths;
}

TEST(VozdFat, ListingAndReadsAgreeWithMtools) {
    NEED_FAT_TOOLS();
    FatImage fat;
    Volume volume(fat.image);
    // The sets must be equal, so an entry the library leaves out fails the test just as an extra
    // one does.
    EXPECT_EQ(Walk(volume, "/"), MdirAll(fat.image));

    // FAT keeps no streams: a backup read still opens, with none.
    auto object = volume.Bind("/d/f.txt");
    auto file = AsFile(object);
    ASSERT_EQ(file->Open(FB::kAccessReadForBackup, 0), 0u);
    std::string data;
    ASSERT_EQ(ReadAll(file, &data), 0u);
    EXPECT_EQ(data, fat.text);
    CSmartPtr<FB::IFileSystemEnum> streams;
    // Having no streams is not an error of NewEnum: it hands out a working enumerator, and the end
    // shows at the first GetNext.
    ASSERT_EQ(object->NewEnum(FB::kEnumStreams, &streams), 0u);
    CSmartPtr<FB::IFileSystemObject> stream;
    EXPECT_EQ(streams->GetNext(&stream), api::kFbNoMoreElements);
    FB::FILE_INFO info;
    ASSERT_EQ(object->GetInfo(&info), 0u);
    EXPECT_EQ(info.attributes & FB::FB_ATTR_HAS_STREAMS, 0u);
    // The size is the content's 11 bytes, not the space the file takes up in clusters.
    EXPECT_EQ(info.dataSize, fat.text.size());
    // The full path comes back in two parts, and the one inside the volume starts with its slash.
    EXPECT_EQ(info.volumePart, kVolume);
    EXPECT_EQ(info.pathInVolume, "/d/f.txt");
}

TEST(VozdFat, WritesAreCleanForFsck) {
    NEED_FAT_TOOLS();
    FatImage fat;
    // 70000 is more than 65536, so the data does not fit in a single 64 KiB piece.
    const std::string data = Random(70000, 21);
    {
        // The volume and the objects over it end with this block, before fsck.vfat and mtools open
        // the same image file.
        Volume volume(fat.image);
        auto file = AsFile(volume.Bind("/d/e/x/y/new.bin"));
        // /d/e exists but x and y do not; kCreateMakeParents is what lets this succeed.
        ASSERT_EQ(file->Create(0, FB::kCreateReplace | FB::kCreateMakeParents), 0u);
        // The length goes in through a pointer and comes back as the count written, so n has to be
        // set again before each Write.
        uint32_t n = uint32_t(data.size());
        ASSERT_EQ(file->Write(data.data(), &n, FB::kCurrentPosition), 0u);
        EXPECT_EQ(n, data.size());
        uint64_t position = 0;
        EXPECT_EQ(file->GetPosition(&position), 0u);
        EXPECT_EQ(position, data.size());
        // Going back to 5 and writing three bytes replaces bytes 5 to 7 and must leave the rest,
        // so the file is still 70000 bytes long. The expected string below is built by the same
        // replacement.
        EXPECT_EQ(file->SetPosition(5), 0u);
        n = 3;
        ASSERT_EQ(file->Write("XYZ", &n, FB::kCurrentPosition), 0u);
        EXPECT_EQ(file->Close(), 0u);
        // Replacing truncates.
        auto again = AsFile(volume.Bind("/top.txt"));
        // The old content was 11 bytes. If it were not cut, the two new bytes would leave "okFAT
        // file" and a line end, and the mtype check below would fail.
        ASSERT_EQ(again->Create(0, FB::kCreateReplace), 0u);
        n = 2;
        ASSERT_EQ(again->Write("ok", &n, FB::kCurrentPosition), 0u);
        EXPECT_EQ(again->Close(), 0u);
        // Delete is called on the parent folder and takes the child's bare name, not a path from
        // the root.
        EXPECT_EQ(AsDir(volume.Bind("/"))->Delete("empty"), 0u);
    }
    std::string out;
    // With -n fsck.vfat only reports and repairs nothing, so a result of 0 means that the image
    // was consistent as the library left it.
    EXPECT_EQ(RunShell("fsck.vfat -n " + Quote(fat.image), &out), 0) << out;
    std::string expected = data;
    expected.replace(5, 3, "XYZ");
    // Compared inside EXPECT_TRUE, so a mismatch does not print 70000 random bytes.
    EXPECT_TRUE(ShOut("mtype -i " + Quote(fat.image) + " ::/d/e/x/y/new.bin") == expected);
    EXPECT_EQ(ShOut("mtype -i " + Quote(fat.image) + " ::/top.txt"), "ok");
    const std::set<std::string> all = MdirAll(fat.image);
    EXPECT_EQ(all.count("/empty/"), 0u);
    EXPECT_EQ(all.count("/d/e/x/y/new.bin"), 1u);
}

TEST(VozdFat, RefusalsAndStates) {
    NEED_FAT_TOOLS();
    FatImage fat;
    Volume volume(fat.image);

    // A failed information read is reported every time, with its path.
    auto missing = volume.Bind("/no/such.txt");
    FB::FILE_INFO info;
    EXPECT_EQ(missing->GetInfo(&info), api::kFbNotFound);
    EXPECT_EQ(missing->GetInfo(&info), api::kFbNotFound);
    EXPECT_FALSE(missing->Exists());
    CSmartPtr<FB::IErrorInfo> error;
    // The error details are read from the same object that failed, through another of its
    // interfaces. The path they name is the one inside the volume, without the volume part.
    ASSERT_EQ(error.QueryFrom(missing.get(), FB::IID_IErrorInfo), 0u);
    EXPECT_EQ(error->GetErrCode(), api::kFbNotFound);
    EXPECT_EQ(error->GetErrDescription(), "Path: \"/no/such.txt\"");
    FB::FILE_INFO badStamp;
    // The size member tells which structure the caller passed. A default-made FILE_INFO is
    // accepted and 0 is refused, and since the path is missing too, kFbInvalidArg shows that the
    // size is checked before the lookup.
    badStamp.size = 0;
    EXPECT_EQ(missing->GetInfo(&badStamp), api::kFbInvalidArg);
    EXPECT_EQ(missing->GetInfo(nullptr), api::kFbInvalidPointer);
    FB::VOLUME_INFO volumeInfo;
    // This succeeds for a missing file because the question is about the volume, not the path.
    EXPECT_EQ(missing->GetVolumeInfo(&volumeInfo), 0u);
    volumeInfo.size = 3;
    EXPECT_EQ(missing->GetVolumeInfo(&volumeInfo), api::kFbInvalidArg);

    auto file = AsFile(volume.Bind("/top.txt"));
    char buffer[16];
    uint32_t n = sizeof buffer;
    uint32_t count = 0;
    // Binding does not open: until Open or Create succeeds, Read, Close and GetSize all give
    // kFbCannotOpenFile.
    EXPECT_EQ(file->Read(buffer, &n, FB::kCurrentPosition), api::kFbCannotOpenFile);
    EXPECT_EQ(file->Close(), api::kFbCannotOpenFile);
    uint64_t value = 0;
    EXPECT_EQ(file->GetSize(&value), api::kFbCannotOpenFile);
    ASSERT_EQ(file->Open(FB::kAccessRead, 0), 0u);
    // Only kCurrentPosition is taken as a position. An explicit 0 is refused even though the file,
    // just opened, stands there.
    EXPECT_EQ(file->Read(buffer, &n, 0), api::kFbNotImplemented);
    n = 0;
    EXPECT_EQ(file->Read(buffer, &n, FB::kCurrentPosition), api::kFbInvalidArg);
    // n was last set to 0, which alone gives kFbInvalidArg, so the null buffer is found first.
    EXPECT_EQ(file->Read(nullptr, &n, FB::kCurrentPosition), api::kFbInvalidPointer);
    EXPECT_EQ(file->GetSize(nullptr), api::kFbInvalidPointer);
    // A null buffer with length 0 reads nothing and reports a size instead, 65536 bytes.
    EXPECT_EQ(file->LogicalRead(nullptr, 0, &count), 0u);
    EXPECT_EQ(count, 0x10000u);
    // The buffer holds 16 bytes and the file 11, so count comes back as 11 with result 0. Getting
    // the text from its first byte also shows that the refused reads did not move the position.
    ASSERT_EQ(file->LogicalRead(buffer, sizeof buffer, &count), 0u);
    EXPECT_EQ(std::string(buffer, count), fat.text);
    EXPECT_EQ(file->GetMaxSize(&value), 0u);
    EXPECT_GT(value, 0u);
    EXPECT_EQ(file->Close(), 0u);

    // The low two create bits are 1 or 2; an existing file is kept by 2.
    EXPECT_EQ(file->Create(0, 0), api::kFbInvalidArg);
    EXPECT_EQ(file->Create(0, 3), api::kFbInvalidArg);
    // The refusal must come before anything is cut, which the mtype check on the next line
    // confirms.
    EXPECT_EQ(file->Create(0, FB::kCreateNew), api::kFbFileExists);
    EXPECT_EQ(ShOut("mtype -i " + Quote(fat.image) + " ::/top.txt"), fat.text);

    // The root: times are not set, and it stays.
    auto root = volume.Bind("/");
    FB::FILE_INFO times;
    times.modificationTime = 1;
    EXPECT_EQ(root->SetInfo(&times, true), 0u);
    EXPECT_EQ(root->GetPath(), String(kVolume) + "/");

    // Paths that climb are refused where they are bound.
    CSmartPtr<FB::IFileSystemObject> climbing;
    // Worked out, this path would lead to /top.txt, which exists; it is refused for its ".." and
    // not for where it ends.
    EXPECT_EQ(volume.storage->BindToFSObject(String(kVolume) + "/d/../top.txt", &climbing),
              api::kFbBadPath);
    // Child names handed to a folder object are held to the same rule as whole paths.
    EXPECT_EQ(AsDir(volume.Bind("/d/"))->Delete(".."), api::kFbBadPath);
    EXPECT_EQ(AsDir(volume.Bind("/d/"))->MakeDir("../x"), api::kFbBadPath);

    // What each object answers to.
    void* face = nullptr;
    EXPECT_EQ(file->QueryInterface(FB::IID_IDirectory, &face), api::kFbNotSupported);
    EXPECT_EQ(face, nullptr);
    EXPECT_EQ(root->QueryInterface(FB::IID_IFile, &face), api::kFbNotSupported);
    EXPECT_EQ(root->QueryInterface(FB::IID_IErrorInfo, &face), 0u);
    // A successful QueryInterface adds a reference, and a plain void* does not give it back, so it
    // is released by hand. The cast must name the interface that was asked for, since the pointer
    // is to that face of the object.
    static_cast<FB::IErrorInfo*>(face)->Release();
    EXPECT_EQ(file->QueryInterface(FB::IID_IFile, nullptr), api::kFbInvalidPointer);
}

// A device without a file system: no object can reach it, and its root
// cannot be made.
TEST(VozdObjects, AVolumeThatDoesNotMount) {
    testing_dev::MemDevice blank(1 << 20, 512);
    CSmartPtr<FB::IFileSystemObject> object;
    // Making an object does not touch the device: it succeeds over a blank one here and over none
    // below, and the failures come from the first operation.
    ASSERT_EQ(FB::CreateVOZFSObject(nullptr, &blank, String(kVolume) + "/a/", nullptr, &object),
              0u);
    EXPECT_EQ(AsDir(object)->MakeDir(String()), api::kFbNoTargetVolume);
    FB::FILE_INFO info;
    EXPECT_NE(object->GetInfo(&info), 0u);
    CSmartPtr<FB::IFileSystemObject> file;
    ASSERT_EQ(FB::CreateVOZFSObject(nullptr, nullptr, String(kVolume) + "/a", nullptr, &file), 0u);
    EXPECT_FALSE(file->Exists());
    // Without a device Exists answers a plain false, while Open and Delete report the null
    // pointer.
    EXPECT_EQ(AsFile(file)->Open(FB::kAccessRead, 0), api::kFbInvalidPointer);
    EXPECT_EQ(AsFile(file)->Delete(), api::kFbInvalidPointer);
}

TEST(VozdObjects, PublicPathsAndStreamNames) {
    // engine is what GetPath must return, the same as the path given in each row; shown is what
    // GetPublicPath must return. In the shown form the marker ?FILE_ALT_STREAM? is taken out, so
    // f?FILE_ALT_STREAM?:s:$DATA reads f:s:$DATA.
    struct Case {
        const char* path;
        const char* engine;
        const char* shown;
    };
    const Case cases[] = {
        // A drive form keeps its volume part, a longer one is dropped.
        {"C:\\a\\b.txt", "C:\\a\\b.txt", "C:\\a\\b.txt"},
        {"voz://disk0.part1.partlog1.primaryyes/a/b.txt",
         "voz://disk0.part1.partlog1.primaryyes/a/b.txt", "/a/b.txt"},
        {"voz://disk0.part1.partlog1.primaryyes/a/", "voz://disk0.part1.partlog1.primaryyes/a/",
         "/a/"},
        {"voz://disk0.part1.partlog1.primaryyes/a/f?FILE_ALT_STREAM?:s:$DATA",
         "voz://disk0.part1.partlog1.primaryyes/a/f?FILE_ALT_STREAM?:s:$DATA", "/a/f:s:$DATA"},
        {"C:\\f?FILE_ALT_STREAM?:s:$DATA", "C:\\f?FILE_ALT_STREAM?:s:$DATA", "C:\\f:s:$DATA"},
    };
    for (const Case& c : cases) {
        CSmartPtr<FB::IFileSystemObject> object;
        ASSERT_EQ(FB::CreateVOZFSObject(nullptr, nullptr, c.path, nullptr, &object), 0u) << c.path;
        EXPECT_EQ(object->GetPath(), c.engine);
        EXPECT_EQ(object->GetPublicPath(), c.shown);
    }
    CSmartPtr<FB::IFileSystemObject> object;
    EXPECT_EQ(FB::CreateVOZFSObject(nullptr, nullptr, "relative", nullptr, &object),
              api::kFbBadPath);
    EXPECT_FALSE(object);
}

TEST(VozdObjects, ResultAndAttributeMappings) {
    // Several library errors share one result, three of them kFbDiskFull, so the library's code
    // cannot be recovered from the mapped one.
    const std::pair<uint32_t, uint32_t> results[] = {
        {0, 0},
        {api::kErrNotFound, api::kFbNotFound},
        {api::kErrExists, api::kFbFileExists},
        {api::kErrInconsistent, api::kFbDiskFull},
        {api::kErrFormatLimit, api::kFbDiskFull},
        {api::kErrNoRoom, api::kFbDiskFull},
        {api::kErrReadOnly, api::kFbAccessDenied},
        {api::kErrCancelled, api::kFbAborted},
        {api::kErrRead, api::kFbUnexpected},
        {api::kErrMoreData, api::kFbUnexpected},
    };
    for (const auto& [library, fb] : results) {
        EXPECT_EQ(FB::VOZDErrorToFBError(library), fb) << std::hex << library;
    }
    // The last row puts three bits together, 0x580, and all of them are dropped rather than passed
    // through.
    const std::pair<uint32_t, uint32_t> attributes[] = {
        {0x01, FB::FB_ATTR_READONLY},    {0x02, FB::FB_ATTR_HIDDEN},
        {0x04, FB::FB_ATTR_SYSTEM},      {0x10, FB::FB_ATTR_DIRECTORY},
        {0x20, FB::FB_ATTR_ARCHIVE},     {0x800, FB::FB_ATTR_COMPRESSED},
        {0x4000, FB::FB_ATTR_ENCRYPTED}, {0x80 | 0x100 | 0x400, 0},
    };
    for (const auto& [library, fb] : attributes) {
        EXPECT_EQ(FB::VOZDAttributesToFb(library), fb) << std::hex << library;
    }
    // Back: the directory and compression bits are not attributes to set,
    // and a record with compression alone sets none.
    EXPECT_EQ(FB::FbAttributesToVOZD(FB::FB_ATTR_READONLY | FB::FB_ATTR_SYSTEM |
                                     FB::FB_ATTR_HIDDEN | FB::FB_ATTR_ARCHIVE),
              0x27u);
    EXPECT_EQ(FB::FbAttributesToVOZD(FB::FB_ATTR_COMPRESSED), 0u);
    // Encryption survives the way back while the directory bit is lost, so the two mappings are
    // not inverses of each other.
    EXPECT_EQ(FB::FbAttributesToVOZD(FB::FB_ATTR_ENCRYPTED | FB::FB_ATTR_DIRECTORY), 0x4000u);
}

// Each kind of path binds to its own layer: the backup root to its folder,
// network paths to objects that never connect, POSIX paths to the POSIX
// objects, volume paths to nothing while no device can be had.
TEST(VozdObjects, TheStorageBindsEachKindToItsLayer) {
    CSmartPtr<FB::CMetaStorage> storage = new FB::CMetaStorage();
    CSmartPtr<FB::IFileSystemObject> object;
    ASSERT_EQ(storage->BindToFSObject("*/", &object), 0u);
    CSmartPtr<FB::IDirectory> root;
    EXPECT_EQ(root.QueryFrom(object.get(), FB::IID_IDirectory), 0u);
    // object still holds the backup root here, so finding it empty afterwards shows that a failed
    // bind does not leave the earlier object behind.
    EXPECT_NE(storage->BindToFSObject("ftp://user:pw@127.0.0.1:21/x/", &object), 0u);
    EXPECT_FALSE(object);
    EXPECT_NE(storage->BindToFSObject("sftp://user@127.0.0.1/x", &object), 0u);
    EXPECT_FALSE(object);
    ASSERT_EQ(storage->BindToFSObject("/tmp/", &object), 0u);
    EXPECT_EQ(object->GetPath(), "/tmp/");
    // Unlike CreateVOZFSObject, which accepts a null device, the storage needs the device at bind
    // time and fails here.
    EXPECT_EQ(storage->BindToFSObject(String(kVolume) + "/x", &object), api::kFbVolumeFailed);
    EXPECT_FALSE(object);
}

// One entry of the library's stream information: next offset, name bytes,
// type, kind, then the UTF-16 name at byte 48.
std::string StreamEntry(uint32_t next, uint32_t type, uint16_t kind, const std::u16string& name,
                        uint32_t claimedBytes = ~0u) {
    std::string e(48, '\0');
    // claimedBytes lets an entry state a name length other than its real one; left at ~0u, the
    // length is two bytes for each UTF-16 unit.
    const uint32_t bytes = claimedBytes != ~0u ? claimedBytes : uint32_t(name.size() * 2);
    std::memcpy(&e[0], &next, 4);
    std::memcpy(&e[4], &bytes, 4);
    std::memcpy(&e[8], &type, 4);
    std::memcpy(&e[14], &kind, 2);
    e.append(reinterpret_cast<const char*>(name.data()), name.size() * 2);
    return e;
}

TEST(VozdObjects, StreamInformationIsReadWithinItsLength) {
    const String file = String(kVolume) + "/f";
    auto path = [&](const char* name) { return file + "?FILE_ALT_STREAM?:" + name + ":$DATA"; };
    // Each next offset is the entry's own length, 48 bytes of header plus the name: 48 here, 52
    // for "s1", 56 for the four-letter names. A stream is listed only with type 0x80, kind 1 and a
    // name, and each of these three entries but "s1" breaks just one of those conditions.
    const std::string unnamed = StreamEntry(48, 0x80, 1, u"");
    const std::string named = StreamEntry(48 + 4, 0x80, 1, u"s1");
    const std::string utility = StreamEntry(48 + 8, 0x100, 1, u"$EFS");
    const std::string structure = StreamEntry(48 + 8, 0x80, 0, u"$I30");
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t result;
        std::vector<String> streams;
    };
    // In the cut case the second header starts at 52 and has 20 of its 48 bytes, which ends the
    // walk without an error. The name of 400 bytes would end at 448 in an answer of 52. In the
    // last case a next offset of 8 points back inside the entry's own header; "s1" was already
    // read by then, yet the list must come out empty.
    const Case cases[] = {
        {"nothing", "", 0, {}},
        {"the unnamed data and two named",
         unnamed + named + StreamEntry(0, 0x80, 1, u"été"),
         0,
         {path("s1"), path("\xc3\xa9t\xc3\xa9")}},
        {"other attributes are no streams",
         unnamed + utility + structure + StreamEntry(0, 0x80, 1, u"x"),
         0,
         {path("x")}},
        {"a header cut short ends the walk", named + std::string(20, '\0'), 0, {path("s1")}},
        {"a name past the answer", StreamEntry(0, 0x80, 1, u"ab", 400), api::kFbCorrupted, {}},
        {"an entry that does not go forward",
         named + StreamEntry(8, 0x80, 1, u"y") + named,
         api::kFbCorrupted,
         {}},
    };
    for (const Case& c : cases) {
        // The list starts with an old entry, so each case also proves that the earlier content is
        // cleared, on failure and on empty input too.
        StringList streams{String("stale")};
        EXPECT_EQ(FB::ParseStreamInfo(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                      c.bytes.size(), file, &streams),
                  c.result)
            << c.what;
        EXPECT_EQ(streams, StringList(c.streams.begin(), c.streams.end())) << c.what;
    }
    EXPECT_EQ(FB::ParseStreamInfo(nullptr, 48, file, nullptr), api::kFbInvalidPointer);
}

// The library's use count: every object and listing holds one, Initialize
// one more until UnInitialize.
TEST(VozdObjects, LibraryUseCount) {
    // The count is shared by the whole process, so the checks are made against its value at the
    // start and not against zero.
    const int32_t before = FB::CVOZFSObject::ms_VOZDInitCount;
    EXPECT_TRUE(FB::CVOZFSObject::Initialize());
    EXPECT_EQ(FB::CVOZFSObject::ms_VOZDInitCount, before + 1);
    {
        // The object takes its count even without a device, and gives it back when this block
        // releases it.
        CSmartPtr<FB::IFileSystemObject> object;
        ASSERT_EQ(FB::CreateVOZFSObject(nullptr, nullptr, String(kVolume) + "/x", nullptr, &object),
                  0u);
        EXPECT_EQ(FB::CVOZFSObject::ms_VOZDInitCount, before + 2);
    }
    EXPECT_EQ(FB::CVOZFSObject::ms_VOZDInitCount, before + 1);
    FB::CVOZFSObject::UnInitialize();
    EXPECT_EQ(FB::CVOZFSObject::ms_VOZDInitCount, before);
    // A null argument gives all 64 bits set, not 0.
    EXPECT_EQ(FB::getRWBlockType(nullptr), ~uint64_t{0});
}

}  // namespace
