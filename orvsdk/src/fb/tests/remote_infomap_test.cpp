// String lists as info-extent blocks, and the walks over one node of an
// index in a meta storage and a backup storage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fb/fb_backup_storage_impl.h"
#include "fb/fb_fimap.h"
#include "fb/fb_format.h"
#include "fb/fb_infomap_enum.h"
#include "fb/fb_storage.h"
#include "fb/tests/maps_mem_file.h"

namespace FB {
namespace {

using testing::CMemFile;

std::vector<uint8_t> Le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A record by hand: magic, count, strings, magic.
std::vector<uint8_t> Record(const char* magic, uint32_t count,
                            const std::vector<std::string>& strings, bool trailer = true) {
    std::vector<uint8_t> out(magic, magic + 4);
    for (uint8_t b : Le32(count)) {
        out.push_back(b);
    }
    for (const std::string& s : strings) {
        for (uint8_t b : Le32(uint32_t(s.size()))) {
            out.push_back(b);
        }
        out.insert(out.end(), s.begin(), s.end());
    }
    if (trailer) {
        out.insert(out.end(), {'e', 'x', 'i', 'f'});
    }
    return out;
}

CSmartPtr<CMemFile> MemFile(const std::vector<uint8_t>& bytes) {
    CSmartPtr<CMemFile> file(new CMemFile());
    file->bytes = bytes;
    return file;
}

TEST(InfoExtentList, SaveWritesTheRecordAndReturnsItsSize) {
    const StringList list{"a", "xy"};
    EXPECT_EQ(CInfoExtent().SaveList(nullptr, list, 0), 4u + 4 + 5 + 6 + 4);
    EXPECT_EQ(CInfoExtent().SaveList(nullptr, StringList{}, 0), 0u);

    CSmartPtr<CMemFile> file = MemFile({9, 9});
    file->position = 2;  // written where the file stands; the offset is not used
    EXPECT_EQ(CInfoExtent().SaveList(file, list, 1234), 23u);
    std::vector<uint8_t> expected{9, 9};
    const std::vector<uint8_t> record = Record("exif", 2, {"a", "xy"});
    expected.insert(expected.end(), record.begin(), record.end());
    EXPECT_EQ(file->bytes, expected);

    // A failed write is no record.
    CSmartPtr<CMemFile> failing = MemFile({});
    failing->failWrite = 1;
    EXPECT_EQ(CInfoExtent().SaveList(failing, list, 0), 0u);
    EXPECT_EQ(CInfoExtent().SaveList(MemFile({}), StringList{}, 0), 0u);
}

TEST(InfoExtentList, LoadReadsWhatSaveWrote) {
    const StringList list{"first", "", "\xc3\xa9t\xc3\xa9", std::string(200, 'z')};
    CSmartPtr<CMemFile> file = MemFile({});
    const uint32_t size = CInfoExtent().SaveList(file, list, 0);
    ASSERT_GT(size, 0u);
    file->position = 0;
    StringList back{"kept"};
    EXPECT_EQ(CInfoExtent(256).LoadList(file, &back, 0), size);
    StringList expected{"kept"};
    expected.insert(expected.end(), list.begin(), list.end());
    EXPECT_EQ(back, expected);
    EXPECT_EQ(file->position, size);
}

TEST(InfoExtentList, LoadCases) {
    std::vector<uint8_t> atOffset(7, 0xAA);
    const std::vector<uint8_t> ab = Record("exif", 2, {"a", "bc"});
    atOffset.insert(atOffset.end(), ab.begin(), ab.end());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t offset;
        uint32_t bufferSize;
        uint32_t result;
        StringList list;
    };
    const Case cases[] = {
        {"plain", ab, 0, 64, 23, {"a", "bc"}},
        // Past an offset the trailing magic is left where it is.
        {"offset", atOffset, 7, 64, 19, {"a", "bc"}},
        {"leading magic not compared", Record("xxxx", 1, {"q"}), 0, 64, 17, {"q"}},
        {"count 0", Record("exif", 0, {}), 0, 64, 0, {}},
        {"no buffer", ab, 0, 0, 0, {}},
        // A string needs room for its terminator in the buffer.
        {"string as long as the buffer", Record("exif", 1, {"12345678"}), 0, 8, 0, {}},
        {"string one shorter", Record("exif", 1, {"1234567"}), 0, 8, 23, {"1234567"}},
        {"cut in a string", std::vector<uint8_t>(ab.begin(), ab.begin() + 15), 0, 64, 0, {}},
        {"cut before the trailer", Record("exif", 2, {"a", "bc"}, false), 0, 64, 0, {}},
        {"count beyond the strings", Record("exif", 3, {"a", "bc"}), 0, 64, 0, {}},
        {"NUL inside a string", Record("exif", 1, {std::string("a\0b", 3)}), 0, 64, 0, {}},
        {"empty file", {}, 0, 64, 0, {}},
    };
    for (const Case& c : cases) {
        CSmartPtr<CMemFile> file = MemFile(c.bytes);
        StringList list;
        EXPECT_EQ(CInfoExtent(c.bufferSize).LoadList(file, &list, c.offset), c.result) << c.name;
        EXPECT_EQ(list, c.list) << c.name;
    }
    StringList list;
    EXPECT_EQ(CInfoExtent(64).LoadList(nullptr, &list, 0), 0u);
    EXPECT_EQ(CInfoExtent(64).LoadList(MemFile(ab), nullptr, 0), 0u);
    EXPECT_EQ(CInfoExtent(CInfoExtent::kMaxBlockSize + 1).LoadList(MemFile(ab), &list, 0), 0u);
}

// A meta storage without settings over a map that holds /a/b, /a/c/ and a
// hidden /a/h.
struct MappedStorage {
    CSmartPtr<IFIMap> map = new CFIMap3();
    CSmartPtr<CMetaStorage> storage = new CMetaStorage();

