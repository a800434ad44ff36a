// Namespace changes on volumes made by mkntfs: files, directories, links,
// renames, streams, extended attributes, security and special files, each
// checked against a model by ntfs-3g's tools and sleuthkit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/manager/vozd_api.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/ntfs/tests/write_kit.h"

namespace VOZD {
namespace {

using namespace ntfs_write_kit;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// Drives the library's facade and an in-memory model side by side, then has ntfs-3g's tools, fls
// and 7-Zip read the image file and compares what they see with the model. Driver holds both
// halves: the mounted volume, and a map from paths to numbered objects in which two paths with one
// number are hard links. The model changes after the library reports success, and the volume is
// flushed and closed before the tools look at it. The free functions run the tools and parse their
// output. Further tests cover a large directory, refusals, inherited security, writes cut at a
// chosen point and the command-line tool, each on a copy of one image made for the suite.
std::string Leaf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// "/a/b" gives "/a" and "/a" gives "/", where a plain cut would leave an empty string. The path
// must hold a slash, as the absolute paths used here do.
std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A self-relative descriptor: owner Administrators, group SYSTEM, and a
// DACL granting `who` (a well-known RID under S-1-5) full control.
std::string Descriptor(uint32_t who) {
    // One revision byte, the count of sub-authorities, six bytes of authority with the most
    // significant first, then the sub-authorities in little-endian order. {18} takes 12 bytes and
    // {32, 544} takes 16.
    auto sid = [](std::vector<uint32_t> subs) {
        std::string s;
        s += char(1);
        s += char(subs.size());
        // The length is passed because the bytes begin with NUL, and a plain literal would end
        // there.
        s += std::string("\0\0\0\0\0\5", 6);
        for (uint32_t v : subs)
            for (int i = 0; i < 4; ++i)
                s += char(v >> (8 * i));
        return s;
    };
    auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    auto le32 = [&](uint32_t v) { return le16(uint16_t(v)) + le16(uint16_t(v >> 16)); };
    const std::string owner = sid({32, 544}), group = sid({18}), trustee = sid({who});
    // Type 0 allows access, and the flags are 0, so nothing is passed on to children. The 8 counts
    // the entry's header and its access mask; with a 12-byte SID the entry has 20 bytes.
    const std::string ace =
        std::string{0, 0} + le16(uint16_t(8 + trustee.size())) + le32(0x001F01FF) + trustee;
    // Revision 2 and one entry. The size covers the list's own 8-byte header as well: 8 + 20 = 28.
    const std::string acl =
        std::string{2, 0} + le16(uint16_t(8 + ace.size())) + le16(1) + le16(0) + ace;
    // The three parts follow the 20-byte header in the order they are joined below. For a one-part
    // trustee the owner is at 20, the group at 36 and the DACL at 48, 76 bytes in all. These sums
    // and the order of the final concatenation must change together.
    const uint32_t ownerAt = 20, groupAt = ownerAt + uint32_t(owner.size()),
                   daclAt = groupAt + uint32_t(group.size());
    // 0x8004 says that the descriptor is self-relative and that a DACL is present. The offset 0
    // between group and DACL means that there is no SACL.
    return std::string{1, 0} + le16(0x8004) + le32(ownerAt) + le32(groupAt) + le32(0) +
           le32(daclAt) + owner + group + acl;
}

// The names a volume holds, by path, as ntfsls and fls list them.
std::map<std::string, uint32_t> NtfslsNames(const std::string& image) {
    std::map<std::string, uint32_t> names;
    std::string out;
    EXPECT_EQ(0, RunShellStdout("ntfsls -R -i -f " + Quote(image) + " 2>/dev/null", &out));
    std::istringstream in(out);
    // Names are listed under a heading such as "/d:". The root is assumed until the first heading
    // is read.
    std::string line, dir = "/";
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line[0] == '/' && line.back() == ':') {
            dir = line.substr(0, line.size() - 1);
            continue;
        }
        std::istringstream fields(line);
        uint32_t inode = 0;
        fields >> inode;
        std::string name;
        // Takes the rest of the line after the number, so a name with blanks inside stays whole.
        // The blanks between the number and the name are then cut off.
        std::getline(fields, name);
        name.erase(0, name.find_first_not_of(' '));
        if (name == "." || name == "..")
            continue;
        // The root is turned into an empty prefix, so a name in it becomes "/a" and not "//a". The
        // paths have to match the model's keys exactly.
        names[(dir == "/" ? "" : dir) + "/" + name] = inode;
    }
    return names;
}

// fls -r -p: paths of names (no system files) and path:stream of named
// data streams.
void FlsNames(const std::string& image, std::set<std::string>* names,
              std::set<std::string>* streams) {
    std::string out;
    EXPECT_EQ(0, RunShellStdout("fls -r -p " + Quote(image) + " 2>/dev/null", &out));
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        // A line without a tab holds no name, and " * " marks an entry that fls recovered from
        // deleted space. Neither belongs to the live namespace.
        if (tab == std::string::npos || line.find(" * ") != std::string::npos)
            continue;
        const std::string path = line.substr(tab + 1);
        if (path.empty() || path[0] == '$')
            continue;
        const size_t colon = path.find(':');
        if (colon == std::string::npos)
            names->insert("/" + path);
        else if (path.compare(colon, 4, ":$I3") != 0)
            streams->insert("/" + path);
    }
}

// 7-Zip's listing of the volume: paths of names, and path:stream of named
// streams (no system files).
void SevenZipNames(const std::string& image, std::set<std::string>* names,
                   std::set<std::string>* streams) {
    std::string out;
    EXPECT_EQ(0,
              RunShellStdout("7zz l -ba -slt -sns -tntfs " + Quote(image) + " 2>/dev/null", &out));
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Path = ", 0) != 0)
            continue;
        // 7 is the length of "Path = ". 7-Zip prints paths without a leading slash, so one is
        // added below to match the model.
        const std::string path = line.substr(7);
        if (path.rfind("[SYSTEM]", 0) == 0)
            continue;
        (path.find(':') == std::string::npos ? names : streams)->insert("/" + path);
    }
}

// A tool that fails or prints no count gives 0, which no live file can have, so the caller's
// comparison fails. The test for an empty field also keeps stoul from throwing.
uint32_t ToolLinks(const std::string& image, uint32_t inode) {
    std::string out;
    if (RunShellStdout("ntfsinfo -i " + std::to_string(inode) + " " + Quote(image) + " 2>/dev/null",
                       &out) != 0)
        return 0;
    const std::string v = Field(out, 0, "Number of Hard Links:");
    return v.empty() ? 0 : uint32_t(std::stoul(v));
}

std::string ToolStream(const std::string& image, const std::string& path,
                       const std::string& stream) {
    std::string out;
    // 0x80 is the type of a data attribute, and -n picks the one with this name instead of the
    // file's main contents.
    EXPECT_EQ(0, RunShellStdout("ntfscat -f -a 0x80 -n " + Quote(stream) + " " + Quote(image) +
                                    " " + Quote(path) + " 2>/dev/null",
                                &out))
        << path << ":" << stream;
    return out;
}

