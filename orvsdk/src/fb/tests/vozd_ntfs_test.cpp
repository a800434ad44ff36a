// The objects over an NTFS volume that the library mounts from an image
// made by mkntfs: listings that agree with ntfsls, contents and named
// streams that agree with ntfscat, folders and files written through the
// objects that ntfsfix finds clean, and a write cut after its k-th device
// write that never loses what was on the volume before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "core/api/result_codes.h"
#include "fb/fb_vozd.h"
#include "vozd_kit.h"

using namespace vozdtest;

namespace {

// Makes a small NTFS image for each test, works on it through a Volume and compares the outcome
// with what the command-line tools say about the same file. The tools read and write the image
// directly, so after writes through the objects the Volume's scope must end first; its destructor
// flushes and unmounts. Only one Volume may live at a time, since the device it hands out is a
// single shared pointer that the destructor clears. TempDir is declared before any Volume and
// therefore goes after it.
#define NEED_NTFS_TOOLS() ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfsfix")

std::string MakeNtfs(const TempDir& dir, const char* name = "ntfs.img") {
    // truncate makes a sparse file, so 32 MiB cost little disk space, and -F lets mkntfs format a
    // plain file instead of a block device. A failed command is reported by Sh, yet the path is
    // returned all the same.
    const std::string image = dir / name;
    Sh("truncate -s 32M " + Quote(image) + " && mkntfs -F -f -Q -q " + Quote(image) +
       " >/dev/null 2>&1");
    return image;
}

void Put(const std::string& image, const std::string& local, const std::string& target,
         const std::string& stream = std::string()) {
    // ntfscp changes the image behind the back of a mounted library, so call this only while no
    // Volume holds the image. With no stream name the file's main data is written.
    Sh("ntfscp -q " + (stream.empty() ? std::string() : "-N " + Quote(stream) + " ") +
       Quote(image) + " " + Quote(local) + " " + Quote(target));
}

std::string Cat(const std::string& image, const std::string& path,
                const std::string& stream = std::string()) {
    return ShOut("ntfscat " + (stream.empty() ? std::string() : "-n " + Quote(stream) + " ") +
                 Quote(image) + " " + Quote(path));
}

// The names ntfsls lists in `folder`, folders with "/".
std::set<std::string> NtfsNames(const std::string& image, const std::string& folder) {
    std::set<std::string> names;
    std::istringstream in(ShOut("ntfsls -F -p " + Quote(folder) + " " + Quote(image)));
    for (std::string line; std::getline(in, line);) {
        // The objects do not list a folder itself or its parent, so both entries are dropped
        // before the sets are compared.
        if (!line.empty() && line != "./" && line != "../") {
            names.insert(line);
        }
    }
    return names;
}

void ExpectClean(const std::string& image) {
    std::string out;
    // With -n ntfsfix only looks and writes nothing, so the check cannot repair what it should
    // report.
    EXPECT_EQ(RunShell("ntfsfix -n " + Quote(image), &out), 0) << out;
}

// The folders made through the objects, then files and a named stream put
// in by ntfs-3g's tools.
struct Tree {
    TempDir dir;
    std::string image;
    std::string text = "some text of a.txt\n";
    std::string stream = "the named stream s1";
    std::string big = Random(200000, 3);

