// A host tree (nested folders, files from 0 bytes to a few MiB, 255-unit
// and non-ASCII names) copied onto a started volume through the directory
// and file objects, then read back after a new start: names, sizes and
// SHA-256 equal, the tree walk counts it, and the independent checker finds
// the image clean. On both cluster sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/refs3/tests/checker_kit.h"
#include "vozd/src/refs/refs3/tests/dir_kit.h"

namespace {

namespace fs = std::filesystem;
using refs3_test::DirVolume;
using refs3_test::Name;

// Turns a UTF-16 volume name into UTF-8, so that host paths and the keys of the result maps are
// spelled the same way.
std::string Utf8(const Name& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        uint32_t c = name[i];
        // A high surrogate takes the next unit with it, and ++i skips that unit. For U+1F600 the
        // units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which ends in the
        // four-byte branch as F0 9F 98 80. A high surrogate in last place has no partner and goes
        // through the three-byte branch.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < name.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(name[++i]) - 0xDC00);
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// One file of the tree: its folders and name, and its size.
struct HostFile {
    std::vector<Name> path;  // folders then the file's name
    size_t size;
};

// All ASCII, so it is 255 bytes in UTF-8 as well and fits a host file system that limits names to
// 255 bytes.
const Name kLongName = Name(250, u'n') + u".long";  // 255 units

// Sizes sit around the cluster edges: 4095 and 4097 fall on either side of one 4096-byte cluster,
// while 70000 is one 65536-byte cluster plus 4464 bytes. Each path appears once, because the test
// uses the joined path as a map key, and the last element of a path is the file's name, so a path
// is never empty.
std::vector<HostFile> TreeFiles() {
    return {
        {{u"empty"}, 0},
        {{u"one"}, 1},
        {{u"page-less"}, 4095},
        {{u"page-more"}, 4097},
        {{kLongName}, 777},
        {{u"docs", u"Ünïcødé ñame.txt"}, 70000},
        {{u"docs", u"日本語のファイル"}, 12345},
        {{u"docs", u"deep", u"deeper", u"\U0001F600 smile"}, 3},
        {{u"docs", u"deep", u"big.bin"}, (3u << 20) + 5},
        {{u"media", u"mid.bin"}, (1u << 20) + 333},
        {{u"media", u"Zero"}, 0},
    };
}

// The tree on the host, under root.
void MakeHostTree(const std::string& root) {
    uint32_t seed = 1;
    // The seed moves on with each file, so contents come from different patterns and a mix-up
    // between files shows in the hashes.
    for (const HostFile& f : TreeFiles()) {
        fs::path p(root);
        for (const Name& part : f.path) {
            p /= Utf8(part);
        }
        fs::create_directories(p.parent_path());
        const auto data = refs3_test::Pattern(f.size, seed++);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before anything reads the file back.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    // An empty folder too.
    fs::create_directories(fs::path(root) / "media" / "nothing here");
}

std::vector<uint8_t> ReadHost(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// Opens (or creates) the folders of a path below root; the objects opened
// are closed by the volume's close.
VOZD::CDir* Folder(VOZD::CDir* root, const std::vector<Name>& folders, bool create) {
    VOZD::CDir* dir = root;
    for (const Name& part : folders) {
        VOZD::CDir* next = nullptr;
        api::Result st =
            dir->OpenDir(VOZD::kNameUtf16, part.data(), refs3_test::Units(part), &next);
        if (st == api::kErrNotFound && create) {
            st = dir->CreateDir(VOZD::kNameUtf16, part.data(), refs3_test::Units(part), &next);
        }
        if (st != api::kOk) {
            ADD_FAILURE() << "folder " << Utf8(part) << ": " << std::hex << st;
            return nullptr;
        }
        dir = next;
    }
    return dir;
}

// Goes through a file so that volume data and host files are hashed by the same Sha256Of. Each
// call overwrites sum.bin, which is no name in the tree.
std::string Sha256OfBytes(const plat::testing::TempDir& dir, const std::vector<uint8_t>& data) {
    const std::string path = dir / "sum.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return plat::testing::Sha256Of(path);
}

// Every name of the volume's tree below dir, as "a/b/c" (folders end with
// "/"), with its size.
void Walk(VOZD::CDir* dir, const std::string& prefix, std::map<std::string, uint64_t>* out) {
    std::vector<refs3_test::Listed> listed;
    ASSERT_EQ(refs3_test::List(dir, &listed), api::kOk);
    for (const auto& e : listed) {
        const std::string path = prefix + Utf8(e.name);
        if (e.directory) {
            (*out)[path + "/"] = 0;
            VOZD::CDir* sub = nullptr;
            ASSERT_EQ(dir->OpenDir(VOZD::kNameUtf16, e.name.data(), refs3_test::Units(e.name),
                                   &sub),
                      api::kOk);
            Walk(sub, path + "/", out);
        } else {
            (*out)[path] = e.size;
        }
    }
}

class DirTree : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DirTree, HostTreeComesBackAfterANewStart) {
    plat::testing::TempDir host;
    MakeHostTree(host.path());
    refs3_test::StartedOptions o;
    o.clusterSize = GetParam();
    o.backing = refs3_test::Backing::File;
    std::map<std::string, uint64_t> expected;
    std::map<std::string, std::string> sums;
    {
        DirVolume d(o);
        ASSERT_TRUE(d.v.ok());
        ASSERT_EQ(d.Create(), api::kOk) << d.v.services.Lines();
        for (const HostFile& f : TreeFiles()) {
            // All but the last element: docs, deep, big.bin gives the folders docs and deep.
            const std::vector<Name> folders(f.path.begin(), f.path.end() - 1);
            VOZD::CDir* dir = Folder(d.root(), folders, true);
            ASSERT_NE(dir, nullptr);
            fs::path p(host.path());
            std::string rel;
            for (size_t i = 0; i < f.path.size(); ++i) {
                p /= Utf8(f.path[i]);
                rel += Utf8(f.path[i]);
                if (i + 1 < f.path.size()) {
                    // Folders shared by several files are entered again with the same value, which
                    // changes nothing.
                    expected[rel + "/"] = 0;
                    rel += "/";
                }
            }
            const auto data = ReadHost(p);
            ASSERT_EQ(refs3_test::PutFile(dir, f.path.back(), data), api::kOk)
                << rel << "\n"
                << d.v.services.Lines();
            expected[rel] = data.size();
            sums[rel] = plat::testing::Sha256Of(p.string());
        }
        // No file leads to this folder, so it needs its own step here and in the expected map.
        ASSERT_NE(Folder(d.root(), {u"media", u"nothing here"}, true), nullptr);
        expected["media/nothing here/"] = 0;

        // From here on everything starts from d.root() again, not from folder pointers obtained
        // before the new start.
        ASSERT_EQ(d.Remount(), api::kOk) << d.v.services.Lines();
        std::map<std::string, uint64_t> found;
        Walk(d.root(), "", &found);
        // Compared both ways: this loop finds lost entries and wrong sizes, the next one finds
        // entries nobody wrote.
        for (const auto& [path, size] : expected) {
            const auto at = found.find(path);
            EXPECT_TRUE(at != found.end() && at->second == size)
                << path << ": " << size << " expected, "
                << (at == found.end() ? std::string("missing") : std::to_string(at->second));
        }
        for (const auto& [path, size] : found) {
            EXPECT_TRUE(expected.count(path) != 0) << path << " not expected";
        }
        for (const HostFile& f : TreeFiles()) {
            const std::vector<Name> folders(f.path.begin(), f.path.end() - 1);
            VOZD::CDir* dir = Folder(d.root(), folders, false);
            ASSERT_NE(dir, nullptr);
            std::vector<uint8_t> back;
            ASSERT_EQ(refs3_test::GetFile(dir, f.path.back(), &back), api::kOk);
            std::string rel;
            for (size_t i = 0; i < f.path.size(); ++i) {
                // Must build the same key as the copy loop, such as "docs/deep/big.bin", to find
                // the stored sum.
                rel += (i != 0 ? "/" : "") + Utf8(f.path[i]);
            }
            EXPECT_EQ(Sha256OfBytes(host, back), sums[rel]) << rel;
        }
        // The walk over the whole tree sees every folder and file once.
        VOZD::Refs3EnumerateContext walk;
        ASSERT_EQ(d.root()->DoEnumerate(&walk), api::kOk) << d.v.services.Lines();
        // docs, docs/deep, docs/deep/deeper, media and media/nothing here; the root is not
        // counted.
        EXPECT_EQ(walk.Directories, 5u);
        EXPECT_EQ(walk.Files, TreeFiles().size());
        // The tree is closed first, then the volume is shut down, and only then does the checker
        // read the image by its path.
        d.CloseTree();
        ASSERT_EQ(d.v.Shutdown(), api::kOk) << d.v.services.Lines();
        refs3_test::ExpectCheckerClean(d.v.Path(), o.clusterSize);
    }
}

INSTANTIATE_TEST_SUITE_P(Clusters, DirTree, ::testing::Values(4096u, 65536u));

}  // namespace