// Adds the audit of the security descriptors to the general checks. The exit code is not taken as
// enough: the audit must also print that it found no errors.
void ExpectAllClean(const std::string& image) {
    ExpectToolsClean(image);
    std::string out;
    EXPECT_EQ(0, RunShell("ntfssecaudit -a " + Quote(image), &out)) << out;
    EXPECT_NE(std::string::npos, out.find("No errors were found")) << out;
}

// The descriptor of a file as ntfssecaudit dumps it.
std::string AuditedDescriptor(const std::string& image, const std::string& path) {
    // Reads the hex dump that follows the "Security key" line. A dump line starts with an offset
    // of six hex digits, and the first line that does not, a blank one included, ends the dump.
    // The result is empty when no dump was found, which the caller tests for.
    std::string out;
    EXPECT_EQ(
        0, RunShellStdout("ntfssecaudit -v " + Quote(image) + " " + Quote(path) + " 2>&1", &out));
    std::string bytes;
    std::istringstream in(out);
    std::string line;
    bool dump = false;
    while (std::getline(in, line)) {
        if (line.rfind("Security key", 0) == 0) {
            dump = true;
            continue;
        }
        if (!dump)
            continue;
        std::istringstream words(line);
        std::string offset, word;
        if (!(words >> offset) || offset.size() != 6 ||
            offset.find_first_not_of("0123456789abcdef") != std::string::npos)
            break;
        while (words >> word)
            for (size_t i = 0; i + 1 < word.size(); i += 2)
                bytes += char(std::stoul(word.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// What a file, a directory or a special file holds.
struct Object {
    // For a special file the model keeps the kind and the name and no contents, so Verify checks
    // that the name is there and reads no data.
    enum Kind { kFile, kDir, kSpecial } kind = kFile;
    std::string data;
    std::map<std::string, std::string> streams;
    std::map<std::string, std::string> eas;
    // The number of paths that lead to this object. It starts at 1 because the code that makes an
    // object enters one path for it at once.
    uint32_t links = 1;
};

// A volume driven through the library's facade, and the model it must
// equal.
class Driver {
public:
    // The root is entered at the start, so a random choice among the directories has something to
    // pick from, and Verify leaves it out of the comparison.
    Driver(const std::string& image) : m_image(image) { m_names["/"] = NewObject(Object::kDir); }

    bool Mount() {
        m_volume = std::make_unique<ApiVolume>(m_image);
        return m_volume->result == api::kOk;
    }
    // Flushes and closes; the device's counters stay in `writes` and
    // `writeCalls`.
    Result Unmount() {
        // The counters are copied after the close, so writes made while closing are included, and
        // before the reset, which destroys the device that holds them. The result is that of the
        // flush.
        const Result r = m_volume->Flush();
        m_volume->Close();
        writes = m_volume->dev.writes;
        writeCalls = m_volume->dev.writeCalls;
        m_volume.reset();
        return r;
    }
    CVOZD* vol() { return m_volume->volume; }
    // A file the volume already holds.
    void Known(const std::string& path, const std::string& data) {
        // Changes the model and not the volume. Without it the first Verify would report the file
        // that the suite's setup copied in as one too many.
        m_objects[m_names[path] = NewObject(Object::kFile)].data = data;
    }
    FileDevice& dev() { return m_volume->dev; }

    Result Put(const std::string& path, uint64_t offset, const std::string& data, bool create) {
        VOZDFileHandle* h = nullptr;
        // Opening with create also truncates, so such a Put replaces the contents. Otherwise the
        // file must exist and keeps what the data does not cover.
        Result r =
            vol()->Open(&h, kNameUtf8, path.c_str(), create ? kOpenCreate | kOpenTruncate : 0);
        if (r != api::kOk)
            return r;
        r = vol()->Seek(h, int64_t(offset), kSeekAbsolute);
        size_t done = 0;
        // Empty data makes no Write call; opening with create is enough to make an empty file.
        if (r == api::kOk && !data.empty())
            r = vol()->Write(&done, data.data(), data.size(), h);
        // The handle is closed even after an error, and the first error is the one returned. A
        // failure that comes up at close is thus not lost.
        const Result c = vol()->Close(h);
        return r != api::kOk ? r : c;
    }
    template <typename F>
    Result WithFile(const std::string& path, F what) {
        VOZDFileHandle* h = nullptr;
        Result r = vol()->Open(&h, kNameUtf8, path.c_str(), 0);
        if (r != api::kOk)
            return r;
        // The CFile belongs to the handle, so the callable must not keep the pointer after it
        // returns.
        r = what(h->file);
        const Result c = vol()->Close(h);
        return r != api::kOk ? r : c;
    }
    template <typename F>
    Result InDir(const std::string& path, F what) {
        CDir* d = nullptr;
        Result r = vol()->OpenDir(kNameUtf8, path.c_str(), &d);
        if (r != api::kOk)
            return r;
        r = what(d);
        vol()->CloseDir(d);
        return r;
    }
    Result Link(const std::string& target, const std::string& name) {
        // The target stays open while the parent of the new name is opened and the link is made,
        // and the two are closed in the opposite order.
        return WithFile(target, [&](CFile* f) {
            return InDir(ParentOf(name), [&](CDir* d) {
                const std::string leaf = Leaf(name);
                return d->Link(f, kNameUtf8, leaf.data(), uint32_t(leaf.size()));
            });
        });
    }
    Result Special(const std::string& path, uint16_t mode, uint32_t major, uint32_t minor,
                   const std::string& target) {
        return InDir(ParentOf(path), [&](CDir* d) {
            const std::string leaf = Leaf(path);
            // A device's number, as the host packs it.
            const uint32_t number = (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
            std::string data = target;
            // For a device the four bytes of the number replace the target. A symbolic link passes
            // its target, and a pipe or a socket an empty string.
            if (S_ISCHR(mode) || S_ISBLK(mode))
                data.assign(reinterpret_cast<const char*>(&number), 4);
            CFSObject* made = nullptr;
            Result r = d->Create(kNameUtf8, leaf.data(), uint32_t(leaf.size()), mode, 0, 0,
                                 data.data(), uint32_t(data.size()), &made);
            if (r == 0 && made == nullptr)
                r = api::kErrFailed;  // success must come with the object
            // An object that came out is flushed even if Create reported an error, and the first
            // error is the one returned.
            if (made != nullptr) {
                const Result c = made->Flush(true);
                if (r == 0)
                    r = c;
            }
            return r;
        });
    }

    // One step of the script; false when the library answered otherwise
    // than the model expects.
    bool Step(std::mt19937& rng) {
        // The candidates are rebuilt from the model at each step, and one roll from 0 to 99
        // chooses the operation. A branch whose condition fails passes the roll on: with 30
        // directories a roll of 47 becomes an rmdir and not a mkdir.
        std::vector<std::string> dirs, files;
        for (const auto& [path, id] : m_names)
            (m_objects[id].kind == Object::kDir ? dirs : files).push_back(path);
        auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
        // The serial number goes up and is not reused, so a fresh name cannot meet one already on
        // the volume. This is why the steps can expect success and treat an error as a failure.
        auto fresh = [&](const std::string& dir) {
            return (dir == "/" ? "" : dir) + "/n" + std::to_string(m_serial++);
        };
        std::vector<std::string> regular;
        // Special files are left out, since writes, links, streams and attributes are aimed at
        // regular files. Unlink and rename draw from the full list.
        for (const std::string& f : files)
            if (m_objects[m_names[f]].kind == Object::kFile)
                regular.push_back(f);
        // Above 150 files nothing new is created, and a roll under 20 then falls through to a
        // write. This bounds the time the tools need in Verify while the script goes on changing
        // the volume.
        const bool crowded = files.size() > 150;
        const uint32_t roll = rng() % 100;
        std::string what;
        Result r = 0;
        if (roll < 20 && !crowded) {
            const std::string path = fresh(pick(dirs));
            // About a third of the files may reach 39999 bytes and the rest stay under 600, so
            // both data small enough for a 1024-byte record and data that needs clusters occur.
            const std::string data = Random(rng() % 3 == 0 ? rng() % 40000 : rng() % 600, rng());
            what = "create " + path;
            r = Put(path, 0, data, true);
            if (r == 0)
                m_objects[m_names[path] = NewObject(Object::kFile)].data = data;
        } else if (roll < 30 && !regular.empty()) {
            const std::string path = pick(regular);
            Object& o = m_objects[m_names[path]];
            // The start may lie up to 1999 bytes past the end of the file, so some writes leave a
            // gap.
            const uint64_t at = rng() % (o.data.size() + 2000);
            const std::string data = Random(rng() % 5000, rng());
            what = "write " + path;
            r = Put(path, at, data, false);
            if (r == 0)
                Apply(o.data, at, data);
        } else if (roll < 45 && !files.empty()) {
            const std::string path = pick(files);
            what = "unlink " + path;
            r = vol()->Unlink(kNameUtf8, path.c_str());
            if (r == 0)
                Drop(path);
        } else if (roll < 52 && dirs.size() < 30) {
            const std::string path = fresh(pick(dirs));
            what = "mkdir " + path;
            r = vol()->MkDir(kNameUtf8, path.c_str(), nullptr);
            if (r == 0)
                m_names[path] = NewObject(Object::kDir);
        } else if (roll < 56 && dirs.size() > 1) {
            const std::string path = pick(dirs);
            bool empty = path != "/";
            // The slash is part of the prefix: "/n10/x" does not count as lying in "/n1". A
            // directory that is in use returns true without counting as a step, so the caller's
            // loop simply draws again.
            for (const auto& [p, id] : m_names)
                if (p.size() > path.size() && p.compare(0, path.size() + 1, path + "/") == 0)
                    empty = false;
            what = "rmdir " + path;
            if (!empty)
                return true;
            r = vol()->RmDir(kNameUtf8, path.c_str());
            if (r == 0)
                Drop(path);
        } else if (roll < 63 && !regular.empty()) {
            const std::string target = pick(regular);
            const std::string path = fresh(pick(dirs));
            what = "link " + target + " " + path;
            r = Link(target, path);
            if (r == 0) {
                // The new path gets the number of the old one, so later writes through either path
                // change the same model object.
                m_names[path] = m_names[target];
                ++m_objects[m_names[path]].links;
            }
        } else if (roll < 75 && !files.empty()) {
            // Files and special files are renamed, and directories are not: the model keys full
            // paths, so moving a directory would mean changing each path below it.
            const std::string from = pick(files);
            const std::string to = fresh(pick(dirs));
            what = "rename " + from + " " + to;
            r = vol()->Rename(kNameUtf8, from.c_str(), to.c_str());
            if (r == 0) {
                m_names[to] = m_names[from];
                m_names.erase(from);
            }
        } else if (roll < 83 && !regular.empty()) {
            const std::string path = pick(regular);
            // There are just three names, so later steps often meet a stream that exists already.
            // The write starts at 0 without truncating, which is why the model applies the data as
            // an overlay and does not assign it.
            const std::string name = "s" + std::to_string(rng() % 3);
            const std::string data = Random(rng() % 3000, rng());
            what = "stream " + path + ":" + name;
            r = WithFile(path, [&](CFile* f) {
                uint32_t done = 0;
                return f->WriteStream(kNameUtf8, name.data(), uint32_t(name.size()), 0, data.data(),
                                      uint32_t(data.size()), &done);
            });
            if (r == 0)
                Apply(m_objects[m_names[path]].streams[name], 0, data);
        } else if (roll < 90 && !regular.empty()) {
            const std::string path = pick(regular);
            const std::string name = "EA" + std::to_string(rng() % 3);
            // From 1 to 200 bytes, so a value is never empty and fits the 400-byte buffer of
            // VerifyEas. Setting an attribute again replaces the whole value, unlike a stream
            // write.
            const std::string value = Random(1 + rng() % 200, rng());
            what = "ea " + path;
            r = WithFile(path, [&](CFile* f) {
                return f->SetEa(name.data(), uint32_t(name.size()), value.data(),
                                uint32_t(value.size()), 0);
            });
            if (r == 0)
                m_objects[m_names[path]].eas[name] = value;
        } else if (roll < 96 && !regular.empty()) {
            const std::string path = pick(regular);
            // The model does not record the descriptor. Whether it was stored well is left to the
            // security audit that ends each Verify.
            const std::string sd = Descriptor(rng() % 2 == 0 ? 18 : 32);
            what = "security " + path;
            r = WithFile(path, [&](CFile* f) {
                return static_cast<CFileNtfs*>(f)->Record()->SetSecurity(
                    reinterpret_cast<const uint8_t*>(sd.data()), uint32_t(sd.size()));
            });
        } else if (!crowded) {
            const std::string path = fresh(pick(dirs));
            static const uint16_t kModes[] = {S_IFLNK | 0777, S_IFIFO | 0644, S_IFCHR | 0600,
                                              S_IFBLK | 0600, S_IFSOCK | 0644};
            const uint16_t mode = kModes[rng() % 5];
            what = "special " + path;
            // The numbers 8 and 1 matter for the two device modes and the target for the link;
            // Special ignores what the mode does not use.
            r = Special(path, mode, 8, 1, S_ISLNK(mode) ? "../target" : "");
            if (r == 0)
                m_names[path] = NewObject(Object::kSpecial);
        } else {
            return true;
        }
        // Counts the operations that were tried. The early returns above leave the count alone, so
        // the script's length is measured in real changes.
        ++steps_;
        EXPECT_EQ(0u, r) << what;
        return r == 0;
    }

    // The tools see exactly the model's names; with `contents` every file,
    // stream and link count is compared too.
    void Verify(bool contents) {
        // The tools read the image file, so the volume must have been unmounted first; otherwise
        // they could see a state that was not flushed.
        const std::map<std::string, uint32_t> listed = NtfslsNames(m_image);
        std::set<std::string> modelNames, toolNames, flsNames, flsStreams, modelStreams;
        for (const auto& [path, id] : m_names)
            if (path != "/")
                modelNames.insert(path);
        for (const auto& [path, inode] : listed)
            toolNames.insert(path);
        EXPECT_EQ(modelNames, toolNames) << "ntfsls";
        FlsNames(m_image, &flsNames, &flsStreams);
        EXPECT_EQ(modelNames, flsNames) << "fls";
        // The first path of an object stores its record number, and further paths of the same
        // object must show that number. Link count and streams are compared once per record, but
        // the contents are read through each path.
        std::map<uint32_t, uint32_t> checked;  // object → inode
        for (const auto& [path, id] : m_names) {
            const Object& o = m_objects[id];
            // Runs before the filter below, because stream names are compared on each call and not
            // just when contents are. A file with two links gives two entries per stream, one
            // under each path.
            for (const auto& [name, data] : o.streams)
                modelStreams.insert(path + ":" + name);
            if (path == "/" || o.kind != Object::kFile || !contents)
                continue;
            SCOPED_TRACE(path);
            EXPECT_TRUE(ToolCat(m_image, path) == o.data) << "content differs";
            // A path the tool did not list has been reported by the comparison of names above, so
            // it is passed over here.
            const auto it = listed.find(path);
            if (it == listed.end())
                continue;
            if (checked.count(id) != 0) {
                EXPECT_EQ(checked[id], it->second) << "links name one record";
                continue;
            }
            checked[id] = it->second;
            EXPECT_EQ(o.links, ToolLinks(m_image, it->second));
            for (const auto& [name, data] : o.streams)
                EXPECT_TRUE(ToolStream(m_image, path, name) == data) << name;
        }
        EXPECT_EQ(modelStreams, flsStreams) << "streams";
        if (contents) {
            std::set<std::string> zipNames, zipStreams;
            SevenZipNames(m_image, &zipNames, &zipStreams);
            EXPECT_EQ(modelNames, zipNames) << "7-Zip";
            EXPECT_EQ(modelStreams, zipStreams) << "7-Zip streams";
            std::string out;
            EXPECT_EQ(0, RunShell("7zz t -tntfs " + Quote(m_image), &out)) << out;
        }
        ExpectAllClean(m_image);
    }

    // The extended attributes read back through the library.
    void VerifyEas() {
        // Needs the volume mounted, so the script calls it before Unmount. A file with several
        // links is read through each of them.
        for (const auto& [path, id] : m_names) {
            const Object& o = m_objects[id];
            if (o.kind != Object::kFile || o.eas.empty())
                continue;
            EXPECT_EQ(0u, WithFile(path, [&](CFile* f) {
                          for (const auto& [name, value] : o.eas) {
                              std::string got(400, '\0');
                              uint32_t length = 0;
                              const Result r = f->GetEa(name.data(), uint32_t(name.size()),
                                                        got.data(), uint32_t(got.size()), &length);
                              EXPECT_EQ(0u, r) << path << " " << name;
                              // Cuts the buffer to the length reported. The minimum keeps it from
                              // growing if the reported length is larger than the buffer.
                              got.resize(std::min<size_t>(length, got.size()));
                              EXPECT_TRUE(got == value) << path << " " << name;
                          }
                          return Result(0);
                      }));
        }
    }

    size_t steps_ = 0;
    uint64_t writes = 0, writeCalls = 0;

private:
    // Numbers are handed out in order and not reused after an object is dropped. The object starts
    // with one link, so the caller has to enter exactly one path for it.
    uint32_t NewObject(Object::Kind kind) {
        m_objects[m_next].kind = kind;
        return m_next++;
    }
    // Takes away one path; the object goes when its last path does. A file with links left keeps
    // its data, streams and attributes in the model.
    void Drop(const std::string& path) {
        const uint32_t id = m_names[path];
        m_names.erase(path);
        if (--m_objects[id].links == 0)
            m_objects.erase(id);
    }

    std::string m_image;
    std::unique_ptr<ApiVolume> m_volume;
    std::map<std::string, uint32_t> m_names;
    std::map<uint32_t, Object> m_objects;
    uint32_t m_next = 0, m_serial = 0;
};

class NamespaceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new plat::testing::TempDir();
        plain_ = *dir_ / "plain.img";
        ntfs_test::ImageSpec spec;
        spec.bytes = 96ull << 20;
        // Size 30000 and seed 3 are repeated where the tests compare "/keep", so the three places
        // must agree. A failure clears the path, and SetUp then stops the tests.
        if (!ntfs_test::MakeNtfsImage(plain_, spec) || !CopyIn(plain_, "keep", Random(30000, 3)))
            plain_.clear();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // The tools are asked for before the image is looked at, because without mkntfs the image
        // cannot exist either, and the missing tool is the clearer message.
        for (const char* tool : {"mkntfs", "ntfscp", "ntfscat", "ntfsinfo", "ntfsls", "ntfsfix",
                                 "ntfsresize", "ntfssecaudit", "fls", "7zz"})
            ORV_REQUIRE_TOOL(tool);
        ASSERT_FALSE(plain_.empty());
    }
    std::string Copy(const std::string& name) {
        const std::string path = *dir_ / name;
        EXPECT_EQ(0, RunShell("cp --sparse=always " + Quote(plain_) + " " + Quote(path)));
        return path;
    }

    static inline plat::testing::TempDir* dir_ = nullptr;
    static inline std::string plain_;
    testing_services::EngineServices m_env;
};

// A generated script of creates, writes, deletes, directories, hard links,
// renames across directories, named streams, EAs, descriptors and special
// files; the tools agree with the model after each of 20 prefixes (every
// file's contents after every fifth).
TEST_F(NamespaceTest, ScriptMatchesTheModelAfterEachPrefix) {
    // ORV_NTFS_SCRIPT_STEPS=50000 for the long form.
    const size_t kSteps = Scale("ORV_NTFS_SCRIPT_STEPS", 4000), kPrefixes = 20;
    const std::string image = Copy("script.img");
    Driver d(image);
    // The copy already holds this file, so the model has to be told of it before the first step.
    d.Known("/keep", Random(30000, 3));
    std::mt19937 rng(2026);
    for (size_t prefix = 1; prefix <= kPrefixes; ++prefix) {
        SCOPED_TRACE("prefix " + std::to_string(prefix));
        ASSERT_TRUE(d.Mount());
        // Multiplying before dividing makes the last target equal kSteps whatever the remainder.
        // With 4000 steps each prefix adds 200.
        while (d.steps_ < kSteps * prefix / kPrefixes)
            ASSERT_TRUE(d.Step(rng));
        // Done while the volume is still mounted, since the attributes are read back through the
        // library and not through a tool.
        if (prefix == kPrefixes)
            d.VerifyEas();
        ASSERT_EQ(0u, d.Unmount());
        d.Verify(prefix % 5 == 0);
        // After a mismatch the model and the image have parted, and further prefixes would report
        // the same fault again in other words.
        if (HasFatalFailure() || HasFailure())
            return;
    }
}

// The names of a directory as ntfsls lists them (the root's entries, then
// the index blocks in the order they are stored).
std::vector<std::string> ListedNames(const std::string& image, const std::string& dir) {
    std::string out;
    EXPECT_EQ(0, RunShellStdout("ntfsls -f -p " + Quote(dir) + " " + Quote(image) + " 2>/dev/null",
                                &out));
    std::vector<std::string> names;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line != "." && line != "..")
            names.push_back(line);
    return names;
}

// Names inserted in random order, every other one removed, then the rest:
// the index keeps collation order through splits and removals, and an
// empty directory keeps no allocation. The records grow $MFT on the way.
TEST_F(NamespaceTest, BigDirectoryInsertAndRemove) {
    // ORV_NTFS_DIR_NAMES=100000 for the long form.
    const uint32_t kNames = uint32_t(Scale("ORV_NTFS_DIR_NAMES", 6000));
    const std::string image = Copy("big.img");
    std::vector<std::string> names;
    for (uint32_t i = 0; i < kNames; ++i) {
        char buf[32];
        // Multiplying by a prime spreads the numbers: i = 1 gives 7919 mod 6000 = 1919 and the
        // name "name-01919-b". The numbers stay distinct as long as kNames is not a multiple of
        // 7919, and a repeated name would open the existing file instead of making one.
        std::snprintf(buf, sizeof buf, "name-%05u-%c", (i * 7919u) % kNames, 'a' + i % 26);
        names.push_back(buf);
    }
    std::mt19937 rng(7);
    std::shuffle(names.begin(), names.end(), rng);
    // The collation of these names is that of their upper case forms.
    auto sorted = [](std::vector<std::string> v) {
        for (std::string& n : v)
            for (char& c : n)
                c = char(std::toupper(static_cast<unsigned char>(c)));
        std::sort(v.begin(), v.end());
        return v;
    };
    auto upper = [](std::vector<std::string> v) {
        for (std::string& n : v)
            for (char& c : n)
                c = char(std::toupper(static_cast<unsigned char>(c)));
        return v;
    };
    uint64_t mftBefore = 0;
    {
        ApiVolume v(image);
        ASSERT_EQ(0u, v.result);
        // Read from the image file before the first change, so it is the size of $MFT as the copy
        // had it.
        mftBefore = InfoData(image, 0).size;
        ASSERT_EQ(0u, v.volume->MkDir(kNameUtf8, "/big", nullptr));
        for (const std::string& n : names) {
            VOZDFileHandle* h = nullptr;
            ASSERT_EQ(0u, v.volume->Open(&h, kNameUtf8, ("/big/" + n).c_str(), kOpenCreate)) << n;
            ASSERT_EQ(0u, v.volume->Close(h));
        }
        ASSERT_EQ(0u, v.Flush());
    }
    std::vector<std::string> live = names;
    // The first user records were free before.
    const ToolData mft = InfoData(image, 0);
    // Up to 64 files may take records that were free before; the others need new ones of 1024
    // bytes, so 6000 names mean at least 6078464 bytes of growth. The subtraction is unsigned, so
    // kNames must not be less than 64.
    EXPECT_GE(mft.size, mftBefore + (kNames - 64) * 1024ull);
    EXPECT_GE(mft.allocated, mft.size);
    {
        // Confirms the 1024 bytes per record that the growth check relies on.
        std::string out;
        ASSERT_EQ(0, RunShellStdout("ntfsinfo -m " + Quote(image) + " 2>/dev/null", &out));
        EXPECT_NE(std::string::npos, out.find("MFT Record Size: 1024")) << out;
    }
    // Phase 0 looks at the full directory, phase 1 removes the names at even positions of the
    // shuffled list, and phase 2 removes those that are left.
    for (int phase = 0; phase < 3; ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        if (phase > 0) {
            std::vector<std::string> gone, kept;
            for (size_t i = 0; i < live.size(); ++i)
                (phase == 2 || i % 2 == 0 ? gone : kept).push_back(live[i]);
            // The volume's scope ends before the listing below, so the tools do not read an image
            // that is still mounted.
            ApiVolume v(image);
            ASSERT_EQ(0u, v.result);
            for (const std::string& n : gone)
                ASSERT_EQ(0u, v.volume->Unlink(kNameUtf8, ("/big/" + n).c_str())) << n;
            ASSERT_EQ(0u, v.Flush());
            live = kept;
        }
        if (phase < 2) {
            // Root, at least one inner level, leaves.
            ntfs_test::MountedVolume m(m_env, image, true);
            ASSERT_EQ(0u, m.result) << m_env.Lines();
            CDir* big = nullptr;
            ASSERT_EQ(0u, m.vol->GetRoot()->OpenDir(kNameUtf8, "big", 3, &big));
            CIndex* index = static_cast<CDirNtfs*>(big)->Index();
            int cmp = 0;
            uint8_t* e = nullptr;
            // "a" sorts before names that begin with "name-", so the search finds no match higher
            // up and follows the left edge of the tree down to a leaf. Depth counts from 0 at the
            // root, so 2 means three levels.
            const uint16_t first[1] = {'a'};
            const CompareNameParams p{m.vol->m_Upcase, 0, 1};
            EXPECT_EQ(0u, index->FindEntry(first, 1, &p, &cmp, &e));
            EXPECT_GE(index->Path().depth, 2) << "three levels or more";
            // The search leaves its path of index blocks held. It is released, and the directory
            // flushed, before the volume goes at the end of the block.
            index->ReleasePath(&index->Path());
            big->Flush(true);
        }
        // Both sides are put in upper case and sorted, since the tool lists names in the order the
        // index blocks are stored. This compares the set of names; the order in the tree is tested
        // by the lookups that follow.
        std::vector<std::string> got = upper(ListedNames(image, "/big"));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(sorted(live), got);
        // ntfs-3g finds names by walking down the tree in collation order:
        // every kept name is found, and the removed ones are not.
        for (size_t i = 0; i < names.size(); i += names.size() / 40) {
            const bool kept = std::find(live.begin(), live.end(), names[i]) != live.end();
            std::string out;
            EXPECT_EQ(kept, RunShellStdout("ntfscat -f " + Quote(image) + " " +
                                               Quote("/big/" + names[i]) + " 2>/dev/null",
                                           &out) == 0)
                << names[i];
        }
        ExpectToolsClean(image);
    }
    std::string out;
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -v -i " + std::to_string(NtfslsNames(image)["/big"]) +
                                    " " + Quote(image) + " 2>/dev/null",
                                &out));
    // With the last name gone the index must fit in the directory's own record again, so the
    // attribute for index blocks must have disappeared.
    EXPECT_EQ(std::string::npos, out.find("$INDEX_ALLOCATION")) << out;
    ExpectToolsClean(image);
}

