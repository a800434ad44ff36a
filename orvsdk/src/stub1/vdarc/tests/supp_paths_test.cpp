// Archive file names, locations moved next to a reference, container types
// and limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_paths.h"

using namespace VD_ArcSupp;

namespace {

std::string Format(const char* folder, const char* name, bool folderOnly, bool diff, uint32_t type,
                   uint32_t disk, uint32_t increment) {
    char path[kStubPathSize] = {};
    std::strncpy(path, folder, sizeof path - 1);
    EXPECT_TRUE(VD_ArcSupp_FormatPath(path, name, folderOnly, diff, type, disk, increment));
    return path;
}

TEST(VdArcPaths, FormatPathNamesIndexFolderAndImages) {
    struct Case {
        const char* folder;
        const char* name;
        bool folderOnly;
        bool diff;
        uint32_t type;
        uint32_t disk;
        uint32_t increment;
        const char* expected;
    } cases[] = {
        {"D:\\backup\\", "Arc", false, false, 0, 0, 0, "D:/backup/Arc/Arc.vfi"},
        {"D:\\backup\\", "Arc", true, false, 0, 0, 0, "D:/backup/Arc"},
        {"D:/backup", nullptr, false, false, 0, 0, 0, "D:/backup"},
        {"", "Arc", false, false, 0, 0, 0, "Arc/Arc.vfi"},
        {"/v/Arc", nullptr, false, false, 4, 1, 0, "/v/Arc/hdd-1.vhd"},
        {"/v/Arc/", nullptr, false, true, 4, 1, 12, "/v/Arc/hdd-1-000012.avhd"},
        {"/v", "Arc", false, false, 8, 0, 0, "/v/Arc/hdd-0.vhdx"},
        {"/v", "Arc", false, true, 8, 2, 3, "/v/Arc/hdd-2-000003.avhdx"},
        {"/v", nullptr, false, true, 3, 1, 1, "/v/hdd-1-000001.vmdk"},
        {"/v", nullptr, false, false, 7, 0, 0, "/v/hdd-0.vvhd"},
        {"/v", nullptr, false, false, 5, 1, 0, "/v/hdd-1"},
        {"/v", nullptr, false, false, 6, 1, 0, "/v/hdd-1"},
        // A network path keeps its leading pair.
        {"\\\\srv\\share\\b", "A", false, false, 0, 0, 0, "\\\\srv/share/b/A/A.vfi"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Format(c.folder, c.name, c.folderOnly, c.diff, c.type, c.disk, c.increment),
                  c.expected)
            << c.folder << " " << (c.name ? c.name : "-") << " " << c.type;
    }
}

TEST(VdArcPaths, FormatPathThatDoesNotFitLeavesNoCutName) {
    char path[kStubPathSize];
    std::memset(path, 'a', sizeof path);
    path[kStubPathSize - 10] = '\0';  // no room for "/hdd-1.vhd" and its NUL
    EXPECT_FALSE(VD_ArcSupp_FormatPath(path, nullptr, false, false, 4, 1, 0));
    EXPECT_STREQ(path, "");
    std::memset(path, 'a', sizeof path);
    path[kStubPathSize - 10] = '\0';
    EXPECT_TRUE(VD_ArcSupp_FormatPath(path, nullptr, false, false, 5, 1, 0));
    EXPECT_EQ(std::strlen(path), kStubPathSize - 10 + 6);
}

TEST(VdArcPaths, FormatPathRefusesNamesThatLeaveTheFolder) {
    for (const char* name : {"..", ".", "../Other", "a/b", "a\\b", "C:x", "a\nb"}) {
        char path[kStubPathSize] = "/backups";
        EXPECT_FALSE(VD_ArcSupp_FormatPath(path, name, false, false, 0, 0, 0)) << name;
        EXPECT_STREQ(path, "") << name;
    }
    for (const char* name : {"..Arc", "Arc.", "Arc 1"}) {
        char path[kStubPathSize] = "/backups";
        EXPECT_TRUE(VD_ArcSupp_FormatPath(path, name, true, false, 0, 0, 0)) << name;
        EXPECT_EQ(std::string(path), std::string("/backups/") + name);
    }
}

TEST(VdArcPaths, CreateArcSelectorFillsOnlyGivenFields) {
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR s;
    std::memset(&s, 0xAB, sizeof s);
    VD_ArcSupp_CreateArcSelector(&s, nullptr, nullptr, nullptr, nullptr, nullptr);
    const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR zero{};
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);

    _STUB_FILE_INFO file{};
    std::strcpy(file.path, "/a/b.vfi");
    const uint64_t key = 0x1122334455667788ull;
    uint8_t history[16], job[16];
    std::memset(history, 0x11, sizeof history);
    std::memset(job, 0x22, sizeof job);
    const std::string longName(300, 'n');
    VD_ArcSupp_CreateArcSelector(&s, &file, longName.c_str(), &key, history, job);
    EXPECT_EQ(uint64_t(s.imageId), key);
    EXPECT_EQ(std::memcmp(s.jobGuid1, history, 16), 0);
    EXPECT_EQ(std::memcmp(s.jobGuid2, job, 16), 0);
    EXPECT_STREQ(s.location.path, "/a/b.vfi");
    EXPECT_EQ(std::string(s.password, strnlen(s.password, 256)), std::string(256, 'n'));
    EXPECT_EQ(s.passwordEnd, 0);
}

_STUB_FILE_INFO Reference(const char* path) {
    _STUB_FILE_INFO r{};
    std::strcpy(r.path, path);
    return r;
}

