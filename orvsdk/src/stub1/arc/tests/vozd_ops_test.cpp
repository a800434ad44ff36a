// File operations on partitions of disk images made by sfdisk, mkntfs and
// mkfs.fat: listings, sizes and times against sleuthkit, changes read back
// by ntfscat and mtype and checked by ntfsfix and fsck.fat, and the device
// cut after each write of a change.
#include "stub1/arc/vozd_ops.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "runtime/error_text.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/testing/vol_images.h"
#include "testing/tools.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using volimg::Image;

// One row of a listing. Ours and Sleuthkit both fill it, so the two listings can be compared field
// by field; folders get size 0 on both sides, which leaves the size check to files.
struct Entry {
    bool folder = false;
    uint64_t size = 0;
    std::string mtime;  // "YYYY-MM-DD HH:MM:SS" UTC
    std::string crtime;
};

// Used for the map keys on both sides, so names that differ only in case still meet. The uint8_t
// cast matters for bytes above 127: tolower on a negative char is undefined.
std::string Lower(std::string s) {
    for (char& c : s) {
        c = char(std::tolower(uint8_t(c)));
    }
    return s;
}

// 100 ns since 1601 as sleuthkit prints it in UTC.
std::string TimeText(uint64_t filetime) {
    // The division drops the fraction of a second, then the subtraction moves the epoch from 1601
    // to 1970. For example 116444736000000000 becomes 11644473600 seconds, minus the offset is 0,
    // and the text is 1970-01-01 00:00:00.
    const time_t t = time_t(filetime / 10000000ull - 11644473600ull);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Hashes what the command prints. A pipeline reports only the status of its last command, so a
// failure is echoed into the hashed text; a command that fails without output then does not hash
// like an empty file. The first 64 characters are the hex digest, without the file name column.
std::string Sha(const std::string& command) {
    std::string out;
    return RunShellStdout("{ " + command + " || echo FAILED; } | sha256sum", &out) == 0
               ? out.substr(0, 64)
               : "failed";
}

enum class Fs { kNtfs, kFat };

// Make must run before Part, Volume or the tool helpers, since it sets the image and the file
// system that choose commands and paths. The members are public because the cut test calls ToolSha
// and ToolSees through a VozdOps pointer from its lambdas.
class VozdOps : public ModelFixture {
public:
    // The system grants the volume lock, as to a sole user.
    void SetUp() override {
        ModelFixture::SetUp();
        GrantVolumeLocks();
    }
    void Make(Fs fs) {
        m_fs = fs;
        m_image = fs == Fs::kNtfs ? volimg::Ntfs(m_dir.path()) : volimg::Fat32(m_dir.path());
    }
    // Builds the disk model over the image and gives its first used partition. ASSERT macros
    // cannot be used in a function that returns a value, so a failure is recorded and null
    // returned; callers check for null themselves.
    CPartition* Part() {
        CDisk* disk = BuildWithVolumes(m_image.path);
        if (disk == nullptr || Used(disk).empty()) {
            ADD_FAILURE() << "no partition in " << m_image.path;
            return nullptr;
        }
        return Used(disk).front();
    }
    // The volume alone, for the tools that take one.
    std::string Volume() {
        // Each call overwrites the same vol.fs, so hashes of an earlier state have to be taken
        // before the next call.
        const std::string out = m_dir / "vol.fs";
        EXPECT_EQ(RunShell("dd if=" + Quote(m_image.path) + " of=" + Quote(out) +
                           " bs=512 skip=" + std::to_string(m_image.start) +
                           " count=" + std::to_string(m_image.sectors) + " status=none"),
                  0);
        return out;
    }
    // The folder's entries as our search gives them, system files aside.
    std::map<std::string, Entry> Ours(CPartition* part, const std::string& folder) {
        std::map<std::string, Entry> out;
        VozdFindRecord record{};
        void* handle = nullptr;
        const std::string mask = folder + "/*";
        // The first call already delivers an entry, so the loop handles the record before it asks
        // for the next one.
        uint32_t r = FindFirstVozd(part, mask.c_str(), &record, &handle);
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(part->GetVolumeRWBlockRefsNumber(), 1u) << "the search holds the volume";
        while (r == 0) {
            const std::string name(reinterpret_cast<const char*>(record.name));
            // Names that start with $ are dropped in Sleuthkit too; both filters must stay alike
            // or the entry counts differ.
            if (name != "." && name != ".." && name[0] != '$') {
                Entry e;
                e.folder = (record.attributes & kVozdAttrDirectory) != 0;
                e.size = e.folder ? 0 : record.size;
                e.mtime = TimeText(record.writeTime);
                e.crtime = TimeText(record.creationTime);
                out[Lower(name)] = e;
            }
            r = FindNextVozd(mask.c_str(), handle, &record);
        }
        // Any error ends the loop, so the code is checked: only "not found" means that the folder
        // was read to its end and the map is not cut short.
        EXPECT_EQ(r, MapVozError(int32_t(api::kErrNotFound)));
        // Closing the search is what gives back the volume reference it held, as the next check
        // shows.
        EXPECT_EQ(FindCloseVozd(part, handle), 0u);
        EXPECT_EQ(part->GetVolumeRWBlockRefsNumber(), 0u);
        return out;
    }
    // What sleuthkit lists in the folder: kind, size, modified and created.
    std::map<std::string, Entry> Sleuthkit(const std::string& folder) {
        const std::string kind = m_fs == Fs::kNtfs ? "ntfs" : "fat32";
        std::string inode = "";
        // fls takes an inode and not a path, so ifind looks it up first, by the name without its
        // leading slash: "/dir" is asked for as "dir". With an empty folder no inode is passed and
        // fls lists the root.
        if (!folder.empty()) {
            std::string out;
            RunShellStdout("ifind -f " + kind + " -o 2048 -n " + Quote(folder.substr(1)) + " " +
                               Quote(m_image.path),
                           &out);
            inode = " " + out.substr(0, out.find('\n'));
        }
        std::string text;
        // The tool reads the whole disk image, so -o gives the partition's first sector, which has
        // to agree with m_image.start. TZ=UTC makes the printed times comparable with TimeText,
        // which uses gmtime_r.
        EXPECT_EQ(
            RunShellStdout("TZ=UTC fls -f " + kind + " -o 2048 -l " + Quote(m_image.path) + inode,
                           &text),
            0);
        std::map<std::string, Entry> out;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            // The long format of fls is split at tabs: 0 type and inode, 1 name, 2 modified, 3
            // accessed, 4 changed, 5 created, 6 size.
            for (std::string x; std::getline(fields, x, '\t');) {
                f.push_back(x);
            }
            // The field count also guards the reads up to f[6] below.
            if (f.size() < 7 || line.find(" * ") != std::string::npos) {
                continue;  // a deleted entry
            }
            std::string name = f[1];
            // A colon marks a named NTFS data stream, which fls lists as a row of its own beside
            // its file.
            if (name[0] == '$' || name.find(':') != std::string::npos) {
                continue;
            }
            Entry e;
            // The type column reads like "d/d 5:" for a folder and "r/r 6:" for a file, so its
            // first character is enough.
            e.folder = f[0][0] == 'd';
            e.size = e.folder ? 0 : std::stoull(f[6]);
            // The first 19 characters are the date and time; the zone after them is cut:
            // "2020-01-02 03:04:05 (UTC)" becomes "2020-01-02 03:04:05".
            e.mtime = f[2].substr(0, 19);
            e.crtime = f[5].substr(0, 19);
            out[Lower(name)] = e;
        }
        return out;
    }
    // The file's bytes as the independent tool reads them.
    std::string ToolSha(const std::string& vol, const std::string& path) {
        // With mtools "::" stands for the image given by -i, so "/dir/b.bin" is passed as
        // "::/dir/b.bin".
        return m_fs == Fs::kNtfs
                   ? Sha("ntfscat " + Quote(vol) + " " + Quote(path))
                   : Sha("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(vol) + " " + Quote("::" + path));
    }
    // Only exit codes count; on NTFS both tools must find the path. False says just that a tool
    // failed, which an unreadable volume would cause as well, so the tests also run ExpectClean on
    // the same volume.
    bool ToolSees(const std::string& vol, const std::string& path) {
        return m_fs == Fs::kNtfs
                   ? RunShell("ntfsls " + Quote(vol) + " -p " + Quote(path) + " >/dev/null 2>&1") ==
                             0 &&
                         RunShell("ntfsinfo -F " + Quote(path) + " " + Quote(vol) +
                                  " >/dev/null 2>&1") == 0
                   : RunShell("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(vol) + " " +
                              Quote("::" + path) + " >/dev/null 2>&1") == 0;
    }
    // The checker accepts the volume; after a cut, lost clusters of FAT
    // are allowed (the file's chain was not linked yet).
    void ExpectClean(const std::string& vol, bool cut) {
        std::string out;
        if (m_fs == Fs::kNtfs) {
            // NTFS gets no allowance for a cut: ntfsfix has to succeed either way. With -n the
            // checkers only report and leave the volume as it is.
            EXPECT_EQ(RunShell("ntfsfix -n " + Quote(vol) + " 2>&1", &out), 0) << out;
            return;
        }
        const int rc = RunShell("fsck.fat -n " + Quote(vol) + " 2>&1", &out);
        // A complaint after a cut is accepted only if its text holds none of the phrases below.
        // Without a cut the exit code must be 0.
        if (rc != 0 && cut) {
            // What a cut FAT may show: lost clusters, a stale free count,
            // copies of the table that differ. Never damage to an entry.
            for (const char* damage :
                 {"cross-linked", "Contains a free cluster", "Bad short file name",
                  "Bad long file name", "Orphaned long file name", "starts with", "beyond",
                  "invalid", "Directory", "Duplicate"}) {
                EXPECT_EQ(out.find(damage), std::string::npos) << out;
            }
            return;
        }
        EXPECT_EQ(rc, 0) << out;
    }
    const char* FileA() const { return "/a.bin"; }
    // The FAT image has its second file in a folder.
    const char* FileB() const { return m_fs == Fs::kNtfs ? "/big.bin" : "/dir/b.bin"; }

    Fs m_fs = Fs::kNtfs;
    Image m_image;
};

// A class of its own, so that TEST_P tests run once for each file system while the TEST_F tests on
// VozdOps run once.
class VozdOnEach : public VozdOps, public ::testing::WithParamInterface<Fs> {};

TEST_P(VozdOnEach, ListingSizesAttributesAndTimesAreSleuthkits) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "mkfs.fat", "mcopy", "sfdisk", "fls", "ifind");
    Make(GetParam());
    CPartition* part = Part();
    ASSERT_NE(part, nullptr);
    for (const std::string folder : {"", "/dir"}) {
        if (folder == "/dir" && m_fs == Fs::kNtfs) {
            continue;
        }
        SCOPED_TRACE(folder);
        const auto ours = Ours(part, folder);
        const auto theirs = Sleuthkit(folder);
        // If the tool listed nothing, the loop below would check nothing and pass. Equal counts
        // together with each of its names being found in ours make the two sets the same.
        ASSERT_FALSE(theirs.empty());
        ASSERT_EQ(ours.size(), theirs.size());
        for (const auto& [name, e] : theirs) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(ours.count(name));
            const Entry& o = ours.at(name);
            EXPECT_EQ(o.folder, e.folder);
            EXPECT_EQ(o.size, e.size);
            EXPECT_EQ(o.mtime, e.mtime);
            if (m_fs == Fs::kNtfs) {
                EXPECT_EQ(o.crtime, e.crtime);
            }
            // The single queries agree with the search.
            const std::string path = folder + "/" + name;
            uint32_t attributes = 0;
            uint32_t second = 0;
            ASSERT_EQ(GetFileAttributesVozd(part, path.c_str(), &attributes, &second), 0u);
            EXPECT_EQ((attributes & kVozdAttrDirectory) != 0, e.folder);
            uint64_t created = 0;
            uint64_t accessed = 0;
            uint64_t written = 0;
            ASSERT_EQ(GetTimesVozd(part, path.c_str(), &created, &accessed, &written), 0u);
            EXPECT_EQ(TimeText(written), e.mtime);
            if (!e.folder) {
                // Starts at 1 so that a call that succeeds without setting the size is not taken
                // for right on an empty file.
                uint64_t size = 1;
                ASSERT_EQ(GetFileSizeVozd(part, path.c_str(), &size), 0u);
                EXPECT_EQ(size, e.size);
            }
        }
    }
    EXPECT_EQ(part->GetVolumeRWBlockRefsNumber(), 0u);
    EXPECT_FALSE(part->IsLocked());
}

