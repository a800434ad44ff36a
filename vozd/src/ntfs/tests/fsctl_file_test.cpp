// Control codes on open files and the whole-MFT name listing, on an image
// made by mkntfs and ntfscp (fragmented files, named streams, a resident
// file, a root large enough for an index allocation), each answer set
// against ntfs-3g's and sleuthkit's tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "enginetest/engine_services.h"
#include "testing/tools.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/ntfs/tests/read_kit.h"

namespace {

using namespace VOZD;
using ntfs_read_kit::InodeOf;
using ntfs_test::MountedVolume;
using ntfs_test::ToolAttr;
using ntfs_test::ToolRun;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

constexpr int kRootFiles = 40;

uint32_t Get32(const uint8_t* p) {
    return base::LoadLe32(p);
}
uint64_t Get64(const uint8_t* p) {
    return base::LoadLe64(p);
}

std::string Shell(const std::string& cmd) {
    std::string out;
    EXPECT_EQ(RunShellStdout(cmd, &out), 0) << cmd << "\n" << out;
    return out;
}

// One image for the suite, made once; write tests work on copies.
class NtfsFileCodes : public ::testing::Test {
protected:
    static std::string& Dir() {
        static std::string dir;
        return dir;
    }
    static std::unique_ptr<plat::testing::TempDir>& Folder() {
        static std::unique_ptr<plat::testing::TempDir> folder;
        return folder;
    }
    static std::string Image() { return Dir() + "/codes.img"; }
    static void SetUpTestSuite() {
        const std::string missing =
            plat::testing::MissingTool({"mkntfs", "ntfscp", "ntfscat", "ntfsinfo", "ntfsls",
                                        "ntfsfallocate", "ntfsfix", "fls"});
        if (!missing.empty())
            return;
        Folder() = std::make_unique<plat::testing::TempDir>();
        if (Folder()->path().empty())
            return;
        Dir() = Folder()->path();
        const std::string img = Quote(Image());
        const std::string src = Dir() + "/src";
        std::string cmd = "mkdir -p " + Quote(src) + " && truncate -s 64M " + img +
                          " && mkntfs -q -F -Q -c 4096 " + img + " >/dev/null 2>&1";
        // Three fragmented files: grown in turn, then written whole.
        for (int i = 0; i < 3; ++i)
            cmd += " && head -c 65536 /dev/urandom > " + Quote(src + "/f") + " && ntfscp -q -f " +
                   img + " " + Quote(src + "/f") + " /frag" + std::to_string(i);
        for (int at = 1; at < 6; ++at)
            for (int i = 0; i < 3; ++i)
                cmd += " && ntfsfallocate -f -o " + std::to_string(at * 65536) + " -l 65536 " +
                       img + " /frag" + std::to_string(i) + " >/dev/null 2>&1";
        for (int i = 0; i < 3; ++i)
            cmd += " && head -c 393216 /dev/urandom > " + Quote(src + "/f") + " && ntfscp -q -f " +
                   img + " " + Quote(src + "/f") + " /frag" + std::to_string(i);
        cmd += " && head -c 300 /dev/urandom > " + Quote(src + "/tiny") + " && ntfscp -q -f " +
               img + " " + Quote(src + "/tiny") + " /tiny";
        cmd += " && head -c 70000 /dev/urandom > " + Quote(src + "/big") + " && head -c 40 " +
               "/dev/urandom > " + Quote(src + "/small") + " && ntfscp -q -f " + img + " " +
               Quote(src + "/tiny") + " /ads && ntfscp -q -f -N extra " + img + " " +
               Quote(src + "/big") + " /ads && ntfscp -q -f -N note " + img + " " +
               Quote(src + "/small") + " /ads";
        for (int i = 0; i < kRootFiles; ++i)
            cmd += " && ntfscp -q -f " + img + " " + Quote(src + "/small") + " " +
                   Quote("/file with a long name number " + std::to_string(i));
        if (RunShell(cmd) != 0)
            Dir().clear();
    }
    static void TearDownTestSuite() {
        Folder().reset();
        Dir().clear();
    }
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsinfo", "ntfsls", "ntfsfallocate",
                         "ntfsfix", "fls");
        ASSERT_FALSE(Dir().empty()) << "the image could not be made";
    }

    // An open object of the mounted volume by record number.
    CFSObject* Open(MountedVolume& m, uint32_t number) {
        CFSObject* object = nullptr;
        EXPECT_EQ(m.fs->OpenByID(number, &object, false), api::kOk) << number;
        return object;
    }
    static std::vector<uint8_t> Header(CFSObject* object, size_t size) {
        std::vector<uint8_t> in(size, 0);
        std::memcpy(in.data(), &object, sizeof(object));
        return in;
    }

    testing_services::EngineServices m_env;
};

// Extents of code 51 flattened to runs (vcn, lcn or -1, length).
std::vector<ToolRun> Runs(const std::vector<uint8_t>& out, size_t returned) {
    std::vector<ToolRun> runs;
    const uint32_t count = Get32(out.data());
    uint32_t vcn = Get32(out.data() + 4);
    for (uint32_t i = 0; i < count && 8 + 8 * (i + 1) <= returned; ++i) {
        const uint32_t next = Get32(out.data() + 8 + 8 * i);
        const uint32_t lcn = Get32(out.data() + 12 + 8 * i);
        runs.push_back({vcn, lcn == 0xFFFFFFFF ? -1 : int64_t(lcn), uint64_t(next - vcn)});
        vcn = next;
    }
    return runs;
}

// The runs ntfsinfo prints for one attribute, joined across its segments.
std::vector<ToolRun> ToolRuns(const std::string& image, uint32_t number, uint32_t type,
                              const std::string& name) {
    std::vector<ToolAttr> attrs;
    EXPECT_TRUE(ntfs_test::NtfsInfoRuns(image, number, &attrs));
    std::vector<ToolRun> runs;
    for (const ToolAttr& a : attrs)
        if (a.type == type && a.name == name)
            runs.insert(runs.end(), a.runs.begin(), a.runs.end());
    return runs;
}

