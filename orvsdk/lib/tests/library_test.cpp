// The engine through its shared library: what it exports, and a start and
// stop over a simulated Mac.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "entry/name_tables.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

extern "C" {
// The entry points are declared by hand with C linkage, so they bind to the same unmangled symbols
// the export test lists. The linker compares names alone, so a changed signature in the library
// has to be repeated here.
uint32_t stubInit(uint32_t flags, const void* params);
uint32_t stubAct(uint64_t handle, uint32_t code, void* record, uint64_t length);
uint32_t stubDone(void);
}

namespace {

// Sorts the dynamic symbols of the library named by ORVSDK_LIBRARY into three sets. The two C++
// sets are spot-checked, so they may grow; the plain names must match the list at the end exactly,
// so a new or lost plain export fails the test.
TEST(OrvsdkLibrary, ExportsExactlyTheEntryPoints) {
    ORV_REQUIRE_TOOL("nm");
    const char* lib = std::getenv("ORVSDK_LIBRARY");
    ASSERT_NE(lib, nullptr);
    std::string out;
    ASSERT_EQ(
        plat::testing::RunShellStdout(
            "nm -D --defined-only " + plat::testing::Quote(lib) + " | awk '{print $3}'", &out),
        0);
    std::set<std::string> names;
    std::set<std::string> snapshot;  // the snapshot client's C++ interface
    std::set<std::string> archive;   // the archive class and its cipher calls
    std::istringstream lines(out);
    for (std::string name; std::getline(lines, name);) {
        // rfind with position 0 is a prefix test. In mangled names the 8 is the length of
        // "Snapshot"; _ZTI, _ZTS and _ZTV mark type information, its name string and the virtual
        // table.
        if (name.rfind("_ZN8Snapshot", 0) == 0 || name.rfind("_ZNK8Snapshot", 0) == 0 ||
            name.rfind("_ZTIN8Snapshot", 0) == 0 || name.rfind("_ZTSN8Snapshot", 0) == 0 ||
            name.rfind("_ZTVN8Snapshot", 0) == 0) {
            snapshot.insert(name);
        } else if (name.find("10CHDArchive") != std::string::npos ||
                   name.rfind("_Z14veEncryptBlock", 0) == 0 ||
                   name.rfind("_Z14veDecryptBlock", 0) == 0 ||
                   name.rfind("_Z13veMakeKeyBlob", 0) == 0 ||
                   name.rfind("_Z16veIsKeyBlobValid", 0) == 0) {
            archive.insert(name);
        } else if (!name.empty() && name.rfind("ORVENGINE", 0) != 0) {
            names.insert(name);
        }
    }
    for (const char* name :
         {"_ZN8Snapshot7Manager8instanceEv", "_ZN8Snapshot7Manager7releaseEv",
          "_ZN8Snapshot8Snapshot4readEmPcj", "_ZN8Snapshot13errorToStringENS_5ErrorE",
          "_ZN8Snapshot18SnapshotConnection14createSnapshotEPKNS_13SnapshotParamEPj",
          "_ZN8Snapshot13SnapshotParam16setBackstorePathERKNSt7__cxx1112basic_stringIcSt11char_"
          "traitsIcESaIcEEE",
          "_ZTIN8Snapshot9ExceptionE", "_ZN8Snapshot15INV_VAL_STRINGSE"}) {
        EXPECT_EQ(snapshot.count(name), 1u) << name;
    }
    // The archive class with its type information, and the four cipher calls.
    for (const char* prefix :
         {"_ZN10CHDArchive", "_ZTI10CHDArchive", "_ZTV10CHDArchive", "_Z14veEncryptBlock",
          "_Z14veDecryptBlock", "_Z13veMakeKeyBlob", "_Z16veIsKeyBlobValid"}) {
        // Prefixes are matched because the mangled parameter types follow the name.
        bool found = false;
        for (const std::string& name : archive) {
            found = found || name.rfind(prefix, 0) == 0;
        }
        EXPECT_TRUE(found) << prefix;
    }
    EXPECT_EQ(names,
              (std::set<std::string>{
                  "BH_IsExists", "BH_Remove", "GetArcRWBlock", "GetRWBlock", "getActCodeComment",
                  "getActParamComment", "getArchiveTypeName", "getErrorDescription", "getFTypeName",
                  "ReleaseArcRWBlock", "ReleaseRWBlock", "stubAct", "stubDone", "stubInit"}));
}

TEST(OrvsdkLibrary, StartsAndStopsOverASimulatedMac) {
    plat::testing::TestMachine mac;
    std::string why;
    if (!mac.AddGptDisk(0, 32, {{"EF00", 8, "EFI"}, {"AF00", 0, "Mac"}}, &why)) {
        GTEST_SKIP() << why;
    }
    plat::testing::TempDir work;
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    // layout.ini is expected in the working directory, so the test moves to a temporary folder and
    // goes back at the end.
    ASSERT_EQ(::chdir(work.path().c_str()), 0);
    // The path starts at offset 8 and has the other 1032 of the 1040 bytes; the first 8 stay zero.
    unsigned char params[1040] = {};
    std::string data = work / "data";
    std::snprintf(reinterpret_cast<char*>(params) + 8, 1032, "%s", data.c_str());
    EXPECT_EQ(stubInit(0x400, params), 0u);
    uint64_t handle = 0;
    // This act runs with handle 0 and writes the new handle into the 8-byte record.
    EXPECT_EQ(stubAct(0, 258, &handle, sizeof handle), 0u);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(stubDone(), 0u);
    // A second stop must report 0x11001 instead of success.
    EXPECT_EQ(stubDone(), 0x11001u);
    EXPECT_TRUE(::access((work / "layout.ini").c_str(), F_OK) == 0);
    EXPECT_TRUE(::access((data + "/pwlog.txt").c_str(), F_OK) == 0);
    ASSERT_EQ(::chdir(old), 0);
}

}  // namespace