    Tree() {
        image = MakeNtfs(dir);
        {
            Volume volume(image);
            // Binding works for a path that does not exist yet. MakeDir with an empty name then
            // makes the bound folder itself, here together with its missing parent /docs, while a
            // name makes a child of the bound folder.
            auto sub = volume.Bind("/docs/sub/");
            EXPECT_EQ(AsDir(sub)->MakeDir(String()), 0u);
            // Already there: nothing to do.
            EXPECT_EQ(AsDir(sub)->MakeDir(String()), 0u);
            EXPECT_EQ(AsDir(volume.Bind("/"))->MakeDir("empty"), 0u);
        }
        // This stands outside the block above because the folders are surely in the image only
        // once the Volume is gone.
        ExpectClean(image);
        EXPECT_TRUE(plat::testing::WriteFile(dir / "a.txt", text));
        EXPECT_TRUE(plat::testing::WriteFile(dir / "s1", stream));
        EXPECT_TRUE(plat::testing::WriteFile(dir / "b.bin", big));
        Put(image, dir / "a.txt", "/docs/a.txt");
        Put(image, dir / "s1", "/docs/a.txt", "s1");
        Put(image, dir / "b.bin", "/docs/sub/b.bin");
    }
};

TEST(VozdNtfs, ListingsAgreeWithNtfslsAndCarryTheirInformation) {
    NEED_NTFS_TOOLS();
    Tree tree;
    Volume volume(tree.image);
    const std::set<std::string> walked = Walk(volume, "/");
    for (const char* folder : {"/", "/docs/", "/docs/sub/", "/empty/"}) {
        std::set<std::string> ours;
        for (const std::string& path : walked) {
            // The last character is dropped so that a folder's own "/" does not count as a deeper
            // level. For "/docs/", "/docs/sub/" becomes "/docs/sub" and counts as a child, while
            // "/docs/sub/b.bin" still has a slash after "sub" and is left to its own folder.
            const std::string rest = path.substr(0, path.size() - 1);
            if (path.rfind(folder, 0) == 0 && path.size() > std::strlen(folder) &&
                rest.find('/', std::strlen(folder)) == std::string::npos) {
                ours.insert(path.substr(std::strlen(folder)));
            }
        }
        EXPECT_EQ(ours, NtfsNames(tree.image, folder)) << folder;
    }
    // Two empty listings would agree as well; this one path must really be there.
    EXPECT_EQ(walked.count("/docs/sub/b.bin"), 1u);

    // Listed children come with their information: no device read for it.
    CSmartPtr<FB::IFileSystemEnum> list;
    ASSERT_EQ(volume.Bind("/docs/sub/")->NewEnum(0, &list), 0u);
    CSmartPtr<FB::IFileSystemObject> child;
    ASSERT_EQ(list->GetNext(&child), 0u);
    EXPECT_NE(child->GetFlags() & FB::kObjInfoLoaded, 0u);
    // The count of device reads is taken before GetInfo and must not move, which shows that the
    // information came along with the listing.
    const uint64_t reads = volume.device.reads;
    FB::FILE_INFO info;
    ASSERT_EQ(child->GetInfo(&info), 0u);
    EXPECT_EQ(volume.device.reads, reads);
    EXPECT_EQ(info.dataSize, tree.big.size());
    EXPECT_EQ(info.linkCount, 1u);
    EXPECT_NE(info.modificationTime, 0u);
    EXPECT_EQ(info.path, String(kVolume) + "/docs/sub/b.bin");
    EXPECT_EQ(list->GetNext(&child), api::kFbNoMoreElements);
    // The end is the end, again.
    EXPECT_EQ(list->GetNext(&child), api::kFbNoMoreElements);
    EXPECT_EQ(list->Exclude("/docs/"), api::kFbNotSupported);

    CSmartPtr<FB::IFileSystemEnum> empty;
    ASSERT_EQ(volume.Bind("/empty/")->NewEnum(0, &empty), 0u);
    EXPECT_EQ(empty->GetNext(&child), api::kFbNoMoreElements);
    CSmartPtr<FB::IFileSystemEnum> missing;
    // NewEnum succeeds even for a missing folder; the error comes with the first GetNext. A caller
    // that takes every non-zero result for the end would see an empty folder instead.
    ASSERT_EQ(volume.Bind("/gone/")->NewEnum(0, &missing), 0u);
    EXPECT_EQ(missing->GetNext(&child), api::kFbNotFound);
}

TEST(VozdNtfs, ContentsStreamsAndDescriptorForABackupRead) {
    NEED_NTFS_TOOLS();
    Tree tree;
    Volume volume(tree.image);

    auto big = AsFile(volume.Bind("/docs/sub/b.bin"));
    ASSERT_EQ(big->Open(FB::kAccessReadForBackup, 0), 0u);
    std::string data;
    ASSERT_EQ(ReadAll(big, &data), 0u);
    // Comparing inside EXPECT_TRUE keeps a failure from printing 200000 random bytes.
    EXPECT_TRUE(data == tree.big);
    EXPECT_TRUE(data == Cat(tree.image, "/docs/sub/b.bin"));
    EXPECT_EQ(big->Close(), 0u);
    // The object remembers that it is closed, so a second Close is an error rather than a silent
    // success.
    EXPECT_EQ(big->Close(), api::kFbCannotOpenFile);

    auto object = volume.Bind("/docs/a.txt");
    // file and object are two interfaces of one object, so what is opened through the first shows
    // in the information and the descriptor asked from the second.
    auto file = AsFile(object);
    ASSERT_EQ(file->Open(FB::kAccessReadForBackup, 0), 0u);
    FB::FILE_INFO info;
    ASSERT_EQ(object->GetInfo(&info), 0u);
    EXPECT_NE(info.attributes & FB::FB_ATTR_HAS_STREAMS, 0u);
    const uint8_t* descriptor = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(object->GetNtACL(&descriptor, &length), 0u);
    // 20 bytes is the fixed header of a self-relative descriptor; anything shorter could not be
    // one.
    ASSERT_GE(length, 20u);
    EXPECT_EQ(descriptor[0], 1u) << "a self-relative descriptor begins with its revision";
    ASSERT_EQ(ReadAll(file, &data), 0u);
    EXPECT_TRUE(data == tree.text);
    file->Close();

    // Inside the library's paths a marker stands between the file and its stream. The public path
    // leaves out both the volume and the marker.
    const std::string streamPath = std::string(kVolume) + "/docs/a.txt?FILE_ALT_STREAM?:s1:$DATA";
    CSmartPtr<FB::IFileSystemEnum> streams;
    ASSERT_EQ(object->NewEnum(FB::kEnumStreams, &streams), 0u);
    CSmartPtr<FB::IFileSystemObject> stream;
    ASSERT_EQ(streams->GetNext(&stream), 0u);
    EXPECT_EQ(stream->GetPath(), streamPath);
    EXPECT_EQ(stream->GetPublicPath(), "/docs/a.txt:s1:$DATA");
    // Only the named stream is listed; the file's main data is not an entry of its own.
    EXPECT_EQ(streams->GetNext(&stream), api::kFbNoMoreElements);

    CSmartPtr<FB::IFileSystemObject> bound = volume.Bind("/docs/a.txt?FILE_ALT_STREAM?:s1:$DATA");
    FB::FILE_INFO streamInfo;
    ASSERT_EQ(bound->GetInfo(&streamInfo), 0u);
    EXPECT_EQ(streamInfo.attributes, FB::FB_ATTR_STREAM);
    // The size of a stream is not known from its information: it says 0 although the stream has
    // content. A reader has to read until the end and must not trust this number. The times are
    // those of the base file.
    EXPECT_EQ(streamInfo.dataSize, 0u);
    EXPECT_EQ(streamInfo.linkCount, 1u);
    EXPECT_EQ(streamInfo.modificationTime, info.modificationTime);
    EXPECT_EQ(streamInfo.creationTime, info.creationTime);
    EXPECT_NE(bound->GetFlags() & FB::kObjStream, 0u);
    auto streamFile = AsFile(bound);
    ASSERT_EQ(streamFile->Open(FB::kAccessRead, 0), 0u);
    ASSERT_EQ(ReadAll(streamFile, &data), 0u);
    EXPECT_TRUE(data == tree.stream);
    EXPECT_TRUE(data == Cat(tree.image, "/docs/a.txt", "s1"));
    // A stream is never written through its base file.
    EXPECT_EQ(streamFile->Create(0, FB::kCreateReplace), api::kFbNotSupported);
    streamFile->Close();
    // The refused Create asked for replacement, so this makes sure that it did not empty the base
    // file on its way.
    EXPECT_TRUE(Cat(tree.image, "/docs/a.txt") == tree.text);
}

// More streams than the first information buffer holds: it grows until
// the library's answer fits, and every stream is listed.
TEST(VozdNtfs, ManyStreamsGrowTheInformationBuffer) {
    NEED_NTFS_TOOLS();
    TempDir dir;
    const std::string image = MakeNtfs(dir);
    ASSERT_TRUE(plat::testing::WriteFile(dir / "f", "base"));
    Put(image, dir / "f", "/many.txt");
    std::set<std::string> expected;
    std::string names;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "stream-number-" + std::to_string(i);
        names += " " + name;
        expected.insert(std::string(kVolume) + "/many.txt?FILE_ALT_STREAM?:" + name + ":$DATA");
    }
    // One shell loop copies the same file into all 30 streams. Without "exit 1" the loop would
    // return only the last copy's result and an earlier failure would pass unseen.
    Sh("cd " + Quote(dir.path()) + " && for n in" + names + "; do ntfscp -q -N $n " + Quote(image) +
       " f /many.txt || exit 1; done");
    Volume volume(image);
    auto object = volume.Bind("/many.txt");
    ASSERT_EQ(AsFile(object)->Open(FB::kAccessReadForBackup, 0), 0u);
    CSmartPtr<FB::IFileSystemEnum> streams;
    ASSERT_EQ(object->NewEnum(FB::kEnumStreams | FB::kEnumNoMasks, &streams), 0u);
    std::set<std::string> listed;
    // The loop ends on any non-zero result, so an error halfway shows up as names missing from the
    // set below.
    for (CSmartPtr<FB::IFileSystemObject> stream; streams->GetNext(&stream) == 0;) {
        listed.insert(stream->GetPath());
    }
    EXPECT_EQ(listed, expected);
}

