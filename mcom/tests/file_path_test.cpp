/*
 * Checks FilePath as plain text handling: taking paths apart, joining them, ordering them and
 * moving them. The tables compare exact strings, so doubled and trailing slashes show up in the
 * results instead of being tidied away.
 */
#include "mcom/file_path.h"

#include <gtest/gtest.h>

#include <map>

namespace mcom {
namespace {

TEST(FilePath, ParentLastComponentAndSplit) {
    // Parent cuts at the last slash, while LastComponent and Split first set trailing ones aside.
    // So "/usr/bin/" has the parent "/usr/bin", yet splits into "/usr/" and "bin". With no slash
    // to cut at, the parent is ".".
    struct Case {
        const char* path;
        const char* parent;
        const char* last;
        const char* folder;
        const char* name;
    } cases[] = {
        {"/usr/bin/ls", "/usr/bin", "ls", "/usr/bin/", "ls"},
        {"/usr/bin/", "/usr/bin", "bin", "/usr/", "bin"},
        {"ls", ".", "ls", "./", "ls"},
        {"/ls", "/", "ls", "/", "ls"},
        {"///", "//", "/", "/", "/"},
        {"", ".", "", ".", ""},
        {"a//b//", "a//b/", "b", "a//", "b"},  // nothing is collapsed
        {"./x", ".", "x", "./", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        FilePath p(c.path);
        EXPECT_EQ(p.Parent().string(), c.parent);
        EXPECT_EQ(p.LastComponent().string(), c.last);
        auto [folder, name] = p.Split();
        EXPECT_EQ(folder.string(), c.folder);
        EXPECT_EQ(name.string(), c.name);
    }
}

TEST(FilePath, JoinAndSuffix) {
    // A slash is put between the parts even if the base ends in one or is empty, so "/a/" and "b"
    // give "/a//b". A name that starts with a slash replaces the base.
    struct Case {
        const char* base;
        const char* name;
        const char* joined;
    } cases[] = {
        {"/a", "b", "/a/b"}, {"/a/", "b", "/a//b"}, {"/a", "/etc/x", "/etc/x"},
        {"", "b", "/b"},     {"/a", "", "/a/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " / " + c.name);
        FilePath base(c.base);
        EXPECT_EQ((base / c.name).string(), c.joined);
        EXPECT_EQ((base / std::string(c.name)).string(), c.joined);
        EXPECT_EQ((base / FilePath(c.name)).string(), c.joined);
    }
    EXPECT_EQ((FilePath("/tmp/x") + ".tmp").string(), "/tmp/x.tmp");
}

TEST(FilePath, ComparisonIsByteWise) {
    EXPECT_NE(FilePath("/a/b"), FilePath("/a/b/"));
    EXPECT_EQ(FilePath("/a/b"), FilePath(std::string("/a/b")));
    EXPECT_LT(FilePath("/a"), FilePath("/a/b"));
    EXPECT_FALSE(FilePath("/a/b") < FilePath("/a"));
    EXPECT_FALSE(FilePath("/a") < FilePath("/a"));
    // Bytes compare unsigned: a UTF-8 name sorts after every ASCII one.
    EXPECT_LT(FilePath("/z"), FilePath("/\xc3\xa9"));
    // A NUL inside the text is part of it.
    EXPECT_LT(FilePath(std::string("/a", 2)), FilePath(std::string("/a\0", 3)));

    std::map<FilePath, int> ordered{{"/b", 2}, {"/a/b", 1}, {"/a", 0}};
    std::vector<std::string> keys;
    for (auto& [k, v] : ordered) {
        keys.push_back(k.string());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"/a", "/a/b", "/b"}));
}

TEST(FilePath, AMovedFromPathIsEmpty) {
    FilePath a("/Volumes/BOOTCAMP");
    FilePath b(std::move(a));
    // The standard leaves a moved-from std::string unspecified, so emptiness is a promise FilePath
    // itself has to keep.
    EXPECT_EQ(a.string(), "");
    EXPECT_EQ(b.string(), "/Volumes/BOOTCAMP");
    FilePath c("/old");
    c = std::move(b);
    EXPECT_EQ(b.string(), "");
    EXPECT_EQ(c.string(), "/Volumes/BOOTCAMP");
    FilePath d;
    d = c;
    EXPECT_EQ(d, c);
    EXPECT_STREQ(d.c_str(), "/Volumes/BOOTCAMP");
}

}  // namespace
}  // namespace mcom
