// Volumes made by our formatter and filled by `vozdfs put` and the facade,
// checked against the host tree by sleuthkit (fls, icat, istat, fsstat),
// libfshfs (fshfsinfo) and 7-Zip; then again after `rm` and `mv`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/file_device.h"
#include "hash/api/hash.h"
#include "hfs_testkit.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/hfs/hfs_fs.h"

namespace {

using hfs_test::ListedEntry;
using hfs_test::RunVozdfs;
using hfs_test::SkeletonPath;
using hfs_test::Volume;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

// What the volume must hold, by host path (no leading slash).
struct Entry {
    char kind = 'r';             // 'r', 'd' or 'l'
    std::string data;            // a file's bytes, a link's target
    int group = -1;              // hard-link group
    bool forkAttribute = false;  // sleuthkit cannot read such a file
};
using Model = std::map<std::string, Entry>;

std::string Sha256(const std::string& data) {
    return hfs_test::HexDigest(api::kHashSha256, data);
}

std::string Md5(const std::string& data) {
    return hfs_test::HexDigest(api::kHashMd5, data);
}

void Pattern(std::string* s, size_t n, uint32_t seed) {
    s->resize(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        (*s)[i] = char(x >> 16);
    }
}

bool WriteHost(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

const char* const kNames[] = {
    "café", "Ångström", "naïve", "Ünïcödé résumé", "한국어", "Ελληνικά", "日本語",
    "a:b",  "plain",    "ﬁle",   "Ｆｕｌｌ",       "Ωmega",  "ёжик",     "x y",
};

// A tree of `entries` entries below `root`: ten top folders with nested
// ones, files of many sizes, symbolic links, hard links and 72- and 73-byte
// attributes; `caseNames` adds names differing only in case (HFSX only).
Model MakeTree(const std::string& root, uint32_t entries, bool caseNames) {
    Model model;
    const uint32_t nameCount = sizeof(kNames) / sizeof(kNames[0]);
    std::vector<std::string> dirs;
    const uint32_t folders = std::max<uint32_t>(20, entries / 60);
    for (uint32_t d = 0; d < folders; ++d) {
        // Ten top folders; the others nest below earlier ones.
        const std::string dir = d < 10 ? "top" + std::to_string(d) + " " + kNames[d % nameCount]
                                       : dirs[((d * 2654435761u) >> 8) % d] + "/" +
                                             kNames[d % nameCount] + "_d" + std::to_string(d);
        ::mkdir((root + "/" + dir).c_str(), 0755);
        model[dir].kind = 'd';
        dirs.push_back(dir);
    }
    std::string data;
    int groups = 0;
    const uint32_t files = entries - folders;
    for (uint32_t i = 0; model.size() < entries && i < files; ++i) {
        const std::string dir = dirs[i % dirs.size()];
        const std::string path = dir + "/" + kNames[i % nameCount] + "_" + std::to_string(i) +
                                 (i % 3 == 0 ? ".txt" : "");
        if (i % 211 == 5) {
            // A relative link to a file of the same folder, or a dangling one.
            const std::string target = i % 2 == 0 ? "../missing" : "sibling";
            ::symlink(target.c_str(), (root + "/" + path).c_str());
            model[path] = Entry{'l', target, -1, false};
            continue;
        }
        size_t size = i % 5 == 0 ? 0 : (i * 7919u) % 6000u;
        if (i % 499 == 7) {
            size = (1u << 20) + i;  // several clumps
        }
        Pattern(&data, size, i);
        WriteHost(root + "/" + path, data);
        Entry& e = model[path];
        e.data = data;
        if (i % 173 == 3) {
            const std::string v(72, char('a' + i % 26));
            ::setxattr((root + "/" + path).c_str(), "user.inline72", v.data(), v.size(), 0);
        }
        if (i % 181 == 4) {
            const std::string v(73, char('A' + i % 26));
            e.forkAttribute =
                ::setxattr((root + "/" + path).c_str(), "user.fork73", v.data(), v.size(), 0) == 0;
        }
        if (i % 157 == 2 && model.size() + 2 < entries) {
            // Two more names, one of them in another top folder.
            e.group = groups++;
            for (uint32_t k = 1; k <= 2; ++k) {
                const std::string other = dirs[(i + 3 * k) % dirs.size()] + "/link" +
                                          std::to_string(k) + "_" + std::to_string(i);
                ::link((root + "/" + path).c_str(), (root + "/" + other).c_str());
                model[other] = e;
            }
        }
    }
    if (caseNames) {
        for (const char* name : {"Readme", "README", "readme"}) {
            const std::string path = dirs[1] + "/" + name;
            WriteHost(root + "/" + path, name);
            model[path].data = name;
        }
    }
    return model;
}

struct Fixture {
    std::unique_ptr<TempDir> dir;
    std::string image;
    Model model;
    std::vector<std::pair<uint32_t, uint32_t>> extents;
    std::string error;
};

// Paths of the volume's own entries, which the model does not list.
bool Own(const std::string& path) {
    return path.empty() || path[0] == '$' || path == ".journal" || path == ".journal_info_block" ||
           path.find("HFS+ Private") != std::string::npos;
}

class HfsWrite : public testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("fsstat", "fls", "icat", "istat", "fshfsinfo", "7zz");
    }