TEST_P(VozdOnEach, ChangesAreWhatTheToolsRead) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsls", "ntfsinfo", "mkfs.fat",
                     "mcopy", "mtype", "mdir", "fsck.fat", "sfdisk");
    Make(GetParam());
    // The hashes come from the untouched volume, read by the outside tools; after the changes the
    // copy and the moved file must still match them.
    const std::string vol0 = Volume();
    const std::string a = ToolSha(vol0, FileA());
    const std::string b = ToolSha(vol0, FileB());
    // The joined file must be A followed by B, so the expected hash is taken from the two host
    // files in that order.
    const std::string ab = Sha("cat " + Quote(m_dir / "a.bin") + " " +
                               Quote(m_dir / (m_fs == Fs::kNtfs ? "big.bin" : "b.bin")));
    CPartition* part = Part();
    ASSERT_NE(part, nullptr);
    CBaseObj::m_writeEnable = 1;
    ASSERT_EQ(CreateDirVozd(part, "/new"), 0u);
    EXPECT_NE(CreateDirVozd(part, "/new"), 0u) << "an existing folder is no new one";
    ASSERT_EQ(CopyFileVozd(part, FileA(), "/new/copy.bin"), 0u);
    ASSERT_EQ(CopyFileVozd(part, FileA(), "/new/joined.bin"), 0u);
    // The merge reads FileB under its old name, so it has to come before the rename that moves it
    // away.
    ASSERT_EQ(MergeFileVozd(part, FileB(), "/new/joined.bin"), 0u);
    ASSERT_EQ(RenameFileVozd(part, FileB(), "/new/moved.bin"), 0u);
    EXPECT_NE(RenameFileVozd(part, "/new/copy.bin", "/new/moved.bin"), 0u)
        << "an existing target is refused";
    ASSERT_EQ(CreateDirVozd(part, "/gone"), 0u);
    ASSERT_EQ(CopyFileVozd(part, FileA(), "/gone/x.bin"), 0u);
    // The folder still holds x.bin here, so this checks that a folder goes together with its
    // contents.
    ASSERT_EQ(DeleteDirVozd(part, "/gone"), 0u);
    ASSERT_EQ(CopyFileVozd(part, FileA(), "/temp.bin"), 0u);
    ASSERT_EQ(DeleteFileVozd(part, "/temp.bin"), 0u);
    ASSERT_EQ(SetFileAttributesVozd(part, FileA(), 0x21), 0u);
    uint32_t attributes = 0;
    ASSERT_EQ(GetFileAttributesVozd(part, FileA(), &attributes, nullptr), 0u);
    EXPECT_EQ(attributes & 0x1, 0x1u);
    uint64_t size = 0;
    ASSERT_EQ(GetFileSizeVozd(part, "/new/joined.bin", &size), 0u);
    // The size of A and B together.
    EXPECT_EQ(size, m_fs == Fs::kNtfs ? 1100000u : 400000u);
    EXPECT_FALSE(part->IsLocked());
    EXPECT_EQ(part->GetVolumeRWBlockRefsNumber(), 0u);
    CBaseObj::m_writeEnable = 0;
    // The model is dropped before the volume is copied out, so the tools judge what reached the
    // image.
    Forget();

    const std::string vol = Volume();
    ExpectClean(vol, false);
    EXPECT_EQ(ToolSha(vol, FileA()), a);
    EXPECT_EQ(ToolSha(vol, "/new/copy.bin"), a);
    EXPECT_EQ(ToolSha(vol, "/new/moved.bin"), b);
    EXPECT_EQ(ToolSha(vol, "/new/joined.bin"), ab);
    // The old name must be gone too; a rename that left both names would pass the hash checks
    // above.
    EXPECT_FALSE(ToolSees(vol, FileB()));
    EXPECT_FALSE(ToolSees(vol, "/gone"));
    EXPECT_FALSE(ToolSees(vol, "/temp.bin"));
}