// A self-relative descriptor with owner, group and a DACL of `aces`
// allowing entries, each for a SID of its own.
std::string BigDescriptor(int aces) {
    // A SID here is 8 bytes of head, whose second byte counts the sub-authorities, and four
    // sub-authorities of 4 bytes, 24 bytes in all. The rid makes each one different.
    auto sid = [](uint32_t rid) {
        std::string s = {1, 4, 0, 0, 0, 0, 0, 5};
        for (uint32_t sub : {21u, 1000u + rid, 2000u, rid}) {
            s.append(reinterpret_cast<const char*>(&sub), 4);
        }
        return s;
    };
    std::string acl(8, '\0');
    for (int i = 0; i < aces; ++i) {
        const std::string who = sid(uint32_t(i) + 1);
        std::string ace(8, '\0');
        // An entry is 4 bytes of header, 4 bytes of mask and the SID: 8 + 24 = 32 bytes. Its first
        // two bytes stay 0.
        const uint16_t size = uint16_t(8 + who.size());
        const uint32_t mask = 0x1F01FF;
        std::memcpy(&ace[2], &size, 2);
        std::memcpy(&ace[4], &mask, 4);
        acl += ace + who;
    }
    acl[0] = 2;
    // The size can be filled in only now that all entries are appended: 60 entries give 8 + 60 *
    // 32 = 1928 bytes. The field has 16 bits, so about 2000 entries are the limit.
    const uint16_t aclSize = uint16_t(acl.size()), count = uint16_t(aces);
    std::memcpy(&acl[2], &aclSize, 2);
    std::memcpy(&acl[4], &count, 2);
    const std::string owner = sid(500), group = sid(513);
    std::string sd(20, '\0');
    sd[0] = 1;
    const uint16_t control = 0x8004;
    // Offsets count from the start of the descriptor: owner at 20, group at 44, DACL at 68. They
    // must match the order in which the parts are joined at the end. The field at 12 stays 0, as
    // there is no SACL.
    const uint32_t ownerAt = 20, groupAt = 20 + uint32_t(owner.size()),
                   daclAt = groupAt + uint32_t(group.size());
    std::memcpy(&sd[2], &control, 2);
    std::memcpy(&sd[4], &ownerAt, 4);
    std::memcpy(&sd[8], &groupAt, 4);
    std::memcpy(&sd[16], &daclAt, 4);
    return sd + owner + group + acl;
}