// A short name shows in ntfsls -x; one that another file holds is refused.
TEST_F(NamespaceTest, ShortNameShowsAndAClashIsRefused) {
    const std::string image = Copy("short.img");
    std::string before;
    {
        Driver d(image);
        ASSERT_TRUE(d.Mount());
        ASSERT_EQ(0u, d.Put("/Long file name one.txt", 0, "one", true));
        ASSERT_EQ(0u, d.Put("/Long file name two.txt", 0, "two", true));
        auto setShort = [&](const std::string& path, const std::string& shortName) {
            return d.WithFile(path, [&](CFile* f) {
                return d.InDir("/", [&](CDir* dir) {
                    return static_cast<CDirNtfs*>(dir)->SetShortName(f, kNameUtf8, shortName.data(),
                                                                     uint32_t(shortName.size()));
                });
            });
        };
        EXPECT_EQ(0u, setShort("/Long file name one.txt", "LONGFI~1.TXT"));
        // The three refusals differ: a name in use by the first file, a character that a short
        // name may not hold, and a name longer than eight characters with an extension longer than
        // three.
        EXPECT_NE(0u, setShort("/Long file name two.txt", "LONGFI~1.TXT"));
        EXPECT_NE(0u, setShort("/Long file name two.txt", "BAD*NAME.TXT"));
        EXPECT_NE(0u, setShort("/Long file name two.txt", "MUCHTOOLONG.NAME"));
        ASSERT_EQ(0u, d.Unmount());
    }
    std::string out;
    ASSERT_EQ(0, RunShellStdout("ntfsls -f -x " + Quote(image) + " 2>/dev/null", &out));
    // The first file appears under its short name and the second, which has none, under its long
    // one. The second sorts first because the two names part at the fifth character, where a blank
    // comes before "F".
    EXPECT_EQ("keep\nLong file name two.txt\nLONGFI~1.TXT\n", out) << "no short name invented";
    ASSERT_EQ(0, RunShellStdout("ntfsls -f " + Quote(image) + " 2>/dev/null", &out));
    EXPECT_EQ("keep\nLong file name one.txt\nLong file name two.txt\n", out);
    EXPECT_EQ("one", ToolCat(image, "Long file name one.txt"));
    EXPECT_EQ("two", ToolCat(image, "Long file name two.txt"));
    ExpectAllClean(image);
}