    // Every reader against the model.
    static void Check(const std::string& image, const Model& model) {
        // 7-Zip's thousands of files come and go much faster in memory.
        const TempDir memory(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr);
        const std::string scratch = memory / "x";
        EXPECT_EQ(hfs_test::ReadersRefuse(image), "");
        const std::map<std::string, ListedEntry> listed = hfs_test::ListImage(image);
        std::map<std::string, const Entry*> want;
        std::map<int, size_t> groupNames;
        for (const auto& [path, e] : model) {
            want[SkeletonPath(path)] = &e;
            if (e.group >= 0) {
                ++groupNames[e.group];
            }
        }
        size_t names = 0;
        for (const auto& [path, l] : listed) {
            if (Own(path) || path.rfind("$", 0) == 0) {
                continue;
            }
            ++names;
            EXPECT_TRUE(want.count(path)) << "not in the model: " << path;
        }
        EXPECT_EQ(names, want.size());
        std::map<int, std::set<std::string>> groupInodes;
        size_t icats = 0;
        std::string icatList;
        std::vector<std::string> icatWant;
        for (const auto& [path, e] : want) {
            const auto it = listed.find(path);
            if (it == listed.end()) {
                ADD_FAILURE() << "missing: " << path;
                continue;
            }
            EXPECT_EQ(it->second.kind, e->kind) << path;
            if (e->kind == 'l') {
                EXPECT_EQ(it->second.target, e->data) << path;
            } else if (e->kind == 'r') {
                EXPECT_EQ(it->second.md5, Md5(e->data)) << path;
                if (e->group >= 0) {
                    groupInodes[e->group].insert(it->second.inode);
                }
                // icat over a sample, the files with a fork attribute left
                // out: sleuthkit cannot read their catalog records.
                if (!e->forkAttribute && (icats++ % 500 == 0 || e->data.size() > 900000) &&
                    icatWant.size() < 16) {
                    icatList += it->second.inode + "\n";
                    icatWant.push_back(Sha256(e->data));
                }
            }
        }
        size_t istats = 0;
        for (const auto& [group, inodes] : groupInodes) {
            EXPECT_EQ(inodes.size(), 1u) << "hard-link group " << group;
            if (istats++ % 8 != 0) {
                continue;  // istat reads the whole catalog: a sample
            }
            std::string istat;
            RunShellStdout("istat " + Quote(image) + " " + *inodes.begin(), &istat);
            EXPECT_NE(istat.find("Link count:\t" + std::to_string(groupNames[group])),
                      std::string::npos)
                << istat;
        }
        // One shell for the sample: a digest a line.
        std::string got;
        RunShellStdout("printf %s " + Quote(icatList) + " | while read i; do icat " + Quote(image) +
                           " $i | sha256sum | cut -c1-64; done",
                       &got);
        std::istringstream lines(got);
        for (const std::string& sha : icatWant) {
            std::string line;
            std::getline(lines, line);
            EXPECT_EQ(line, sha);
        }
        // 7-Zip does not follow hard links: their names come out empty.
        const std::map<std::string, std::string> seven = hfs_test::SevenZipSha(image, scratch);
        size_t sevenChecked = 0;
        for (const auto& [path, e] : model) {
            if (e.kind != 'r' || e.group >= 0) {
                continue;
            }
            std::string key = SkeletonPath(path);
            for (char& c : key) {
                c = c == ':' ? '_' : c;
            }
            const auto it = seven.find(key);
            ASSERT_NE(it, seven.end()) << path;
            EXPECT_EQ(it->second, Sha256(e.data)) << path;
            ++sevenChecked;
        }
        EXPECT_GT(sevenChecked, 0u);
    }
};