TEST_F(NtfsFileCodes, RetrievalPointersMatchNtfsinfoRuns) {
    const std::string image = Image();
    const uint32_t frag = InodeOf(image, "frag0");
    const uint32_t ads = InodeOf(image, "ads");
    const uint32_t tiny = InodeOf(image, "tiny");
    ASSERT_NE(frag, 0u);
    const std::vector<ToolRun> fragRuns = ToolRuns(image, frag, 0x80, "");
    ASSERT_GE(fragRuns.size(), 3u) << "the file is fragmented";
    MountedVolume m(m_env, image, true);
    ASSERT_EQ(m.result, 0u);

    struct Case {
        const char* name;
        uint32_t record;
        uint32_t type;
        std::string stream;
        uint32_t startVcn;
        size_t outSize;
        api::Result result;
        std::vector<ToolRun> runs;  // expected
    };
    std::vector<ToolRun> fromThird(fragRuns.begin() + 2, fragRuns.end());
    const std::vector<Case> cases = {
        {"fragmented file, default type", frag, 0, "", 0, 1024, api::kOk, fragRuns},
        {"from the third run's VCN", frag, 0x80, "", uint32_t(fragRuns[2].vcn), 1024, api::kOk,
         fromThird},
        {"room for one extent", frag, 0, "", 0, 16, api::kErrMoreData, {fragRuns[0]}},
        // ntfsinfo runs of /ads: only the named stream is non-resident.
        {"named stream", ads, 0x80, "extra", 0, 1024, api::kOk, ToolRuns(image, ads, 0x80, "")},
        {"root directory, default type", 5, 0, "", 0, 1024, api::kOk, ToolRuns(image, 5, 0xA0, "")},
        {"resident data", tiny, 0, "", 0, 1024, api::kOk, {}},
        {"stream that does not exist", ads, 0x80, "none", 0, 1024, api::kErrNotFound, {}},
        {"a type that is not a multiple of 16", frag, 0x85, "", 0, 1024, api::kErrInvalid, {}},
    };
    ASSERT_FALSE(cases[4].runs.empty()) << "the root has an index allocation";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFSObject* object = Open(m, c.record);
        ASSERT_NE(object, nullptr);
        std::vector<uint8_t> in = Header(object, 32 + 2 * c.stream.size());
        base::StoreLe16(in.data() + 16, uint16_t(2 * c.stream.size()));
        base::StoreLe32(in.data() + 20, c.type);
        base::StoreLe32(in.data() + 28, c.startVcn);
        for (size_t i = 0; i < c.stream.size(); ++i)
            base::StoreLe16(in.data() + 32 + 2 * i, uint16_t(c.stream[i]));
        // Guard bytes past the caller's buffer must stay as they are.
        std::vector<uint8_t> out(c.outSize + 64, 0xCC);
        size_t got = 0;
        EXPECT_EQ(m.fs->IoControl(kIoGetRetrievalPointers, in.data(), in.size(), out.data(),
                                  c.outSize, &got),
                  c.result);
        EXPECT_TRUE(
            std::all_of(out.begin() + c.outSize, out.end(), [](uint8_t b) { return b == 0xCC; }));
        if (c.result == api::kOk || c.result == api::kErrMoreData) {
            EXPECT_LE(got, c.outSize);
            EXPECT_EQ(Runs(out, got), c.runs);
        }
        object->Flush(true);
    }
}

TEST_F(NtfsFileCodes, ResidentValueOffsetPointsAtTheFileBytes) {
    const std::string image = Image();
    const uint32_t tiny = InodeOf(image, "tiny");
    const std::string data = Shell("ntfscat -f " + Quote(image) + " /tiny");
    ASSERT_EQ(data.size(), 300u);
    MountedVolume m(m_env, image, true);
    ASSERT_EQ(m.result, 0u);
    CFSObject* object = Open(m, tiny);
    ASSERT_NE(object, nullptr);
    std::vector<uint8_t> in = Header(object, 32);
    in[27] = 1;
    std::vector<uint8_t> out(16);
    size_t got = 0;
    ASSERT_EQ(m.fs->IoControl(kIoGetRetrievalPointers, in.data(), in.size(), out.data(), out.size(),
                              &got),
              api::kOk);
    ASSERT_EQ(got, 8u);
    const uint64_t at = Get64(out.data());
    const std::string bytes = plat::testing::ReadFile(image);
    ASSERT_LT(at + 300, bytes.size());
    // The last two bytes of each sector hold the record's update sequence
    // on the device.
    size_t differ = 0;
    for (size_t i = 0; i < 300; ++i)
        if ((at + i) % 512 < 510 && bytes[at + i] != data[i])
            ++differ;
    EXPECT_EQ(differ, 0u) << "offset " << at;
    object->Flush(true);
}