// A second file given the object id of the first is refused; both keep
// what they had.
TEST_F(NamespaceTest, DuplicateObjectIdIsRefused) {
    const std::string image = Copy("objid.img");
    // An object id has exactly 16 bytes. Both files are given the same one.
    const std::string id = Random(16, 99);
    {
        Driver d(image);
        ASSERT_TRUE(d.Mount());
        ASSERT_EQ(0u, d.Put("/a", 0, "first", true));
        ASSERT_EQ(0u, d.Put("/b", 0, "second", true));
        auto setId = [&](const std::string& path) {
            return d.WithFile(path, [&](CFile* f) {
                CFileMFTRecord* rec = static_cast<CFileNtfs*>(f)->Record();
                // This writes the attribute below the facade, so the test opens the transaction
                // itself. The transaction is ended whether the write worked or not, and the
                // write's error comes before that of the ending.
                Result r = rec->m_Volume->StartTransaction();
                uint64_t written = 0;
                if (r == 0)
                    r = rec->WriteEx(kAttrObjectId, nullptr, 0, nullptr, 0, id.data(), 16, 0,
                                     &written, true);
                const Result e = rec->m_Volume->EndTransaction();
                return r != 0 ? r : e;
            });
        };
        EXPECT_EQ(0u, setId("/a"));
        EXPECT_EQ(api::kErrExists, setId("/b"));
        ASSERT_EQ(0u, d.Unmount());
    }
    const auto inodes = NtfslsNames(image);
    std::string out;
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -v -i " + std::to_string(inodes.at("/a")) + " " +
                                    Quote(image) + " 2>/dev/null",
                                &out));
    EXPECT_NE(std::string::npos, out.find("Dumping attribute $OBJECT_ID")) << out;
    // The refused write must not leave the attribute in the second file's record, which would make
    // the record disagree with the index.
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -v -i " + std::to_string(inodes.at("/b")) + " " +
                                    Quote(image) + " 2>/dev/null",
                                &out));
    EXPECT_EQ(std::string::npos, out.find("Dumping attribute $OBJECT_ID")) << out;
    // $ObjId holds the one entry, naming the first file.
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -v -F '/$Extend/$ObjId' " + Quote(image) + " 2>/dev/null",
                                &out));
    // The tool's count of 2 takes in the entry that closes the index, so it means one object id.
    EXPECT_NE(std::string::npos, out.find("Index entries total:\t 2")) << out;
    EXPECT_EQ("first", ToolCat(image, "a"));
    EXPECT_EQ("second", ToolCat(image, "b"));
    ExpectAllClean(image);
}