// Through the facade on the volume `put` filled: two files grown by 200
// interleaved appends (their extents overflow into the extents tree), a
// write past the valid length, attributes of 72 and 73 bytes.
void AddByFacade(const std::string& image, Model* model,
                 std::vector<std::pair<uint32_t, uint32_t>>* extents, std::string* error) {
    testing_dev::FileDevice dev(image, false);
    Volume v(&dev);
    if (v.Mount() != api::kOk) {
        *error = "mount failed";
        return;
    }
    auto fail = [&](const char* what, api::Result r) {
        if (r != api::kOk && error->empty()) {
            char code[16];
            std::snprintf(code, sizeof(code), "0x%08X", uint32_t(r));
            *error = std::string(what) + ": " + code;
        }
        return r != api::kOk;
    };
    if (fail("mkdir", v.facade.MkDir(VOZD::kNameUtf8, "/grown", nullptr))) {
        return;
    }
    (*model)["grown"].kind = 'd';
    VOZD::VOZDFileHandle* h[2] = {};
    const char* names[2] = {"/grown/one.bin", "/grown/two.bin"};
    for (int k = 0; k < 2; ++k) {
        if (fail("create", v.facade.Open(&h[k], VOZD::kNameUtf8, names[k], VOZD::kOpenCreate))) {
            return;
        }
    }
    std::string chunk;
    for (uint32_t round = 0; round < 200; ++round) {
        for (int k = 0; k < 2; ++k) {
            Pattern(&chunk, 3000 + (round * 37 + k * 911) % 5000, round * 2 + k);
            size_t done = 0;
            if (fail("append", v.facade.Write(&done, chunk.data(), chunk.size(), h[k]))) {
                return;
            }
            (*model)[names[k] + 1].data += chunk;
        }
    }
    uint8_t out[4096];
    size_t got = 0;
    hfs_test::RetrievalRequest request = {h[0]->file, 0, 0, 0, 0, 0, 0};
    if (!fail("extents", v.facade.FsIoControl(VOZD::kIoGetRetrievalPointers, &request,
                                              sizeof(request), out, sizeof(out), &got))) {
        *extents = hfs_test::Extents(out);
    }
    const std::string inline72(72, 'i');
    fail("inline attribute",
         h[0]->file->SetEa("inline72", 8, inline72.data(), uint32_t(inline72.size()), 0));
    for (VOZD::VOZDFileHandle* one : h) {
        v.facade.Close(one);
    }

    // 100 bytes, a size of 1 MiB with those 100 valid, 4 bytes at 900000:
    // everything between reads as zeros.
    VOZD::VOZDFileHandle* sparse = nullptr;
    if (fail("create",
             v.facade.Open(&sparse, VOZD::kNameUtf8, "/grown/sparse.bin", VOZD::kOpenCreate))) {
        return;
    }
    std::string head;
    Pattern(&head, 100, 77);
    size_t done = 0;
    fail("write", v.facade.Write(&done, head.data(), head.size(), sparse));
    VOZD::FileInfo info{};
    info.dataSize = 1 << 20;
    info.driverValue64[0] = 100;
    fail("size", sparse->file->SetObjectInfo(&info, 0x400));
    fail("seek", v.facade.Seek(sparse, 900000, VOZD::kSeekAbsolute));
    fail("write", v.facade.Write(&done, "tail", 4, sparse));
    v.facade.Close(sparse);
    std::string expect = head + std::string((1 << 20) - 100, '\0');
    std::memcpy(expect.data() + 900000, "tail", 4);
    (*model)["grown/sparse.bin"].data = expect;

    VOZD::VOZDFileHandle* attr = nullptr;
    if (!fail("create",
              v.facade.Open(&attr, VOZD::kNameUtf8, "/grown/attr73.bin", VOZD::kOpenCreate))) {
        const std::string fork73(73, 'f');
        fail("fork attribute", attr->file->SetEa("fork73", 6, fork73.data(), 73, 0));
        fail("write", v.facade.Write(&done, "x", 1, attr));
        v.facade.Close(attr);
        Entry& e = (*model)["grown/attr73.bin"];
        e.data = "x";
        e.forkAttribute = true;
    }
    fail("flush", v.facade.FlushAll());
}