TEST_F(NtfsFileCodes, StreamsListAndReadsMatchNtfscat) {
    const std::string image = Image();
    const uint32_t ads = InodeOf(image, "ads");
    const uint32_t frag = InodeOf(image, "frag1");
    const std::string extra = Shell("ntfscat -f -a 0x80 -n extra " + Quote(image) + " /ads");
    const std::string note = Shell("ntfscat -f -a 0x80 -n note " + Quote(image) + " /ads");
    const std::string whole = Shell("ntfscat -f " + Quote(image) + " /frag1");
    MountedVolume m(m_env, image, true);
    ASSERT_EQ(m.result, 0u);

    // The list: every $DATA stream with its size, as ntfsinfo has them.
    CFSObject* object = Open(m, ads);
    ASSERT_NE(object, nullptr);
    std::vector<uint8_t> in = Header(object, 16);
    std::vector<uint8_t> list(4096);
    size_t got = 0;
    ASSERT_EQ(m.fs->IoControl(kIoGetStreams, in.data(), 16, list.data(), list.size(), &got),
              api::kOk);
    std::map<std::string, uint64_t> sizes;
    for (size_t at = 0; at + 48 <= got;) {
        const uint8_t* e = list.data() + at;
        const uint32_t nameBytes = Get32(e + 4);
        if (Get32(e + 8) == 0x80) {
            std::string name;
            for (uint32_t i = 0; i < nameBytes / 2; ++i)
                name += char(e[48 + 2 * i]);
            sizes[name] = Get64(e + 32);
        }
        if (Get32(e) == 0)
            break;
        at += Get32(e);
    }
    const std::map<std::string, uint64_t> want = {
        {"", 300}, {"extra", extra.size()}, {"note", note.size()}};
    EXPECT_EQ(sizes, want);
    // Too small: the needed length comes back.
    size_t needed = 0;
    EXPECT_EQ(m.fs->IoControl(kIoGetStreams, in.data(), 16, list.data(), 48, &needed),
              api::kErrMoreData);
    EXPECT_EQ(needed, got);

    struct Read {
        const char* name;
        uint32_t record;
        std::string stream;
        uint64_t offset;
        size_t length;
        std::string expect;
    };
    const Read reads[] = {
        {"named non-resident stream", ads, "extra", 0, extra.size(), extra},
        {"named resident stream", ads, "note", 0, 64, note},
        {"fragmented data from the middle", frag, "", 100000, 200000, whole.substr(100000, 200000)},
        {"past the end", frag, "", whole.size() + 10, 100, ""},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.name);
        CFSObject* o = Open(m, r.record);
        ASSERT_NE(o, nullptr);
        std::vector<uint8_t> req = Header(o, 36 + 2 * r.stream.size());
        base::StoreLe64(req.data() + 16, r.offset);
        base::StoreLe32(req.data() + 24, 0x80);
        base::StoreLe16(req.data() + 28, uint16_t(2 * r.stream.size()));
        for (size_t i = 0; i < r.stream.size(); ++i)
            base::StoreLe16(req.data() + 36 + 2 * i, uint16_t(r.stream[i]));
        std::string out(r.length, '\0');
        size_t done = 0;
        EXPECT_EQ(
            m.fs->IoControl(kIoReadStream, req.data(), req.size(), out.data(), out.size(), &done),
            api::kOk);
        out.resize(done);
        EXPECT_TRUE(out == r.expect) << done << " bytes";
        // A name running past the input is refused.
        if (!r.stream.empty()) {
            EXPECT_EQ(
                m.fs->IoControl(kIoReadStream, req.data(), req.size() - 1, out.data(), 1, &done),
                api::kErrInvalid);
        }
        o->Flush(true);
    }
    object->Flush(true);
}

// Descriptors by security id come from $Secure's $SDS; the root's from
// its own $SECURITY_DESCRIPTOR attribute.
TEST_F(NtfsFileCodes, SecurityDescriptorsMatchSecureAndTheAttribute) {
    const std::string image = Image();
    const std::string sds = Shell("ntfscat -f -a 0x80 -n '$SDS' " + Quote(image) + " '$Secure'");
    const std::string rootSd = Shell("ntfscat -f -i 5 -a 0x50 " + Quote(image));
    MountedVolume m(m_env, image, true);
    ASSERT_EQ(m.result, 0u);
    for (const uint32_t record : {1u, 11u, 5u}) {
        SCOPED_TRACE(record);
        const std::string info =
            Shell("ntfsinfo -f -v -i " + std::to_string(record) + " " + Quote(image));
        const size_t at = info.find("Security ID:");
        const uint32_t id =
            at == std::string::npos
                ? 0
                : uint32_t(std::stoul(info.substr(info.find_first_of("0123456789", at))));
        CFSObject* object = Open(m, record);
        ASSERT_NE(object, nullptr);
        std::vector<uint8_t> in = Header(object, 16);
        std::vector<uint8_t> out(8192 + 64, 0xCC);
        size_t got = 0;
        ASSERT_EQ(m.fs->IoControl(kIoGetSecurityDesc, in.data(), 16, out.data(), 8192, &got),
                  api::kOk);
        EXPECT_EQ(Get32(out.data()), id);
        const uint32_t length = Get32(out.data() + 4);
        ASSERT_EQ(got, length + 8u);
        ASSERT_GE(length, 20u);
        const std::string ours(reinterpret_cast<const char*>(out.data() + 8), length);
        if (id == 0) {
            EXPECT_TRUE(rootSd.compare(0, length, ours) == 0);
        } else {
            // $SDS entries: hash, id, offset (u64), length, the descriptor;
            // 16-byte aligned.
            bool found = false;
            for (size_t e = 0; e + 20 <= sds.size() && !found; e += 16) {
                const auto* p = reinterpret_cast<const uint8_t*>(sds.data() + e);
                if (Get32(p + 4) == id && Get32(p + 16) == length + 20 &&
                    e + 20 + length <= sds.size())
                    found = sds.compare(e + 20, length, ours) == 0;
            }
            EXPECT_TRUE(found) << "the descriptor of id " << id << " in $SDS";
        }
        // Too small: id and length only, nothing past them.
        std::fill(out.begin(), out.end(), 0xCC);
        EXPECT_EQ(m.fs->IoControl(kIoGetSecurityDesc, in.data(), 16, out.data(), 16, &got),
                  api::kErrMoreData);
        EXPECT_EQ(got, 8u);
        EXPECT_EQ(Get32(out.data() + 4), length);
        EXPECT_TRUE(std::all_of(out.begin() + 8, out.end(), [](uint8_t b) { return b == 0xCC; }));
        object->Flush(true);
    }
}