// Protected records, $Extend and bad names are refused, and a refusal
// writes nothing.
TEST_F(NamespaceTest, RefusalsWriteNothing) {
    const std::string image = Copy("refuse.img");
    const std::string before = plat::testing::SparseSha256Of(image);
    {
        Driver d(image);
        ASSERT_TRUE(d.Mount());
        CVOZD* v = d.vol();
        // Two kinds of refusal are told apart: removing or renaming a system file answers a write
        // error, while putting something into $Extend answers read-only.
        EXPECT_EQ(api::kErrWrite, v->Unlink(kNameUtf8, "/$Bitmap"));
        EXPECT_EQ(api::kErrWrite, v->Unlink(kNameUtf8, "/$MFT"));
        EXPECT_EQ(api::kErrWrite, v->Rename(kNameUtf8, "/$LogFile", "/log"));
        EXPECT_EQ(api::kErrWrite, v->RmDir(kNameUtf8, "/$Extend"));
        EXPECT_EQ(api::kErrReadOnly, d.Put("/$Extend/new", 0, "x", true));
        EXPECT_EQ(api::kErrReadOnly, v->MkDir(kNameUtf8, "/$Extend/dir", nullptr));
        EXPECT_EQ(api::kErrReadOnly, v->Rename(kNameUtf8, "/keep", "/$Extend/keep"));
        // One character more than the 255 that a name may have.
        EXPECT_NE(0u, d.Put("/" + std::string(256, 'x'), 0, "x", true));
        // Names with NUL or "/", and the empty name: no object, no entry.
        for (const std::string& bad : {std::string("a\0b", 3), std::string("a/b"), std::string()}) {
            CFSObject* made = nullptr;
            // Goes to the directory object directly, because a path string would end at the NUL
            // and split at the slash, and such a name would not reach Create. The length is passed
            // apart from the bytes for the same reason.
            EXPECT_NE(0u, d.InDir("/", [&](CDir* dir) {
                return dir->Create(kNameUtf8, bad.data(), uint32_t(bad.size()), S_IFREG | 0644, 0,
                                   0, nullptr, 0, &made);
            })) << bad.size();
            EXPECT_EQ(nullptr, made);
        }
        EXPECT_EQ(api::kErrExists, v->MkDir(kNameUtf8, "/keep", nullptr));
        EXPECT_NE(0u, v->Unlink(kNameUtf8, "/none"));
        EXPECT_NE(0u, v->Rename(kNameUtf8, "/none", "/other"));
        ASSERT_EQ(0u, d.Unmount());
    }
    // Compared after the unmount, so its flush is covered as well: a mount with nothing but
    // refusals must not change a byte.
    EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
}