Fixture* g_tree = nullptr;

const Fixture& Tree() {
    if (g_tree != nullptr) {
        return *g_tree;
    }
    g_tree = new Fixture;
    Fixture& f = *g_tree;
    f.dir = std::make_unique<TempDir>();
    // Ten thousand host files are made and removed much faster in memory.
    auto host = std::make_unique<TempDir>(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr);
    const std::string src = host->path();
    f.model = MakeTree(src, 10000, false);
    f.image = *f.dir / "tree.img";
    std::string out;
    if (RunVozdfs("format " + Quote(f.image) + " 256M --journal --label Tree", &out) != 0 ||
        RunVozdfs("put " + Quote(f.image) + " " + Quote(src) + " /", &out) != 0) {
        f.error = "vozdfs: " + out;
        return f;
    }
    host.reset();
    std::vector<std::pair<uint32_t, uint32_t>> extents;
    AddByFacade(f.image, &f.model, &extents, &f.error);
    f.extents = extents;
    return f;
}

TEST_F(HfsWrite, PutTreeAgreesWithEveryReader) {
    const Fixture& f = Tree();
    ASSERT_EQ(f.error, "");
    Check(f.image, f.model);

    // The grown file: more than eight extents, the same for istat and us.
    const auto listed = hfs_test::ListImage(f.image);
    std::string istat;
    RunShellStdout("istat " + Quote(f.image) + " " + listed.at("grown/one.bin").inode, &istat);
    EXPECT_GT(f.extents.size(), 8u);
    EXPECT_EQ(hfs_test::IstatBlocks(istat), f.extents) << istat;
    // The inline attribute, as sleuthkit reads it.
    const size_t at = istat.find("Name: inline72   Resident   size: 72");
    ASSERT_NE(at, std::string::npos) << istat;
    const size_t open = istat.rfind("(4354-", at);
    const std::string id = istat.substr(open + 1, istat.find(')', open) - open - 1);
    std::string value;
    RunShellStdout("icat " + Quote(f.image) + " " + listed.at("grown/one.bin").inode + "-" + id,
                   &value);
    EXPECT_EQ(value, std::string(72, 'i'));
}

// Free blocks as fsstat reads them from the header, and as vozdfs counts
// them in the bitmap.
std::pair<uint64_t, uint64_t> FreeBlocks(const std::string& image) {
    std::string fsstat, info;
    RunShellStdout("fsstat " + Quote(image), &fsstat);
    RunVozdfs("info " + Quote(image), &info);
    auto number = [](const std::string& text, const std::string& key) {
        const size_t at = text.find(key);
        return at == std::string::npos ? ~uint64_t{0}
                                       : uint64_t(std::stoull(text.substr(at + key.size())));
    };
    return {number(fsstat, "Number of Free Blocks: "), number(info, "free clusters\t")};
}