TEST_F(NtfsFileCodes, SmallQueriesAnswerFromTheRecord) {
    const std::string image = Image();
    const uint32_t frag = InodeOf(image, "frag2");
    const std::string info = Shell("ntfsinfo -f -i " + std::to_string(frag) + " " + Quote(image));
    MountedVolume m(m_env, image, true);
    ASSERT_EQ(m.result, 0u);
    CFSObject* object = Open(m, frag);
    ASSERT_NE(object, nullptr);
    std::vector<uint8_t> in = Header(object, 16);
    std::vector<uint8_t> out(2048);
    size_t got = 0;
    // Sizes: allocated, data, valid; not compressed.
    ASSERT_EQ(m.fs->IoControl(kIoGetSizes, in.data(), 16, out.data(), 32, &got), api::kOk);
    EXPECT_EQ(got, 32u);
    EXPECT_EQ(Get64(out.data() + 8), 393216u);
    EXPECT_EQ(Get64(out.data() + 16), 393216u);
    EXPECT_EQ(Get64(out.data()), 393216u);
    EXPECT_EQ(Get64(out.data() + 24), 0u);
    // Compression and sparse flags are clear; not a system file.
    for (const uint64_t code : {kIoGetCompression, kIoGetSparse, kIoIsMetaFile}) {
        ASSERT_EQ(m.fs->IoControl(code, in.data(), 16, out.data(), 4, &got), api::kOk) << code;
        EXPECT_EQ(Get32(out.data()), 0u) << code;
    }
    // Attributes: with room for 4 bytes only $STANDARD_INFORMATION's.
    ASSERT_EQ(m.fs->IoControl(kIoGetAttributes, in.data(), 16, out.data(), 4, &got), api::kOk);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(Get32(out.data()) & 0x20, 0x20u) << "archive";
    ASSERT_EQ(m.fs->IoControl(kIoGetAttributes, in.data(), 16, out.data(), 64, &got), api::kOk);
    EXPECT_EQ(got, 8u) << "one name";
    // Times: the four of $STANDARD_INFORMATION.
    ASSERT_EQ(m.fs->IoControl(kIoGetTimes, in.data(), 16, out.data(), 32, &got), api::kOk);
    EXPECT_NE(Get64(out.data()), 0u);
    // No reparse point: nothing written.
    ASSERT_EQ(m.fs->IoControl(kIoGetReparsePoint, in.data(), 16, out.data(), 64, &got), api::kOk);
    EXPECT_EQ(got, 0u);
    object->Flush(true);
    // $MFT and the root are system files.
    for (const uint32_t n : {0u, 5u}) {
        CFSObject* sys = Open(m, n);
        ASSERT_NE(sys, nullptr);
        std::vector<uint8_t> sin = Header(sys, 16);
        ASSERT_EQ(m.fs->IoControl(kIoIsMetaFile, sin.data(), 16, out.data(), 4, &got), api::kOk);
        EXPECT_EQ(Get32(out.data()), 1u) << n;
        sys->Flush(true);
    }
    // A raw record by number: too short gives the header; past the MFT is
    // refused.
    uint8_t number[4] = {};
    base::StoreLe32(number, frag);
    ASSERT_EQ(m.fs->IoControl(kIoGetRawRecordNum, number, 4, out.data(), 12, &got),
              api::kErrMoreData);
    EXPECT_EQ(got, 12u);
    EXPECT_EQ(Get32(out.data()), frag);
    EXPECT_EQ(Get32(out.data() + 8), 1024u);
    ASSERT_EQ(m.fs->IoControl(kIoGetRawRecordNum, number, 4, out.data(), 1036, &got), api::kOk);
    EXPECT_EQ(std::memcmp(out.data() + 12, "FILE", 4), 0);
    base::StoreLe32(number, 0x7FFFFFFF);
    EXPECT_EQ(m.fs->IoControl(kIoGetRawRecordNum, number, 4, out.data(), 1036, &got),
              api::kErrInvalid);
}

TEST_F(NtfsFileCodes, HandlesThatAreNotOpenObjectsAreRefused) {
    const std::string image = Image();
    const uint32_t tiny = InodeOf(image, "tiny");
    MountedVolume m(m_env, image, true);
    ASSERT_EQ(m.result, 0u);
    // A second mount of the same image: its objects are foreign here.
    const std::string copy = Dir() + "/other.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(image) + " " + Quote(copy)), 0);
    MountedVolume other(m_env, copy, true);
    ASSERT_EQ(other.result, 0u);
    CFSObject* foreign = Open(other, tiny);
    ASSERT_NE(foreign, nullptr);
    CFSObject* stale = Open(m, tiny);
    ASSERT_NE(stale, nullptr);
    stale->Flush(true);  // closed: the pointer is stale
    int local = 0;
    struct Case {
        const char* name;
        const void* handle;
    };
    const Case cases[] = {
        {"null", nullptr},
        {"closed object", stale},
        {"another volume's object", foreign},
        {"not an object at all", &local},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const uint64_t code : {kIoGetRetrievalPointers, kIoGetStreams, kIoReadStream,
                                    kIoGetSecurityDesc, kIoGetSizes, kIoWriteStream}) {
            std::vector<uint8_t> in(64, 0);
            std::memcpy(in.data(), &c.handle, sizeof(c.handle));
            base::StoreLe32(in.data() + 24, 0x80);
            std::vector<uint8_t> out(256, 0xCC);
            size_t got = 7;
            EXPECT_EQ(m.fs->IoControl(code, in.data(), in.size(), out.data(), out.size(), &got),
                      api::kErrInvalid)
                << code;
            EXPECT_EQ(got, 0u);
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xCC; }));
        }
    }
    foreign->Flush(true);
}