// A name of 255 units is the longest; new files inherit the parent's
// inheritable entries and the audit stays clean.
TEST_F(NamespaceTest, LongestNameAndInheritedSecurity) {
    const std::string image = Copy("names.img");
    const std::string longest(255, 'n');
    {
        Driver d(image);
        ASSERT_TRUE(d.Mount());
        ASSERT_EQ(0u, d.Put("/" + longest, 0, "long", true));
        ASSERT_EQ(0u, d.vol()->MkDir(kNameUtf8, "/d", nullptr));
        // The file and the directory are made one level below "/d", so the root's entries have to
        // be passed on twice to reach them.
        ASSERT_EQ(0u, d.Put("/d/f", 0, "f", true));
        ASSERT_EQ(0u, d.vol()->MkDir(kNameUtf8, "/d/e", nullptr));
        ASSERT_EQ(0u, d.Unmount());
    }
    EXPECT_EQ("long", ToolCat(image, longest));
    // mkntfs's root passes Administrators, SYSTEM, Authenticated Users and
    // Users on to files and folders; Everyone gets nothing.
    const std::string sid11("\x01\x01\0\0\0\0\0\x05\x0b\0\0\0", 12);
    const std::string admins("\x01\x02\0\0\0\0\0\x05\x20\0\0\0\x20\x02\0\0", 16);
    const std::string everyone("\x01\x01\0\0\0\0\0\x01\0\0\0\0", 12);
    for (const char* path : {"/d/f", "/d/e"}) {
        SCOPED_TRACE(path);
        const std::string sd = AuditedDescriptor(image, path);
        ASSERT_FALSE(sd.empty());
        EXPECT_NE(std::string::npos, sd.find(sid11));
        EXPECT_NE(std::string::npos, sd.find(admins));
        EXPECT_EQ(std::string::npos, sd.find(everyone));
    }
    ExpectAllClean(image);
}