INSTANTIATE_TEST_SUITE_P(Fs, VozdOnEach, ::testing::Values(Fs::kNtfs, Fs::kFat),
                         [](const auto& info) {
                             // The text becomes the end of the test's name, and GoogleTest accepts
                             // only letters, digits and underscores there.
                             return std::string(info.param == Fs::kNtfs ? "Ntfs" : "Fat32");
                         });

TEST_F(VozdOps, BadArgumentsAndAnUnmountableVolume) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "sfdisk");
    using Call = std::function<uint32_t(CPartition*, const char*)>;
    // Wraps each operation in one signature, so the loops below can give them all the same bad
    // partition or path. Calls with two paths get a fixed second one, "/x", which leaves the first
    // argument as the one under test.
    const std::vector<std::pair<const char*, Call>> calls = {
        {"attributes", [](CPartition* p,
                          const char* s) { return GetFileAttributesVozd(p, s, nullptr, nullptr); }},
        {"times",
         [](CPartition* p, const char* s) {
             uint64_t t[3];
             return GetTimesVozd(p, s, &t[0], &t[1], &t[2]);
         }},
        {"size",
         [](CPartition* p, const char* s) {
             uint64_t n;
             return GetFileSizeVozd(p, s, &n);
         }},
        {"set attributes",
         [](CPartition* p, const char* s) { return SetFileAttributesVozd(p, s, 1); }},
        {"mkdir", [](CPartition* p, const char* s) { return CreateDirVozd(p, s); }},
        {"rm", [](CPartition* p, const char* s) { return DeleteFileVozd(p, s); }},
        {"rmdir", [](CPartition* p, const char* s) { return DeleteDirVozd(p, s); }},
        {"copy", [](CPartition* p, const char* s) { return CopyFileVozd(p, s, "/x"); }},
        {"merge", [](CPartition* p, const char* s) { return MergeFileVozd(p, s, "/x"); }},
        {"rename", [](CPartition* p, const char* s) { return RenameFileVozd(p, s, "/x"); }},
    };
    Make(Fs::kFat);
    CPartition* part = Part();
    ASSERT_NE(part, nullptr);
    CBaseObj::m_writeEnable = 1;
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        EXPECT_EQ(call(nullptr, "/a.bin"), api::kEngBadParam);
        EXPECT_EQ(call(part, nullptr), api::kEngBadParam);
        EXPECT_EQ(call(part, ""), api::kEngBadParam);
    }
    VozdFindRecord record{};
    // Starts as a non-null value, so the null check below proves that a refused start clears the
    // handle.
    void* handle = reinterpret_cast<void*>(1);
    EXPECT_EQ(FindFirstVozd(nullptr, "/*", &record, &handle), api::kEngBadParam);
    EXPECT_EQ(FindFirstVozd(part, "/*", nullptr, &handle), api::kEngBadParam);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(part->GetVolumeRWBlockRefsNumber(), 0u) << "a failed start gives the volume back";
    EXPECT_EQ(FindNextVozd("/*", nullptr, &record), api::kEngBadParam);
    EXPECT_EQ(FindCloseVozd(part, nullptr), api::kEngBadParam);

    // The lock refused: the partition's error, no lock or volume left held.
    TestLayers().lockForWrite = [](const char*, int, void**) -> uint32_t { return 1; };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        const std::string name = what;
        const uint32_t r = call(part, "/a.bin");
        // The names in the table decide here which calls are readers; a new reader added to the
        // table must be added to this condition as well.
        if (name == "attributes" || name == "times" || name == "size") {
            EXPECT_EQ(r, 0u) << "a reader takes no lock";
        } else {
            EXPECT_NE(r, 0u);
            // The code comes back as the partition recorded it.
            EXPECT_EQ(r, part->GetLastError());
        }
        EXPECT_FALSE(part->IsLocked());
        EXPECT_EQ(part->GetVolumeRWBlockRefsNumber(), 0u);
    }
    TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
        // Static, so the address handed out as the lock handle stays valid after the lambda
        // returns. The grant is put back because the changes below must get past the lock and fail
        // for their own reasons.
        static int lock;
        *handle = &lock;
        return 0;
    };

    // A missing file: the failed open's code, mapped.
    uint64_t size = 7;
    EXPECT_EQ(GetFileSizeVozd(part, "/none.bin", &size), MapVozError(int32_t(api::kErrNotFound)));
    // The value set before the call must survive the failure.
    EXPECT_EQ(size, 7u);
    uint32_t attributes = 5;
    EXPECT_NE(GetFileAttributesVozd(part, "/none.bin", &attributes, nullptr), 0u);
    EXPECT_EQ(attributes, 5u) << "outputs stay on failure";
    EXPECT_NE(DeleteFileVozd(part, "/none.bin"), 0u);

    // The boot sector gone: every call fails, none leaves the lock or the
    // volume held.
    Forget();
    // Sector 2048 is the partition's first, and notrunc keeps the rest of the image. The partition
    // table in sector 0 is untouched, so the rebuilt model still finds the partition.
    ASSERT_EQ(RunShell("dd if=/dev/zero of=" + Quote(m_image.path) +
                       " bs=512 seek=2048 count=1 conv=notrunc status=none"),
              0);
    CDisk* disk = Build(m_image.path);
    ASSERT_NE(disk, nullptr);
    ASSERT_FALSE(Used(disk).empty());
    // The old pointer belonged to the model dropped by Forget, so the partition is fetched again.
    part = Used(disk).front();
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        EXPECT_NE(call(part, "/a.bin"), 0u);
        EXPECT_FALSE(part->IsLocked());
        EXPECT_EQ(part->GetVolumeRWBlockRefsNumber(), 0u);
    }
    EXPECT_NE(FindFirstVozd(part, "/*", &record, &handle), 0u);
    EXPECT_EQ(part->GetVolumeRWBlockRefsNumber(), 0u);
    CBaseObj::m_writeEnable = 0;
}