// The names listing of the whole MFT: every user file of ntfsls once, with
// its parent and size; resumed in small pieces it gives the same list.
TEST_F(NtfsFileCodes, NamesListingMatchesNtfslsAndResumes) {
    const std::string image = Image();
    std::set<std::string> tool;
    {
        const std::string out = Shell("ntfsls -f " + Quote(image));
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            if (end == std::string::npos)
                end = out.size();
            const std::string line = out.substr(pos, end - pos);
            if (!line.empty() && line[0] != '$' && line != "." && line != "..")
                tool.insert(line);
            pos = end + 1;
        }
    }
    ASSERT_EQ(tool.size(), size_t(kRootFiles + 5));
    MountedVolume m(m_env, image, true);
    ASSERT_EQ(m.result, 0u);
    struct Name {
        uint32_t record, parent;
        uint64_t size;
        std::string name;
        bool operator<(const Name& o) const { return name < o.name; }
    };
    auto list = [&](size_t room, bool utf8, int* calls) {
        std::vector<Name> names;
        uint8_t cont[8] = {};
        base::StoreLe16(cont + 6, utf8 ? 1 : 0);
        std::vector<uint8_t> out(room + 32, 0xCC);
        for (*calls = 0; *calls < 10000; ++*calls) {
            size_t got = 0;
            const api::Result r = m.fs->IoControl(kIoGetNtfsNames, cont, 8, out.data(), room, &got);
            EXPECT_EQ(r, api::kOk);
            EXPECT_LE(got, room);
            EXPECT_TRUE(
                std::all_of(out.begin() + room, out.end(), [](uint8_t b) { return b == 0xCC; }));
            if (r != api::kOk)
                break;
            for (size_t at = 8; at + 60 <= got;) {
                const uint8_t* e = out.data() + at;
                const uint16_t len = base::LoadLe16(e);
                if (len == 0)
                    break;
                const uint16_t bytes = base::LoadLe16(e + 2);
                std::string name;
                for (uint16_t i = 0; i < bytes; i += utf8 ? 1 : 2)
                    name += char(e[60 + i]);
                if (Get32(e + 4) >= 16)
                    names.push_back({Get32(e + 4), Get32(e + 8), Get64(e + 16), name});
                at += len;
            }
            std::memcpy(cont, out.data(), 6);
            if (Get32(out.data()) == 0xFFFFFFFF)
                break;
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    int calls = 0;
    const std::vector<Name> whole = list(64 * 1024, false, &calls);
    EXPECT_EQ(calls, 0) << "one call";
    std::set<std::string> ours;
    for (const Name& n : whole) {
        if (n.parent == 5)
            ours.insert(n.name);
    }
    EXPECT_EQ(ours, tool);
    for (const Name& n : whole) {
        if (n.name == "frag0") {
            EXPECT_EQ(n.size, 393216u);
        }
        if (n.name == "tiny") {
            EXPECT_EQ(n.size, 300u);
        }
    }
    // Room for a few entries at a time, and UTF-8 names.
    const std::vector<Name> pieces = list(300, true, &calls);
    EXPECT_GT(calls, 5);
    ASSERT_EQ(pieces.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(pieces[i].name, whole[i].name);
        EXPECT_EQ(pieces[i].record, whole[i].record);
    }
    // A first record past the MFT: header, terminator, 10 bytes.
    uint8_t past[8] = {};
    base::StoreLe32(past, 0x7FFFFFF0);
    std::vector<uint8_t> out(128);
    size_t got = 0;
    ASSERT_EQ(m.fs->IoControl(kIoGetNtfsNames, past, 8, out.data(), 128, &got), api::kOk);
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(Get32(out.data()), 0xFFFFFFFFu);
    // Room for no entry at all: too small, with where to go on.
    uint8_t from[8] = {};
    base::StoreLe32(from, 64);
    ASSERT_EQ(m.fs->IoControl(kIoGetNtfsNames, from, 8, out.data(), 70, &got),
              api::kErrBufferTooSmall);
    EXPECT_GE(Get32(out.data()), 64u);
    EXPECT_NE(Get32(out.data()), 0xFFFFFFFFu);

    // Counts: the user files are those ntfsls lists, none a directory.
    uint8_t counts[24] = {};
    ASSERT_EQ(m.fs->IoControl(kIoGetNtfsEntriesCount, nullptr, 0, counts, 24, &got), api::kOk);
    EXPECT_EQ(got, 24u);
    EXPECT_EQ(Get32(counts + 8), tool.size());
    EXPECT_EQ(Get32(counts + 12), tool.size());
    EXPECT_EQ(Get32(counts + 20), 0u);
    EXPECT_GE(Get32(counts + 16), 2u) << "the root and $Extend";
}

// Writes through the codes, then ntfs-3g reads what was written and finds
// the volume sound.
TEST_F(NtfsFileCodes, StreamWriteTimesAndAttributesShowInTheTools) {
    const std::string image = Dir() + "/write.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(Image()) + " " + Quote(image)), 0);
    const uint32_t tiny = InodeOf(image, "tiny");
    const std::string payload = ntfs_read_kit::Pattern(20000, 5, false);
    const uint64_t when = 0x01D9000000000000ull;
    {
        MountedVolume m(m_env, image);
        ASSERT_EQ(m.result, 0u);
        CFSObject* object = Open(m, tiny);
        ASSERT_NE(object, nullptr);
        const std::string name = "added";
        std::vector<uint8_t> in = Header(object, 48 + payload.size());
        base::StoreLe32(in.data() + 24, 0x80);
        base::StoreLe16(in.data() + 28, uint16_t(2 * name.size()));
        base::StoreLe16(in.data() + 30, 48);
        for (size_t i = 0; i < name.size(); ++i)
            base::StoreLe16(in.data() + 36 + 2 * i, uint16_t(name[i]));
        std::memcpy(in.data() + 48, payload.data(), payload.size());
        uint8_t written[8] = {};
        size_t got = 0;
        ASSERT_EQ(m.fs->IoControl(kIoWriteStream, in.data(), in.size(), written, 8, &got),
                  api::kOk);
        EXPECT_EQ(Get64(written), payload.size());
        // A data offset inside the name is refused.
        base::StoreLe16(in.data() + 30, 38);
        EXPECT_EQ(m.fs->IoControl(kIoWriteStream, in.data(), in.size(), written, 8, &got),
                  api::kErrInvalid);
        std::vector<uint8_t> times = Header(object, 48);
        for (int i = 0; i < 4; ++i)
            base::StoreLe64(times.data() + 16 + 8 * i, when + i);
        ASSERT_EQ(m.fs->IoControl(kIoSetTimes, times.data(), 48, nullptr, 0, &got), api::kOk);
        std::vector<uint8_t> attrs = Header(object, 20);
        base::StoreLe32(attrs.data() + 16, 0x21);  // read-only, archive
        ASSERT_EQ(m.fs->IoControl(kIoSetAttributes, attrs.data(), 20, nullptr, 0, &got), api::kOk);
        std::vector<uint8_t> back(32);
        ASSERT_EQ(m.fs->IoControl(kIoGetTimes, times.data(), 16, back.data(), 32, &got), api::kOk);
        EXPECT_EQ(Get64(back.data() + 8), when + 1);
        object->Flush(true);
        ASSERT_EQ(m.fs->Flush(true), api::kOk);
    }
    EXPECT_TRUE(Shell("ntfscat -f -a 0x80 -n added " + Quote(image) + " /tiny") == payload);
    Shell("ntfsfix -n " + Quote(image));
    const std::string info = Shell("ntfsinfo -f -i " + std::to_string(tiny) + " " + Quote(image));
    EXPECT_NE(info.find("READONLY ARCHIVE (0x00000021)"), std::string::npos) << info;
    EXPECT_NE(info.find("File Altered Time:\t Thu Nov 24 12:26:38 2022"), std::string::npos)
        << info;
}

// An object id set twice: the attribute holds the second, the $ObjId index
// knows only the second, and deleting it leaves neither. A short name on
// a system record is refused.
TEST_F(NtfsFileCodes, ObjectIdsFollowTheIndexAndShortNamesSpareSystemFiles) {
    const std::string image = Dir() + "/objid.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(Image()) + " " + Quote(image)), 0);
    const uint32_t tiny = InodeOf(image, "tiny");
    std::vector<uint8_t> first(16), second(16);
    for (int i = 0; i < 16; ++i) {
        first[i] = uint8_t(0x10 + i);
        second[i] = uint8_t(0xA0 + i);
    }
    auto index = [&]() {
        return Shell("ntfsinfo -f -v -F '/$Extend/$ObjId' " + Quote(image) + " 2>/dev/null");
    };
    auto hex = [](const std::vector<uint8_t>& id) {
        // ntfsinfo prints the key as a GUID: its first field little-endian.
        char text[16];
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x-", id[3], id[2], id[1], id[0]);
        return "Key GUID:\t\t " + std::string(text);
    };
    {
        MountedVolume m(m_env, image);
        ASSERT_EQ(m.result, 0u);
        CFSObject* object = Open(m, tiny);
        ASSERT_NE(object, nullptr);
        size_t got = 0;
        for (const auto* id : {&first, &second}) {
            std::vector<uint8_t> in = Header(object, 32);
            std::memcpy(in.data() + 16, id->data(), 16);
            ASSERT_EQ(m.fs->IoControl(kIoSetObjectId, in.data(), in.size(), nullptr, 0, &got),
                      api::kOk);
        }
        // Too short or too long an id is refused.
        std::vector<uint8_t> bad = Header(object, 16 + 8);
        EXPECT_EQ(m.fs->IoControl(kIoSetObjectId, bad.data(), bad.size(), nullptr, 0, &got),
                  api::kErrInvalid);
        bad = Header(object, 16 + 65);
        EXPECT_EQ(m.fs->IoControl(kIoSetObjectId, bad.data(), bad.size(), nullptr, 0, &got),
                  api::kErrInvalid);
        std::vector<uint8_t> in = Header(object, 16);
        std::vector<uint8_t> out(64);
        ASSERT_EQ(m.fs->IoControl(kIoGetObjectId, in.data(), 16, out.data(), 64, &got), api::kOk);
        ASSERT_EQ(got, 16u);
        EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin()));
        object->Flush(true);
        // The root's short name stays as it is.
        CFSObject* root = Open(m, 5);
        ASSERT_NE(root, nullptr);
        std::vector<uint8_t> name = Header(root, 19 + 4);
        base::StoreLe16(name.data() + 16, 4);
        name[18] = kNameUtf8;
        std::memcpy(name.data() + 19, "ROOT", 4);
        EXPECT_EQ(m.fs->IoControl(kIoSetShortName, name.data(), name.size(), nullptr, 0, &got),
                  api::kErrInvalid);
        root->Flush(true);
        ASSERT_EQ(m.fs->Flush(true), api::kOk);
    }
    EXPECT_TRUE(Shell("ntfscat -f -i " + std::to_string(tiny) + " -a 0x40 " + Quote(image)) ==
                std::string(second.begin(), second.end()));
    std::string idx = index();
    EXPECT_NE(idx.find(hex(second)), std::string::npos) << idx;
    EXPECT_EQ(idx.find(hex(first)), std::string::npos) << idx;
    Shell("ntfsfix -n " + Quote(image));
    {
        MountedVolume m(m_env, image);
        ASSERT_EQ(m.result, 0u);
        CFSObject* object = Open(m, tiny);
        ASSERT_NE(object, nullptr);
        std::vector<uint8_t> in = Header(object, 16);
        size_t got = 0;
        ASSERT_EQ(m.fs->IoControl(kIoDeleteObjectId, in.data(), 16, nullptr, 0, &got), api::kOk);
        std::vector<uint8_t> out(64);
        ASSERT_EQ(m.fs->IoControl(kIoGetObjectId, in.data(), 16, out.data(), 64, &got), api::kOk);
        EXPECT_EQ(got, 0u);
        object->Flush(true);
        ASSERT_EQ(m.fs->Flush(true), api::kOk);
    }
    Shell("ntfsfix -n " + Quote(image));
    std::string none;
    EXPECT_NE(RunShellStdout("ntfscat -f -i " + std::to_string(tiny) + " -a 0x40 " + Quote(image) +
                                 " 2>/dev/null",
                             &none),
              0);
}