TEST_F(HfsWrite, RemoveHalfAndMoveFoldersAcrossTheTree) {
    const Fixture& f = Tree();
    ASSERT_EQ(f.error, "");
    const std::string image = *f.dir / "changed.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(f.image) + " " + Quote(image)), 0);
    const auto before = FreeBlocks(image);
    EXPECT_EQ(before.first, before.second);

    Model model = f.model;
    auto drop = [&](const std::string& prefix) {
        for (auto it = model.begin(); it != model.end();) {
            it = it->first == prefix || it->first.rfind(prefix + "/", 0) == 0 ? model.erase(it)
                                                                              : std::next(it);
        }
    };
    auto move = [&](const std::string& from, const std::string& to) {
        Model moved;
        for (auto it = model.begin(); it != model.end();) {
            if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = model.erase(it);
            } else {
                ++it;
            }
        }
        model.insert(moved.begin(), moved.end());
    };
    std::vector<std::string> tops;
    for (const auto& [path, e] : model) {
        if (e.kind == 'd' && path.rfind("top", 0) == 0 && path.find('/') == std::string::npos) {
            tops.push_back(path);
        }
    }
    ASSERT_EQ(tops.size(), 10u);
    std::string out;
    // Half the top folders, whole trees; two single files of another.
    for (size_t i = 0; i < 5; ++i) {
        ASSERT_EQ(RunVozdfs("rm " + Quote(image) + " " + Quote("/" + tops[i]), &out), 0) << out;
        drop(tops[i]);
    }
    size_t files = 0;
    for (auto it = model.lower_bound(tops[5] + "/"); it != model.end() && files < 2; ++it) {
        if (it->second.kind == 'r' &&
            it->first.find('/', tops[5].size() + 1) == std::string::npos) {
            const std::string path = it->first;
            ASSERT_EQ(RunVozdfs("rm " + Quote(image) + " " + Quote("/" + path), &out), 0) << out;
            drop(path);
            ++files;
            it = model.lower_bound(path);
            if (it == model.end()) {
                break;
            }
        }
    }
    // A nested folder into another top folder, a top folder renamed.
    std::string nested;
    for (const auto& [path, e] : model) {
        if (e.kind == 'd' && path.rfind(tops[6] + "/", 0) == 0) {
            nested = path;
            break;
        }
    }
    ASSERT_FALSE(nested.empty());
    ASSERT_EQ(
        RunVozdfs("mv " + Quote(image) + " " + Quote("/" + nested) + " " + Quote("/" + tops[7]),
                  &out),
        0)
        << out;
    move(nested, tops[7] + nested.substr(nested.rfind('/')));
    ASSERT_EQ(RunVozdfs("mv " + Quote(image) + " " + Quote("/" + tops[8]) + " " +
                            Quote("/moved " + tops[8]),
                        &out),
              0)
        << out;
    move(tops[8], "moved " + tops[8]);
    // A folder cannot go below itself.
    EXPECT_NE(RunVozdfs("mv " + Quote(image) + " " + Quote("/" + tops[9]) + " " +
                            Quote("/" + tops[9] + "/inside"),
                        &out),
              0);

    Check(image, model);
    const auto after = FreeBlocks(image);
    EXPECT_EQ(after.first, after.second);
    EXPECT_GT(after.first, before.first + 100);
}