// A descriptor longer than the first buffer is read whole, not dropped.
TEST(VozdNtfs, ALargeDescriptorIsReadWhole) {
    NEED_NTFS_TOOLS();
    TempDir dir;
    const std::string image = MakeNtfs(dir);
    ASSERT_TRUE(plat::testing::WriteFile(dir / "f", "guarded"));
    Put(image, dir / "f", "/guarded.txt");
    const std::string sd = BigDescriptor(60);
    // Keeps the test meaningful: 60 entries make 1996 bytes, and if the first buffer ever grew
    // past that, nothing here would exercise the second, larger read.
    ASSERT_GT(sd.size(), FB::kVozdSecurityBufferSize);
    {
        testing_dev::FileDevice device(image,
                                       testing_dev::FileDevice::Options{512, false, false, false});
        CVOZDFile* file = VOZDOpenFile(&device, "/guarded.txt", "br+");
        ASSERT_NE(file, nullptr);
        // The library wants 24 bytes in front of the descriptor, with the descriptor's length in
        // the last 4 of them.
        std::string request(24, '\0');
        const uint32_t length = uint32_t(sd.size());
        std::memcpy(&request[20], &length, 4);
        request += sd;
        EXPECT_EQ(VOZDSetSecurityDescr(&device, file, request.data(), request.size()), 0u);
        EXPECT_EQ(VOZDCloseFile(file), 0u);
        // The file is closed first and the device is given back while it still exists. This
        // flushes and unmounts, so that ntfsfix and the Volume below find the descriptor in the
        // image.
        VOZDInformRWBlockDestroy(&device);
    }
    ExpectClean(image);
    Volume volume(image);
    auto object = volume.Bind("/guarded.txt");
    ASSERT_EQ(AsFile(object)->Open(FB::kAccessReadForBackup, 0), 0u);
    const uint8_t* descriptor = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(object->GetNtACL(&descriptor, &length), 0u);
    ASSERT_EQ(length, sd.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(descriptor), length), sd);
}