// A file with a run of zeros turned sparse: the zero clusters go, the data
// reads as before, ntfs-3g sees the sparse flag and a sound volume.
TEST_F(NtfsFileCodes, SparseFileFreesItsZeroClusters) {
    const std::string image = Dir() + "/sparse.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(Image()) + " " + Quote(image)), 0);
    const std::string src = Dir() + "/holes";
    std::string data = ntfs_read_kit::Pattern(3 * 65536, 9, false);
    std::fill(data.begin() + 65536, data.begin() + 2 * 65536, '\0');
    ASSERT_TRUE(plat::testing::WriteFile(src, data));
    Shell("ntfscp -q -f " + Quote(image) + " " + Quote(src) + " /holes");
    const uint32_t holes = InodeOf(image, "holes");
    ASSERT_NE(holes, 0u);
    {
        MountedVolume m(m_env, image);
        ASSERT_EQ(m.result, 0u);
        CFSObject* object = Open(m, holes);
        ASSERT_NE(object, nullptr);
        std::vector<uint8_t> in = Header(object, 32);
        uint8_t out[4] = {};
        size_t got = 0;
        ASSERT_EQ(m.fs->IoControl(kIoSetSparse, in.data(), 32, out, 4, &got), api::kOk);
        EXPECT_EQ(got, 4u);
        EXPECT_EQ(Get32(out), 16u) << "the 64 KiB of zeros";
        ASSERT_EQ(m.fs->IoControl(kIoGetSparse, in.data(), 16, out, 4, &got), api::kOk);
        EXPECT_EQ(Get32(out), 1u);
        object->Flush(true);
        // A directory is not changed file by file here.
        CFSObject* root = Open(m, 5);
        ASSERT_NE(root, nullptr);
        std::vector<uint8_t> rin = Header(root, 32);
        EXPECT_EQ(m.fs->IoControl(kIoSetSparse, rin.data(), 32, out, 4, &got),
                  api::kErrNotSupported);
        root->Flush(true);
        ASSERT_EQ(m.fs->Flush(true), api::kOk);
    }
    EXPECT_TRUE(Shell("ntfscat -f " + Quote(image) + " /holes") == data);
    const std::string info =
        Shell("ntfsinfo -f -v -i " + std::to_string(holes) + " " + Quote(image));
    EXPECT_NE(info.find("SPARSE"), std::string::npos) << info;
    EXPECT_NE(info.find("<HOLE>"), std::string::npos) << info;
    Shell("ntfsfix -n " + Quote(image));
}