// HFSX, 512-byte blocks, no journal: names that differ only in case are
// three files; on HFS+ they are one name.
TEST_F(HfsWrite, HfsxKeepsNamesThatDifferOnlyInCase) {
    TempDir dir;
    TempDir host(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr);
    const Model model = MakeTree(host.path(), 600, true);
    const std::string image = dir / "hfsx.img";
    std::string out;
    ASSERT_EQ(RunVozdfs("format " + Quote(image) + " 64M --hfsx --block 512", &out), 0) << out;
    ASSERT_EQ(RunVozdfs("put " + Quote(image) + " " + Quote(host.path()) + " /", &out), 0) << out;
    std::string fsstat;
    RunShellStdout("fsstat " + Quote(image), &fsstat);
    EXPECT_NE(fsstat.find("File System Type: HFSX"), std::string::npos) << fsstat;
    EXPECT_NE(fsstat.find("Allocation Block Size: 512"), std::string::npos) << fsstat;
    Check(image, model);

    const std::string plain = dir / "plain.img";
    ASSERT_EQ(RunVozdfs("format " + Quote(plain) + " 40M", &out), 0) << out;
    testing_dev::FileDevice dev(plain, false);
    Volume v(&dev);
    ASSERT_EQ(v.Mount(), api::kOk);
    VOZD::CDir* root = v.facade.GetFileSystem()->GetRoot();
    VOZD::CFile* file = nullptr;
    ASSERT_EQ(root->CreateFile(VOZD::kNameUtf8, "Readme", 6, &file), api::kOk);
    root->CloseFile(file);
    EXPECT_EQ(root->CreateFile(VOZD::kNameUtf8, "README", 6, &file), api::kErrExists);
    EXPECT_EQ(v.facade.FlushAll(), api::kOk);
}

struct AttributeRecord {
    uint32_t file = 0;
    uint32_t type = 0;
    uint32_t blocks = 0;  // a fork record's totalBlocks
};

// The leaf records of an attributes B-tree file, by its own layout: the
// node size from the header node, leaves of kind -1, offsets at the end.
std::vector<AttributeRecord> AttributeRecords(const std::string& tree) {
    std::vector<AttributeRecord> out;
    if (tree.size() < 512) {
        return out;
    }
    auto be16 = [&](size_t at) { return uint32_t(uint8_t(tree[at])) << 8 | uint8_t(tree[at + 1]); };
    auto be32 = [&](size_t at) { return be16(at) << 16 | be16(at + 2); };
    const size_t nodeSize = be16(32);
    for (size_t n = 1; nodeSize >= 512 && (n + 1) * nodeSize <= tree.size(); ++n) {
        const size_t base = n * nodeSize;
        if (int8_t(tree[base + 8]) != -1) {
            continue;
        }
        const uint32_t count = be16(base + 10);
        for (uint32_t i = 0; i < count; ++i) {
            const size_t at = base + be16(base + nodeSize - 2 * (i + 1));
            const size_t record = at + 2 + be16(at);
            AttributeRecord r;
            r.file = be32(at + 4);
            r.type = be32(record);
            r.blocks = r.type == 0x20 ? be32(record + 20) : 0;
            out.push_back(r);
        }
    }
    return out;
}

uint64_t FreeClusters(Volume& v) {
    uint64_t free = 0;
    v.facade.GetVolumeInfo(&free, nullptr, nullptr, nullptr, 0, nullptr, VOZD::kNameUtf8, nullptr,
                           0, nullptr, nullptr);
    return free;
}

std::string GetEa(VOZD::CFSObject* object, const char* name) {
    std::string value(1 << 20, '\0');
    uint32_t length = 0;
    if (object->GetEa(name, uint32_t(std::strlen(name)), value.data(), uint32_t(value.size()),
                      &length) != api::kOk) {
        return "<none>";
    }
    value.resize(length);
    return value;
}