// The device cut after the k-th write of a create, a mkdir, a link, a
// rename, an unlink, an rmdir, a named stream, an EA, a descriptor, a
// symbolic link and a device, swept over k: a cut answers an error,
// never success; the volume mounts again, keeps what was there, and the
// first k that is not cut leaves the change whole and the tools clean.
TEST_F(NamespaceTest, CutAfterTheKthWrite) {
    // The text in what selects the branch below, so an entry added to the table needs a branch of
    // the same name. A null name means there is no such name to look for; a stream is compared by
    // contents instead.
    struct Op {
        const char* what;
        const char* check;  // a name the change makes
        const char* gone;   // a name the change takes away
    };
    const Op ops[] = {
        {"create", "/made", nullptr},  {"mkdir", "/dir", nullptr},  {"link", "/second", nullptr},
        {"rename", "/d/moved", "/A"},  {"unlink", nullptr, "/B"},   {"rmdir", nullptr, "/empty"},
        {"stream", nullptr, nullptr},  {"ea", nullptr, nullptr},    {"security", nullptr, nullptr},
        {"symlink", "/link", nullptr}, {"device", "/dev", nullptr},
    };
    const std::string base = Copy("cut-base.img");
    {
        Driver d(base);
        ASSERT_TRUE(d.Mount());
        ASSERT_EQ(0u, d.Put("/A", 0, "a", true));
        ASSERT_EQ(0u, d.Put("/B", 0, Random(9000, 8), true));
        ASSERT_EQ(0u, d.vol()->MkDir(kNameUtf8, "/d", nullptr));
        ASSERT_EQ(0u, d.vol()->MkDir(kNameUtf8, "/empty", nullptr));
        ASSERT_EQ(0u, d.Unmount());
    }
    const std::string keep = Random(30000, 3);
    const std::string stream = Random(6000, 10);
    const std::string sd = Descriptor(18);
    for (const Op& op : ops) {
        SCOPED_TRACE(op.what);
        const std::string what = op.what;
        // k is the number of writes let through: at 0 the first write is refused. The loop ends at
        // the first k for which the operation and the unmount both succeed.
        for (uint64_t k = 0;; ++k) {
            SCOPED_TRACE("k=" + std::to_string(k));
            const std::string image = *dir_ / "cut.img";
            // Starts from the undamaged base for each k, so a cut does not build on the result of
            // an earlier one.
            ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(base) + " " + Quote(image)));
            Result r = 0;
            {
                Driver d(image);
                ASSERT_TRUE(d.Mount());
                // The limit counts from the writes the mount has made already, so k refers to the
                // operation and to the flush in Unmount.
                d.dev().writeLimit = d.dev().writes + k;
                CVOZD* v = d.vol();
                if (what == "create")
                    r = d.Put("/made", 0, Random(5000, 9), true);
                else if (what == "mkdir")
                    r = v->MkDir(kNameUtf8, "/dir", nullptr);
                else if (what == "link")
                    r = d.Link("/B", "/second");
                else if (what == "rename")
                    r = v->Rename(kNameUtf8, "/A", "/d/moved");
                else if (what == "unlink")
                    r = v->Unlink(kNameUtf8, "/B");
                else if (what == "rmdir")
                    r = v->RmDir(kNameUtf8, "/empty");
                else if (what == "stream")
                    r = d.WithFile("/B", [&](CFile* f) {
                        uint32_t done = 0;
                        return f->WriteStream(kNameUtf8, "side", 4, 0, stream.data(),
                                              uint32_t(stream.size()), &done);
                    });
                else if (what == "ea")
                    r = d.WithFile("/B",
                                   [&](CFile* f) { return f->SetEa("NAME", 4, "value", 5, 0); });
                else if (what == "security")
                    r = d.WithFile("/B", [&](CFile* f) {
                        return static_cast<CFileNtfs*>(f)->Record()->SetSecurity(
                            reinterpret_cast<const uint8_t*>(sd.data()), uint32_t(sd.size()));
                    });
                else if (what == "symlink")
                    r = d.Special("/link", S_IFLNK | 0777, 0, 0, "B");
                else
                    r = d.Special("/dev", S_IFCHR | 0600, 8, 1, "");
                const Result f = d.Unmount();
                // An operation may succeed while its data is still waiting to be written. The cut
                // then shows up in the flush, and either error counts as the answer.
                if (r == 0)
                    r = f;
                if (r == 0) {
                    // writeCalls also counts the calls that the limit refused. If the two differ,
                    // a write failed and neither the operation nor the flush said so.
                    EXPECT_EQ(d.writes, d.writeCalls) << "a refused write answered success";
                }
            }
            {
                ApiVolume again(image, true);
                ASSERT_EQ(0u, again.result) << "the volume mounts after the cut";
                std::string got;
                ASSERT_EQ(0u, again.Read("/keep", &got));
                EXPECT_TRUE(got == keep);
            }
            std::string out;
            // The exit code is not looked at, since a cut may leave the volume in a state the tool
            // complains about. A report of missing clusters is what fails the test at each k.
            RunShell("ntfsresize -f --info " + Quote(image), &out);
            EXPECT_EQ(std::string::npos, out.find("missing cluster")) << out;
            if (r == 0) {
                const auto names = NtfslsNames(image);
                if (op.check != nullptr) {
                    EXPECT_EQ(1u, names.count(op.check));
                }
                if (op.gone != nullptr) {
                    EXPECT_EQ(0u, names.count(op.gone));
                }
                if (what == "stream") {
                    EXPECT_TRUE(ToolStream(image, "/B", "side") == stream);
                }
                ExpectAllClean(image);
                std::printf("%s: %llu writes\n", op.what, static_cast<unsigned long long>(k));
                break;
            }
            // A change that still fails after 60 writes were let through stops the test, which
            // would otherwise run without end.
            ASSERT_LT(k, 60u);
        }
    }
}