// A directory's compression flag is set and cleared; the files made in it
// later take it.
TEST_F(NtfsFileCodes, DirectoryCompressionFlag) {
    const std::string image = Dir() + "/compress.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(Image()) + " " + Quote(image)), 0);
    for (const uint32_t value : {1u, 0u}) {
        MountedVolume m(m_env, image);
        ASSERT_EQ(m.result, 0u);
        CFSObject* root = Open(m, 5);
        ASSERT_NE(root, nullptr);
        std::vector<uint8_t> in = Header(root, 36);
        base::StoreLe32(in.data() + 16, value);
        size_t got = 0;
        ASSERT_EQ(m.fs->IoControl(kIoSetCompression, in.data(), 36, nullptr, 0, &got), api::kOk);
        uint8_t out[4] = {};
        ASSERT_EQ(m.fs->IoControl(kIoGetCompression, in.data(), 16, out, 4, &got), api::kOk);
        EXPECT_EQ(Get32(out), value);
        root->Flush(true);
        ASSERT_EQ(m.fs->Flush(true), api::kOk);
        const std::string info = Shell("ntfsinfo -f -i 5 " + Quote(image));
        EXPECT_EQ(info.find("COMPRESSED") != std::string::npos, value == 1) << info;
        Shell("ntfsfix -n " + Quote(image));
    }
}

// The attribute flags of a file's unnamed $DATA as ntfsinfo prints them.
uint32_t DataFlags(const std::string& image, const std::string& path) {
    std::string out;
    RunShellStdout("ntfsinfo -F " + Quote(path) + " " + Quote(image), &out);
    const size_t data = out.find("Dumping attribute $DATA");
    const size_t at = data == std::string::npos ? data : out.find("Attribute flags:", data);
    return at == std::string::npos ? ~0u
                                   : uint32_t(std::strtoul(out.c_str() + at + 17, nullptr, 16));
}

struct CompressCase {
    const char* what;
    uint32_t cluster;
    const char* path;
    api::Result compressed;  // what code 57 with 1 answers
};

void PrintTo(const CompressCase& c, std::ostream* os) {
    *os << c.what;
}

class NtfsCompressCode : public ::testing::TestWithParam<CompressCase> {
protected:
    // Per cluster size one volume, made once: a resident file, two files
    // grown in turn (fragmented), one with 64 KiB of zeros made sparse.
    static const std::string& Volume(uint32_t cluster) {
        static plat::testing::TempDir dir;
        static std::map<uint32_t, std::string> made;
        auto it = made.find(cluster);
        if (it != made.end())
            return it->second;
        const std::string img = dir / ("c" + std::to_string(cluster) + ".img");
        const std::string q = Quote(img);
        std::string data = ntfs_read_kit::Pattern(3 * 65536, 9, true);
        std::fill(data.begin() + 65536, data.begin() + 2 * 65536, '\0');
        EXPECT_TRUE(plat::testing::WriteFile(dir / "holes", data));
        EXPECT_TRUE(plat::testing::WriteFile(dir / "small", ntfs_read_kit::Pattern(300, 4, true)));
        EXPECT_TRUE(
            plat::testing::WriteFile(dir / "whole", ntfs_read_kit::Pattern(6 * 65536, 5, true)));
        std::string cmd = "truncate -s 48M " + q + " && mkntfs -q -F -Q -c " +
                          std::to_string(cluster) + " " + q + " >/dev/null 2>&1 && ntfscp -q " + q +
                          " " + Quote(dir / "small") + " /resident && ntfscp -q " + q + " " +
                          Quote(dir / "holes") + " /sparse";
        for (const char* f : {"/frag", "/other"})
            cmd += " && ntfscp -q " + q + " " + Quote(dir / "small") + " " + f;
        for (int at = 0; at < 6; ++at)
            for (const char* f : {"/frag", "/other"})
                cmd += " && ntfsfallocate -f -o " + std::to_string(at * 65536) + " -l 65536 " + q +
                       " " + f + " >/dev/null 2>&1";
        cmd += " && ntfscp -q -f " + q + " " + Quote(dir / "whole") + " /frag";
        EXPECT_EQ(0, RunShell(cmd)) << cmd;
        testing_services::EngineServices env;
        MountedVolume m(env, img);
        EXPECT_EQ(m.result, 0u);
        CFSObject* object = nullptr;
        const uint32_t sparse = InodeOf(img, "sparse");
        EXPECT_EQ(m.fs->OpenByID(sparse, &object, false), api::kOk);
        if (object != nullptr) {
            std::vector<uint8_t> in(32, 0);
            std::memcpy(in.data(), &object, sizeof(object));
            uint8_t out[4] = {};
            size_t got = 0;
            EXPECT_EQ(m.fs->IoControl(kIoSetSparse, in.data(), 32, out, 4, &got), api::kOk);
            object->Flush(true);
        }
        EXPECT_EQ(m.fs->Flush(true), api::kOk);
        return made[cluster] = img;
    }
};