// An attribute's value moves between inline and fork records, and a fork
// spread over more than eight extents (so with extents records); each
// replacement and the removal give back every block of the old value.
TEST_F(HfsWrite, ReplacedAttributesGiveBackEveryBlock) {
    TempDir dir;
    const std::string image = dir / "attr.img";
    std::string out;
    ASSERT_EQ(RunVozdfs("format " + Quote(image) + " 40M --journal=1M", &out), 0) << out;
    {
        testing_dev::FileDevice dev(image, false);
        Volume v(&dev);
        ASSERT_EQ(v.Mount(), api::kOk);
        // Fill the volume but for 250 blocks (about 100 of them stay in the
        // zone kept for the extents file), then leave one-block holes.
        VOZD::VOZDFileHandle* h = nullptr;
        ASSERT_EQ(v.facade.Open(&h, VOZD::kNameUtf8, "/filler", VOZD::kOpenCreate), api::kOk);
        VOZD::FileInfo size{};
        size.dataSize = (FreeClusters(v) - 250) * 4096;
        size.driverValue64[0] = 0;
        ASSERT_EQ(h->file->SetObjectInfo(&size, 0x400), api::kOk);
        v.facade.Close(h);
        for (int i = 0; i < 100; ++i) {
            const std::string name = "/small" + std::to_string(i);
            ASSERT_EQ(v.facade.Open(&h, VOZD::kNameUtf8, name.c_str(), VOZD::kOpenCreate),
                      api::kOk);
            std::string block;
            Pattern(&block, 4096, i);
            size_t done = 0;
            ASSERT_EQ(v.facade.Write(&done, block.data(), block.size(), h), api::kOk) << i;
            v.facade.Close(h);
        }
        for (int i = 0; i < 100; i += 2) {
            const std::string name = "/small" + std::to_string(i);
            ASSERT_EQ(v.facade.Unlink(VOZD::kNameUtf8, name.c_str()), api::kOk);
        }
        ASSERT_EQ(v.facade.FlushAll(), api::kOk);

        ASSERT_EQ(v.facade.Open(&h, VOZD::kNameUtf8, "/small1", 0), api::kOk);
        VOZD::CFSObject* file = h->file;
        // The first attribute makes the attributes tree.
        ASSERT_EQ(file->SetEa("first", 5, "1", 1, 0), api::kOk);
        const uint64_t base = FreeClusters(v);
        std::string big;
        Pattern(&big, 60 * 4096 - 100, 9);
        const struct {
            std::string value;
            uint64_t blocks;
        } steps[] = {{big, 60},
                     {std::string(73, 'f'), 1},
                     {std::string(72, 'i'), 0},
                     {big.substr(0, 5000), 2},
                     {"", 0}};
        for (const auto& step : steps) {
            SCOPED_TRACE(step.value.size());
            ASSERT_EQ(file->SetEa("value", 5, step.value.data(), uint32_t(step.value.size()), 0),
                      api::kOk);
            EXPECT_EQ(GetEa(file, "value"), step.value.empty() ? "<none>" : step.value);
            EXPECT_EQ(FreeClusters(v), base - step.blocks);
        }
        EXPECT_EQ(GetEa(file, "first"), "1");
        // Once more at 60 blocks: a fork record and four extents records.
        ASSERT_EQ(file->SetEa("value", 5, big.data(), uint32_t(big.size()), 0), api::kOk);
        v.facade.Close(h);
        ASSERT_EQ(v.facade.FlushAll(), api::kOk);
    }
    // The attributes tree as sleuthkit hands its file out.
    auto records = [&] {
        std::string tree;
        RunShellStdout("icat " + Quote(image) + " 8", &tree);
        return AttributeRecords(tree);
    };
    std::map<uint32_t, uint32_t> kinds;  // record type: count
    for (const AttributeRecord& r : records()) {
        ++kinds[r.type];
        if (r.type == 0x20) {
            EXPECT_EQ(r.blocks, 60u);
        }
    }
    EXPECT_EQ(kinds[0x10], 1u);
    EXPECT_EQ(kinds[0x20], 1u);
    EXPECT_EQ(kinds[0x30], 4u);
    {
        // Remounted: the spread value reads back whole; a two-block value
        // then leaves no extents record behind.
        testing_dev::FileDevice dev(image, false);
        Volume v(&dev);
        ASSERT_EQ(v.Mount(), api::kOk);
        VOZD::VOZDFileHandle* h = nullptr;
        ASSERT_EQ(v.facade.Open(&h, VOZD::kNameUtf8, "/small1", 0), api::kOk);
        std::string big;
        Pattern(&big, 60 * 4096 - 100, 9);
        EXPECT_EQ(GetEa(h->file, "value"), big);
        const uint64_t before = FreeClusters(v);
        ASSERT_EQ(h->file->SetEa("value", 5, big.data(), 5000, 0), api::kOk);
        EXPECT_EQ(FreeClusters(v), before + 58);
        v.facade.Close(h);
        ASSERT_EQ(v.facade.FlushAll(), api::kOk);
    }
    kinds.clear();
    for (const AttributeRecord& r : records()) {
        ++kinds[r.type];
    }
    EXPECT_EQ(kinds[0x30], 0u);
    EXPECT_EQ(kinds[0x20], 1u);
    // libfshfs and 7-Zip read no extents records of attributes (the first
    // crashes, the second calls them unsupported): only now are they asked.
    EXPECT_EQ(hfs_test::ReadersRefuse(image), "");
}