// vozdfs put (a host file, a host tree), mkdir, ln, mv, setea, rm and
// rmdir, as ntfs-3g's tools see them.
TEST_F(NamespaceTest, VozdfsChangesTheNamespace) {
#ifndef VOZDFS_PATH
    GTEST_SKIP() << "vozdfs is not built";
#else
    const std::string tool = VOZDFS_PATH;
    const std::string image = Copy("vozdfs-ns.img");
    const std::string host = *dir_ / "host";
    const std::string file = Random(70000, 41), big = Random(200000, 42);
    ASSERT_EQ(0, RunShell("rm -rf " + Quote(host) + " && mkdir -p " + Quote(host + "/t/u")));
    ASSERT_TRUE(plat::testing::WriteFile(host + "/f", file));
    ASSERT_TRUE(plat::testing::WriteFile(host + "/t/u/big", big));
    // Gives the host tree a second link to the big file and a symbolic link, so that put has to
    // carry over both kinds.
    ASSERT_EQ(0, RunShell("ln " + Quote(host + "/t/u/big") + " " + Quote(host + "/t/again") +
                          " && ln -s u/big " + Quote(host + "/t/sym")));
    // Success gives an empty string and a failure gives the code with the output. Comparing with
    // "" therefore prints the tool's message when a command fails.
    auto run = [&](const std::string& args) {
        std::string out;
        const int rc = RunShell(Quote(tool) + " " + args, &out);
        return rc == 0 ? std::string() : "rc " + std::to_string(rc) + ": " + out;
    };
    const std::string img = Quote(image);
    EXPECT_EQ("", run("mkdir " + img + " /d"));
    EXPECT_EQ("", run("put " + img + " " + Quote(host + "/f") + " /d/f"));
    // The contents of the host directory go into "/d" and the directory's own name does not: the
    // file arrives as "/d/u/big" and not as "/d/t/u/big".
    EXPECT_EQ("", run("put " + img + " " + Quote(host + "/t") + " /d"));
    EXPECT_EQ("", run("ln " + img + " /d/f /second"));
    EXPECT_EQ("", run("mv " + img + " /keep /d/kept"));
    EXPECT_EQ("", run("setea " + img + " /second COLOR blue"));
    EXPECT_EQ("", run("mkdir " + img + " /gone"));
    EXPECT_NE("", run("mkdir " + img + " /gone")) << "exists";
    EXPECT_NE("", run("rmdir " + img + " /d")) << "not empty";
    EXPECT_EQ("", run("rmdir " + img + " /gone"));
    const auto names = NtfslsNames(image);
    for (const char* path :
         {"/d", "/d/f", "/d/u", "/d/u/big", "/d/again", "/d/sym", "/second", "/d/kept"})
        EXPECT_EQ(1u, names.count(path)) << path;
    EXPECT_EQ(0u, names.count("/keep"));
    EXPECT_EQ(0u, names.count("/gone"));
    EXPECT_TRUE(ToolCat(image, "/d/f") == file);
    EXPECT_TRUE(ToolCat(image, "/second") == file);
    EXPECT_TRUE(ToolCat(image, "/d/u/big") == big);
    EXPECT_TRUE(ToolCat(image, "/d/again") == big);
    EXPECT_TRUE(ToolCat(image, "/d/kept") == Random(30000, 3));
    EXPECT_EQ(2u, ToolLinks(image, names.at("/d/f")));
    // One record number under both paths shows that the link inside the host tree was kept as a
    // link, where a second copy would hold the same bytes.
    EXPECT_EQ(names.at("/d/u/big"), names.at("/d/again"));
    std::string out;
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -v -F /second " + img + " 2>/dev/null", &out));
    EXPECT_NE(std::string::npos, out.find("Dumping attribute $EA (0xe0)")) << out;
    ExpectAllClean(image);
    // Leaving out the value removes the attribute. It was set through "/second" and its absence is
    // checked through "/d/f", which is the same record and still there after the rm.
    EXPECT_EQ("", run("setea " + img + " /second COLOR"));
    EXPECT_EQ("", run("rm " + img + " /second"));
    ASSERT_EQ(0, RunShellStdout("ntfsinfo -v -F /d/f " + img + " 2>/dev/null", &out));
    EXPECT_EQ(std::string::npos, out.find("Dumping attribute $EA (0xe0)")) << out;
    // The number comes from the listing made before the rm. It still holds, because the record
    // lives on under its other name.
    EXPECT_EQ(1u, ToolLinks(image, names.at("/d/f")));
    ExpectAllClean(image);
    // A refused change leaves the image as it was.
    const std::string before = plat::testing::SparseSha256Of(image);
    EXPECT_NE("", run("rm " + img + " /none"));
    EXPECT_NE("", run("mv " + img + " /none /other"));
    // The new name exists already, so the link must be refused and must not replace the file.
    EXPECT_NE("", run("ln " + img + " /d/f /d/u/big"));
    EXPECT_EQ(before, plat::testing::SparseSha256Of(image));
#endif
}

}  // namespace
}  // namespace VOZD