// Code 57 both ways: ntfsinfo shows the $DATA compressed, then plain, the
// bytes read back by ntfscat the same each time and ntfsfix content. On
// clusters over 4 KiB NTFS has no compression: refused, nothing changed.
TEST_P(NtfsCompressCode, FileCompressedAndBackAsTheToolsReadIt) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsinfo", "ntfsfallocate", "ntfsfix");
    const CompressCase& c = GetParam();
    plat::testing::TempDir dir;
    const std::string image = dir / "v.img";
    ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(Volume(c.cluster)) + " " + Quote(image)));
    const std::string sum = Shell("ntfscat " + Quote(image) + " " + Quote(c.path) + " | sha256sum");
    const uint32_t before = DataFlags(image, c.path);
    ASSERT_EQ(before & 0x00FF, 0u) << "the file is compressed already";
    const uint32_t number = InodeOf(image, std::string(c.path).substr(1));
    ASSERT_NE(number, 0u);
    testing_services::EngineServices env;
    for (const uint32_t value : {1u, 0u}) {
        SCOPED_TRACE(value == 1 ? "compress" : "uncompress");
        {
            MountedVolume m(env, image);
            ASSERT_EQ(m.result, 0u);
            CFSObject* object = nullptr;
            ASSERT_EQ(m.fs->OpenByID(number, &object, false), api::kOk);
            std::vector<uint8_t> in(36, 0);
            std::memcpy(in.data(), &object, sizeof(object));
            base::StoreLe32(in.data() + 16, value);
            size_t got = 0;
            const api::Result r =
                m.fs->IoControl(kIoSetCompression, in.data(), 36, nullptr, 0, &got);
            EXPECT_EQ(r, value == 1 ? c.compressed : api::kOk);
            uint8_t out[4] = {};
            ASSERT_EQ(m.fs->IoControl(kIoGetCompression, in.data(), 16, out, 4, &got), api::kOk);
            EXPECT_EQ(Get32(out), value == 1 && c.compressed == api::kOk ? 1u : 0u);
            object->Flush(true);
            ASSERT_EQ(m.fs->Flush(true), api::kOk);
        }
        const uint32_t flags = DataFlags(image, c.path);
        const bool compressed = value == 1 && c.compressed == api::kOk;
        EXPECT_EQ(flags & 0x0001, compressed ? 1u : 0u) << std::hex << flags;
        // The sparse flag stays what it was.
        EXPECT_EQ(flags & 0x8000, before & 0x8000) << std::hex << flags;
        EXPECT_EQ(sum, Shell("ntfscat " + Quote(image) + " " + Quote(c.path) + " | sha256sum"));
        std::string out;
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
    }
}

const CompressCase kCompressCases[] = {
    {"resident_4k", 4096, "/resident", api::kOk},
    {"fragmented_4k", 4096, "/frag", api::kOk},
    {"sparse_4k", 4096, "/sparse", api::kOk},
    {"resident_64k", 65536, "/resident", api::kErrWrite},
    {"fragmented_64k", 65536, "/frag", api::kErrWrite},
    {"sparse_64k", 65536, "/sparse", api::kErrWrite},
};

INSTANTIATE_TEST_SUITE_P(Ntfs, NtfsCompressCode, ::testing::ValuesIn(kCompressCases),
                         [](const ::testing::TestParamInfo<CompressCase>& i) {
                             return std::string(i.param.what);
                         });

// Control code 32 over the tails and free records after a file is deleted:
// ntfsundelete finds the deleted file's content before and nothing after,
// the other files read as before and ntfsfix finds the volume sound.
TEST_F(NtfsFileCodes, WipeLeavesNothingOfADeletedFile) {
    ORV_REQUIRE_TOOL("ntfsundelete");
    const std::string image = Dir() + "/wipe.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(Image()) + " " + Quote(image)), 0);
    const std::string kept = Shell("ntfscat " + Quote(image) + " /frag1 | sha256sum");
    {
        MountedVolume m(m_env, image);
        ASSERT_EQ(m.result, 0u);
        ASSERT_EQ(m.fs->GetRoot()->Unlink(kNameUtf8, "tiny", 4, nullptr), api::kOk);
        ASSERT_EQ(m.fs->Flush(true), api::kOk);
    }
    // ntfsundelete exits 1 when it finds nothing to recover.
    const std::string undelete = "ntfsundelete -f -s " + Quote(image) + " 2>/dev/null || true";
    const std::string none = "potentially recoverable content: 0\n";
    ASSERT_EQ(Shell(undelete).find(none), std::string::npos) << "a deleted record to wipe";
    {
        MountedVolume m(m_env, image);
        ASSERT_EQ(m.result, 0u);
        void (*fill)(unsigned char*, unsigned long) = [](unsigned char* p, unsigned long n) {
            std::memset(p, 0xA5, n);
        };
        std::vector<uint8_t> in(24, 0);
        in[8] = 1;  // tails and free records
        std::memcpy(in.data() + 16, &fill, sizeof fill);
        VOZD_FS_WIPE_STAT stat{};
        size_t got = 0;
        ASSERT_EQ(m.fs->IoControl(kIoFsWipe, in.data(), in.size(), &stat, sizeof stat, &got),
                  api::kOk);
        ASSERT_EQ(m.fs->Flush(true), api::kOk);
    }
    const std::string after = Shell(undelete);
    EXPECT_NE(after.find(none), std::string::npos) << after;
    EXPECT_EQ(Shell("ntfscat " + Quote(image) + " /frag1 | sha256sum"), kept);
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
}

}  // namespace