TEST(VdArcPaths, LocationMovedNextToReferenceByMode) {
    const _STUB_FILE_INFO ref = Reference("/new/place/Base/Base.vfi");
    struct Case {
        const char* idPath;
        uint32_t mode;
        const char* expected;
    } cases[] = {
        {"/old/Base/Other.vfi", 0, "/new/place/Base/Other.vfi"},
        {"/old/Base/Other.vfi", 1, "/new/place/Other.vfi"},
        {"/old/Inc1/Inc1.vfi", 3, "/new/place/Base/Inc1/Inc1.vfi"},
        {"/old/Inc1/Inc1.vfi", 2, "/new/place/Inc1/Inc1.vfi"},
        // The identifier's folder is a bare name: nothing to take over.
        {"Inc1.vfi", 2, "/new/place/Inc1.vfi"},
        // Any other mode leaves the identifier's own path.
        {"/old/Inc1/Inc1.vfi", 4, "/old/Inc1/Inc1.vfi"},
        // An identifier without a file name is not moved.
        {"/old/Inc1/", 0, "/old/Inc1/"},
    };
    for (const Case& c : cases) {
        _STUB_FILE_INFO out;
        EXPECT_EQ(VD_ArcSupp_GetPathInfoFromLocation(nullptr, c.idPath, false, nullptr, &out, &ref,
                                                     false, c.mode),
                  0u);
        EXPECT_STREQ(out.path, c.expected) << c.idPath << " mode " << c.mode;
    }
    _STUB_FILE_INFO out;
    EXPECT_EQ(
        VD_ArcSupp_GetPathInfoFromLocation(nullptr, nullptr, false, nullptr, &out, &ref, false, 0),
        api::kEngBadParam);
}

TEST(VdArcPaths, LocationTakesReferenceCredentials) {
    _STUB_FILE_INFO ref = Reference("//srv/share/A/A.vfi");
    ref.netCredentials.kind = kNetCredentialsSmb;
    std::strcpy(ref.netCredentials.smb.smbUser, "u");
    _STUB_FILE_INFO out;
    ASSERT_EQ(VD_ArcSupp_GetPathInfoFromLocation(nullptr, "/x/B/B.vfi", false, nullptr, &out, &ref,
                                                 false, 2),
              0u);
    EXPECT_STREQ(out.path, "//srv/share/B/B.vfi");
    EXPECT_EQ(out.netCredentials.kind, kNetCredentialsSmb);
    EXPECT_STREQ(out.netCredentials.smb.smbUser, "u");
}

TEST(VdArcPaths, ArchiveIdentifierGivesItsLocation) {
    VD_Arc::_VDArcID id{};
    std::memset(id.indexPath, 'x', sizeof id.indexPath);  // no NUL: read within the field
    _STUB_FILE_INFO out;
    EXPECT_EQ(VD_ArcSupp_GetPathInfoFromArcID(nullptr, &id, &out, nullptr, false, 0), 0u);
    EXPECT_EQ(strnlen(out.path, sizeof out.path), sizeof out.path - 1);
    std::strcpy(id.indexPath, "//nas/share/A/A.vfi");
    EXPECT_TRUE(VD_ArcSupp_IsExternalArcID(&id));
    const _STUB_FILE_INFO ref = Reference("/local/B/B.vfi");
    EXPECT_EQ(VD_ArcSupp_GetPathInfoFromArcID(nullptr, &id, &out, &ref, false, 2), 0u);
    EXPECT_STREQ(out.path, "/local/A/A.vfi");
    id.hasObjId = 1;
    EXPECT_FALSE(VD_ArcSupp_IsExternalArcID(&id)) << "located by object: the disk decides";
    EXPECT_FALSE(VD_ArcSupp_IsExternalArcID(nullptr));
    EXPECT_EQ(VD_ArcSupp_GetPathInfoFromArcID(nullptr, nullptr, &out, nullptr, false, 0),
              api::kEngBadParam);
}

TEST(VdArcPaths, ExternalLocations) {
    ObjID_tag id{};
    EXPECT_FALSE(VD_ArcSupp_IsExternalLocation("", true, &id));
    id.flags = 0x10;
    EXPECT_TRUE(VD_ArcSupp_IsExternalLocation("", true, &id));
    for (const char* p : {"\\\\srv\\a", "//srv/a", "//s"}) {
        EXPECT_TRUE(VD_ArcSupp_IsExternalLocation(p, false, nullptr)) << p;
    }
    for (const char* p : {"///srv", "\\\\\\srv", "//", "/a/b", "C:\\a", "\\/a"}) {
        EXPECT_FALSE(VD_ArcSupp_IsExternalLocation(p, false, nullptr)) << p;
    }
}

TEST(VdArcPaths, ContainerTypes) {
    for (uint32_t t = 0; t < 12; ++t) {
        uint32_t strict = t;
        uint32_t lenient = t;
        const bool archive = t == 3 || t == 4 || t == 7 || t == 8;
        EXPECT_EQ(VD_ArcSupp_CheckVendor(&strict, false), archive ? 0u : api::kEngBadContainerType)
            << t;
        EXPECT_EQ(strict, t);
        EXPECT_EQ(VD_ArcSupp_CheckVendor(&lenient, true),
                  archive || t == 0 ? 0u : api::kEngBadContainerType)
            << t;
        EXPECT_EQ(lenient, t == 0 ? 7u : t);
    }
}

}  // namespace