TEST_F(VozdOps, LibraryReferencesAndFreeSpace) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mdir", "sfdisk");
    EXPECT_EQ(getRWBlockType(nullptr), 0xFFFFFFFFu);
    // Paired with DoneVozd at the end of the test, as GetVolumeRWBlock is with
    // ReleaseVolumeRWBlock.
    ASSERT_EQ(InitVozd(), 0u);
    Make(Fs::kFat);
    CPartition* part = Part();
    ASSERT_NE(part, nullptr);
    api::IDeviceRWBlock* block = part->GetVolumeRWBlock(1, 0);
    ASSERT_NE(block, nullptr);
    std::string out;
    // @@1M is the partition's byte offset, 2048 * 512 = 1048576. mdir groups the digits with
    // spaces, so awk removes them: "1 234 567 bytes free" becomes "1234567bytesfree", and the cut
    // below leaves 1234567.
    ASSERT_EQ(RunShellStdout("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(m_image.path) +
                                 "@@1M :: | awk '/bytes free/ { gsub(\" \", \"\"); print }'",
                             &out),
              0);
    const std::string digits = out.substr(0, out.find("bytesfree"));
    EXPECT_EQ(GetVozdFreeSpace(block), std::stoull(digits));
    // The library hears of the block's end while the reference is still held; the release follows.
    InformVozdRWBlockDestroy(block);
    EXPECT_EQ(VOZDGetLastError(), 0u);
    part->ReleaseVolumeRWBlock();
    // A full volume would also give 0, so the last error is what tells a failure apart.
    EXPECT_EQ(GetVozdFreeSpace(nullptr), 0u);
    EXPECT_NE(VOZDGetLastError(), 0u);
    DoneVozd();
}