// Files and folders written through the objects, as ntfs-3g's tools see
// them; then removed again with their contents.
TEST(VozdNtfs, WritesAndDeletesAreCleanForNtfsfix) {
    NEED_NTFS_TOOLS();
    TempDir dir;
    const std::string image = MakeNtfs(dir);
    const std::string data = Random(300000, 11);
    const uint64_t when = 133000000000000000ull;
    {
        Volume volume(image);
        auto object = volume.Bind("/new/deep/c.bin");
        auto file = AsFile(object);
        ASSERT_EQ(file->Create(0, FB::kCreateReplace | FB::kCreateMakeParents), 0u);
        // 300000 bytes go out as four pieces of 65536 and one of 37856, each at the position where
        // the last one ended.
        for (size_t at = 0; at < data.size(); at += 65536) {
            uint32_t n = uint32_t(std::min<size_t>(65536, data.size() - at));
            // Write puts the number of bytes written into n, so the wanted number is kept apart to
            // notice a short write.
            const uint32_t wanted = n;
            ASSERT_EQ(file->Write(data.data() + at, &n, FB::kCurrentPosition), 0u);
            ASSERT_EQ(n, wanted);
        }
        uint64_t size = 0;
        EXPECT_EQ(file->GetSize(&size), 0u);
        EXPECT_EQ(size, data.size());
        EXPECT_EQ(file->Flush(), 0u);
        EXPECT_EQ(file->Close(), 0u);
        FB::FILE_INFO times;
        times.creationTime = when;
        // The three times differ by one second each (10000000 ticks of 100 ns), so a mix-up
        // between them would show.
        times.modificationTime = when + 10000000;
        times.accessTime = when + 20000000;
        // Compression is a folder's on NTFS: the file keeps its data as it is.
        times.attributes = FB::FB_ATTR_ARCHIVE | FB::FB_ATTR_COMPRESSED;
        // Without the apply flag nothing is written.
        EXPECT_EQ(object->SetInfo(&times, false), 0u);
        EXPECT_EQ(object->SetInfo(&times, true), 0u);
        EXPECT_EQ(file->Create(0, FB::kCreateNew), api::kFbFileExists);
        EXPECT_EQ(AsFile(volume.Bind("/second.txt"))->Create(0, FB::kCreateNew), 0u);
    }
    ExpectClean(image);
    EXPECT_TRUE(Cat(image, "/new/deep/c.bin") == data);
    EXPECT_EQ(NtfsNames(image, "/new/deep"), std::set<std::string>{"c.bin"});
    {
        // A folder's record applied: it stays a folder.
        Volume volume(image);
        FB::FILE_INFO folder;
        folder.attributes = FB::FB_ATTR_DIRECTORY | FB::FB_ATTR_HIDDEN;
        folder.modificationTime = when;
        folder.creationTime = when;
        folder.accessTime = when;
        // The second argument is false here too, yet the checks below expect the folder to have
        // taken the record's times and attributes.
        EXPECT_EQ(volume.Bind("/new/deep/")->SetInfo(&folder, false), 0u);
        FB::FILE_INFO info;
        ASSERT_EQ(volume.Bind("/new/deep/")->GetInfo(&info), 0u);
        EXPECT_EQ(info.attributes & (FB::FB_ATTR_DIRECTORY | FB::FB_ATTR_HIDDEN),
                  FB::FB_ATTR_DIRECTORY | FB::FB_ATTR_HIDDEN);
        EXPECT_EQ(info.modificationTime, when);
        EXPECT_EQ(info.path, String(kVolume) + "/new/deep/");
    }
    ExpectClean(image);
    EXPECT_EQ(NtfsNames(image, "/new"), std::set<std::string>{"deep/"});
    {
        Volume volume(image);
        FB::FILE_INFO info;
        // A new Volume over the same image, so these values come from what was written and not
        // from the objects that set them.
        ASSERT_EQ(volume.Bind("/new/deep/c.bin")->GetInfo(&info), 0u);
        EXPECT_EQ(info.modificationTime, when + 10000000);
        EXPECT_EQ(info.creationTime, when);
        EXPECT_NE(info.attributes & FB::FB_ATTR_ARCHIVE, 0u);
        EXPECT_EQ(info.dataSize, data.size());
        // Delete on a folder's object takes a child's name and removes it with all its contents,
        // here deep and c.bin.
        EXPECT_EQ(AsDir(volume.Bind("/"))->Delete("new"), 0u);
        EXPECT_EQ(AsFile(volume.Bind("/second.txt"))->Delete(), 0u);
        // Gone already: a missing file counts as deleted.
        EXPECT_EQ(AsFile(volume.Bind("/second.txt"))->Delete(), 0u);
        // Unlike a missing file, a missing folder is reported.
        EXPECT_EQ(AsDir(volume.Bind("/"))->Delete("new"), api::kFbNotFound);
        // The volume's root stays.
        EXPECT_EQ(AsDir(volume.Bind("/"))->Delete(String()), api::kFbAccessDenied);
    }
    ExpectClean(image);
    EXPECT_EQ(NtfsNames(image, "/"), std::set<std::string>{});
}