// A change larger than the journal can take is refused: a single write of
// the largest transaction, and a transaction that outgrows the journal;
// aborted, nothing of it reaches the volume.
TEST_F(HfsWrite, TransactionTooBigForTheJournalIsRefused) {
    TempDir dir;
    const std::string image = dir / "big.img";
    std::string out;
    ASSERT_EQ(RunVozdfs("format " + Quote(image) + " 64M --journal=1M", &out), 0) << out;
    {
        testing_dev::FileDevice dev(image, false);
        Volume v(&dev);
        ASSERT_EQ(v.Mount(), api::kOk);
        auto* fs = static_cast<VOZD::CFileSystemHfs*>(v.facade.GetFileSystem());
        const uint32_t units = fs->Journal().maxTransaction;
        ASSERT_GT(units, 1u);
        ASSERT_LT(units, fs->Journal().units);
        // Free blocks near the end of the volume, written and then undone.
        const uint64_t first = (fs->Header().totalBlocks - 300) * 8;
        std::vector<uint8_t> bytes(size_t(units) * 4096, 0x5A);
        fs->StartTransaction();
        EXPECT_EQ(fs->JnlWriteSectors(first, bytes.data(), uint64_t(units) * 8),
                  api::kErrJournalTooBig);
        EXPECT_EQ(fs->JnlWriteSectors(first, bytes.data(), uint64_t(units - 1) * 8), api::kOk);
        // Unit by unit, until the journal could not take the whole.
        api::Result r = api::kOk;
        uint64_t written = units - 1;
        while (r == api::kOk && written < fs->Journal().units) {
            r = fs->JnlWriteSectors(first + written * 8, bytes.data(), 8);
            ++written;
        }
        EXPECT_EQ(r, api::kErrJournalTooBig);
        fs->AbortTransaction();
        EXPECT_EQ(fs->Journal().currentCount, 0u);
        EXPECT_EQ(v.facade.FlushAll(), api::kOk);
        // The volume goes on: a file is made.
        EXPECT_EQ(v.facade.MkDir(VOZD::kNameUtf8, "/after", nullptr), api::kOk);
        EXPECT_EQ(v.facade.FlushAll(), api::kOk);
    }
    EXPECT_EQ(hfs_test::ReadersRefuse(image), "");
    // The blocks the refused transaction wrote stay zero: 300 blocks below
    // the end, as many as the journal holds.
    std::string left;
    RunShellStdout("tail -c " + std::to_string(300 * 4096) + " " + Quote(image) + " | head -c " +
                       std::to_string(256 * 4096) + " | tr -d '\\000' | wc -c",
                   &left);
    EXPECT_EQ(std::stoul(left), 0u);
}

}  // namespace