    MappedStorage() {
        EXPECT_EQ(storage->Open("/tmp/", 0, 0, nullptr, map, nullptr), 0u);
        for (const char* path : {"/a/b", "/a/c/", "/a/h"}) {
            FILE_INFO info;
            info.path = info.pathInVolume = path;
            EXPECT_EQ(storage->AddMetaInfo(&info, std::string(path) == "/a/h", 0), 0u);
        }
    }
};

std::vector<std::string> Walk(IFileSystemEnum* walk) {
    std::vector<std::string> paths;
    for (;;) {
        CSmartPtr<IFileSystemObject> child;
        const uint32_t rc = walk->GetNext(&child);
        if (rc == api::kFbNoMoreElements) {
            break;
        }
        EXPECT_EQ(rc, 0u);
        if (rc != 0) {
            break;
        }
        paths.push_back(child->GetPath());
    }
    return paths;
}

TEST(InfoMapEnum, BindsTheChildrenBelowTheNodePath) {
    MappedStorage m;
    CSmartPtr<IFileSystemEnum> walk;
    ASSERT_EQ(m.storage->GetLogicalEnum("/a/", &walk), 0u);
    const std::vector<std::string> expected{"/a/b", "/a/c/"};
    EXPECT_EQ(Walk(walk), expected);
    CSmartPtr<IFileSystemObject> after;
    EXPECT_EQ(walk->GetNext(&after), api::kFbNoMoreElements);
    // Reset starts again from the first child.
    EXPECT_EQ(walk->Reset(), 0u);
    EXPECT_EQ(Walk(walk), expected);
    EXPECT_EQ(walk->Exclude("/a/c/"), api::kFbNotSupported);
    EXPECT_EQ(walk->GetNext(nullptr), api::kFbInvalidPointer);

    // A node path without its separator names the same children.
    ASSERT_EQ(m.storage->GetLogicalEnum("/a", &walk), 0u);
    EXPECT_EQ(Walk(walk), expected);
}

TEST(InfoMapEnum, TheRootPatternBindsBareNames) {
    MappedStorage m;
    CSmartPtr<IFileSystemEnum> walk;
    ASSERT_EQ(m.storage->GetLogicalEnum("*/", &walk), 0u);
    EXPECT_EQ(Walk(walk), std::vector<std::string>{"/"});

    CSmartPtr<CInfoMapEnum> direct(new CInfoMapEnum(m.storage, m.map->FindItemByPath("/a/"), "*/"));
    CSmartPtr<IFileSystemObject> child;
    // "b" alone is no path a storage binds.
    EXPECT_NE(direct->GetNext(&child), 0u);
    EXPECT_EQ(direct->LastPath(), "b");
}

TEST(InfoMapEnum, WithoutMapOrStorageNothingIsBound) {
    MappedStorage m;
    CSmartPtr<IFileSystemObject> child;
    CSmartPtr<CInfoMapEnum> noMap(new CInfoMapEnum(m.storage, nullptr, "/a/"));
    EXPECT_EQ(noMap->Reset(), 0u);
    EXPECT_EQ(noMap->GetNext(&child), api::kFbUnexpected);
    CSmartPtr<CInfoMapEnum> noStorage(new CInfoMapEnum(nullptr, m.map, "/a/"));
    EXPECT_EQ(noStorage->GetNext(&child), api::kFbUnexpected);
    CSmartPtr<CFileInfomapEnum> noBackup(new CFileInfomapEnum(nullptr, m.map));
    EXPECT_EQ(noBackup->GetNext(&child), api::kFbUnexpected);
    EXPECT_EQ(noBackup->GetNext(nullptr), api::kFbInvalidPointer);
    EXPECT_EQ(noBackup->Exclude("/a/"), api::kFbNotSupported);
}

TEST(InfoMapEnum, TheWalkKeepsItsStorageAlive) {
    CSmartPtr<IFileSystemEnum> walk;
    {
        MappedStorage m;
        ASSERT_EQ(m.storage->GetLogicalEnum("/a/", &walk), 0u);
    }
    EXPECT_EQ(Walk(walk), (std::vector<std::string>{"/a/b", "/a/c/"}));
}

}  // namespace
}  // namespace FB