// A file made with its folders and its record applied, and a folder with
// its contents removed, cut after the k-th device write for every k: the
// volume mounts again, a file that was there before is whole and ntfsresize
// finds no missing cluster; the run that reports success left the whole
// file, no removed folder and a volume ntfsfix finds clean.
TEST(VozdNtfs, ACutWriteLosesNothingThatWasThere) {
    NEED_NTFS_TOOLS();
    ORV_REQUIRE_TOOL("ntfsresize");
    TempDir dir;
    const std::string base = MakeNtfs(dir, "base.img");
    const std::string keep = Random(50000, 5);
    ASSERT_TRUE(plat::testing::WriteFile(dir / "keep", keep));
    Put(base, dir / "keep", "/keep.bin");
    {
        Volume volume(base);
        EXPECT_EQ(AsDir(volume.Bind("/old/inner/"))->MakeDir(String()), 0u);
    }
    Put(base, dir / "keep", "/old/inner/x.bin");
    Put(base, dir / "keep", "/old/y.bin");
    const std::string data = Random(100000, 7);
    const std::string image = dir / "cut.img";
    // Each round allows one more device write than the last. The loop has no end of its own: it
    // stops at the first run that goes through, or at the bound at the bottom.
    for (uint64_t k = 0;; ++k) {
        SCOPED_TRACE("k=" + std::to_string(k));
        // Every round starts from the same untouched base, so the damage of one cut never reaches
        // the next.
        Sh("cp --sparse=always " + Quote(base) + " " + Quote(image));
        uint32_t r = 0;
        bool refused = false;
        {
            Volume volume(image);
            // Set before the first Bind, so that writes made while mounting count as well.
            volume.device.writeLimit = k;
            auto file = AsFile(volume.Bind("/cut/made.bin"));
            r = file->Create(0, FB::kCreateReplace | FB::kCreateMakeParents);
            // 100000 bytes go out in pieces of 40000, 40000 and 20000. The first error ends the
            // loop, and each later step runs only while r is still 0.
            for (size_t at = 0; r == 0 && at < data.size(); at += 40000) {
                uint32_t n = uint32_t(std::min<size_t>(40000, data.size() - at));
                r = file->Write(data.data() + at, &n, FB::kCurrentPosition);
            }
            if (r == 0) {
                r = file->Flush();
            }
            // Close runs even after an error, so that the file is not left open, but its result
            // counts only if nothing failed before.
            const uint32_t closed = file->Close();
            if (r == 0) {
                r = closed;
            }
            FB::FILE_INFO record;
            record.modificationTime = 132000000000000000ull;
            record.attributes = FB::FB_ATTR_ARCHIVE;
            if (r == 0) {
                r = file->SetInfo(&record, true);
            }
            if (r == 0) {
                r = AsDir(volume.Bind("/"))->Delete("old");
            }
            // What the destructor would do is done here by hand, in the same order: the objects,
            // the storage, the cache, then the library's hold on the device. The last writes may
            // come only now, and the counters below must include them.
            file.Reset();
            volume.storage.Reset();
            FB::g_RWBlockCache._ClearCache();
            VOZDInformRWBlockDestroy(&volume.device);
            // A write turned away during this final flush no longer reaches r. Comparing the
            // writes asked for with those carried out still catches it.
            refused = volume.device.writeCalls != volume.device.writes;
        }
        {
            // The image is opened again without a limit, as after a restart. If the file cannot be
            // opened, the remaining checks mean nothing, hence the ASSERT.
            Volume again(image);
            auto kept = AsFile(again.Bind("/keep.bin"));
            ASSERT_EQ(kept->Open(FB::kAccessRead, 0), 0u) << "the volume mounts after the cut";
            std::string got;
            ASSERT_EQ(ReadAll(kept, &got), 0u);
            EXPECT_TRUE(got == keep);
        }
        std::string out;
        // --info only reports and leaves the image as it is. The exit code is not checked; just
        // the words about missing clusters count, since a cut volume may have other complaints.
        RunShell("ntfsresize -f --info " + Quote(image), &out);
        EXPECT_EQ(out.find("missing cluster"), std::string::npos) << out;
        // Only a run with no error and no refused write must show the full result: the new file
        // complete, "old" gone and "keep.bin" still there.
        if (r == 0 && !refused) {
            EXPECT_TRUE(Cat(image, "/cut/made.bin") == data);
            EXPECT_EQ(NtfsNames(image, "/"), (std::set<std::string>{"cut/", "keep.bin"}));
            ExpectClean(image);
            break;
        }
        // Stops a run that would never succeed: at k = 400 the test fails instead of going on
        // forever.
        ASSERT_LT(k, 400u) << "the run never finished";
    }
}

}  // namespace