// The device refuses every write after the k-th: each change either
// reports a failure or is whole, the files it does not touch keep their
// bytes, and the checker accepts the volume.
TEST_P(VozdOnEach, CutAfterEachWriteOfAChange) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsls", "ntfsinfo", "mkfs.fat",
                     "mcopy", "mtype", "mdir", "fsck.fat", "sfdisk");
    Make(GetParam());
    // Each round may leave the image half changed, so every one starts from this copy. The sparse
    // option leaves zero blocks as holes, which keeps the many copies small.
    const std::string base = m_dir / "base.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(m_image.path) + " " + Quote(base)), 0);
    const std::string vol0 = Volume();
    const std::string a = ToolSha(vol0, FileA());
    const std::string b = ToolSha(vol0, FileB());
    struct Change {
        const char* what;
        std::function<uint32_t(CPartition*)> run;
        // Whether the change is visible, given the volume.
        std::function<bool(VozdOps*, const std::string&)> done;
    };
    const std::string fileB = FileB();
    // The copy counts as done only when its bytes match A; the other three are judged by whether a
    // name is there or gone.
    const std::vector<Change> changes = {
        {"cp", [](CPartition* p) { return CopyFileVozd(p, "/a.bin", "/c.bin"); },
         [a](VozdOps* t, const std::string& v) { return t->ToolSha(v, "/c.bin") == a; }},
        {"mv", [fileB](CPartition* p) { return RenameFileVozd(p, fileB.c_str(), "/m.bin"); },
         [fileB](VozdOps* t, const std::string& v) { return !t->ToolSees(v, fileB); }},
        {"rm", [](CPartition* p) { return DeleteFileVozd(p, "/a.bin"); },
         [](VozdOps* t, const std::string& v) { return !t->ToolSees(v, "/a.bin"); }},
        {"mkdir", [](CPartition* p) { return CreateDirVozd(p, "/made"); },
         [](VozdOps* t, const std::string& v) { return t->ToolSees(v, "/made"); }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        int total = -1;
        // Raises the budget until the change no longer uses it up. A change of 12 writes spends
        // budgets 0 to 12 in full; at 13 only 12 are made, total becomes 12 and the loop ends. If
        // 400 rounds are not enough, total stays -1 and the check after the loop fails.
        for (int k = 0; total < 0 && k < 400; ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(m_image.path)), 0);
            CPartition* p = Part();
            ASSERT_NE(p, nullptr);
            CBaseObj::m_writeEnable = 1;
            // Reset only after Part has built the model, so the count and the budget cover the
            // change alone.
            Device().writes = 0;
            Device().writeBudget = k;
            const uint32_t r = c.run(p);
            const int written = Device().writes;
            Device().writeBudget = -1;
            CBaseObj::m_writeEnable = 0;
            EXPECT_FALSE(p->IsLocked());
            Forget();
            const std::string vol = Volume();
            const bool whole = c.done(this, vol);
            // Budget was left over, so nothing was refused and the change has to succeed.
            if (written < k) {
                total = written;
                EXPECT_EQ(r, 0u);
            }
            // This holds one way only: a reported failure may still leave the change visible, but
            // a success must not leave it undone.
            if (r == 0) {
                EXPECT_TRUE(whole) << "success reported for a change that did not reach the disk";
            }
            // At written == k it cannot be told whether a further write was refused, so the round
            // counts as cut.
            ExpectClean(vol, written >= k);
            // What the change does not touch stays.
            if (std::string(c.what) != "rm") {
                EXPECT_EQ(ToolSha(vol, FileA()), a);
            }
            if (std::string(c.what) != "mv") {
                EXPECT_EQ(ToolSha(vol, FileB()), b);
            }
        }
        EXPECT_GT(total, 0);
    }
}

}  // namespace
