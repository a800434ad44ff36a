/*
 * Checks which format a file is opened as, and with what limits, geometry and access. The
 * FormatTable tests call the lookup functions directly with plain values and need no files. The
 * Probing tests go through OpenImageDisk, CreateImageDisk and CreateObject, with files in a
 * temporary directory, and compare result codes, the reported ImageInfo, the log and, where the
 * file must stay as it was, its digest. One of them swaps in a file service that refuses writing
 * and records the flags of its opens, so that the order of access attempts can be seen.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/file_io_stub.h"
#include "enginetest/engine_services.h"
#include "image_test_kit.h"
#include "imagemgm/base/im.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/vmdk/vmdk_geometry.h"
#include "testing/tools.h"

namespace {

using imtest::Sha;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using testing_services::EngineServices;

// The first eight rows stand in table order, so the expected index simply counts up. The last
// three have no entry: 1 and 64 are unlisted codes, and 6 is 2 and 4 together, which must match
// neither. For these the lookups give zero limits, a null name and index 0.
TEST(FormatTable, LimitsNamesAndOrder) {
    struct Row {
        uint32_t code;
        uint64_t minimum, maximum;
        const char* name;
    } rows[] = {
        {2, 0xA000, 0x10000000, "raw image"},
        {4, 0x1000, 0x400000000, "VMDK image"},
        {8, 0x1800, 0xFA000000, "VHD image"},
        {16, 0xA000, 0x10000000, "HDD image"},
        {32, 0x2000, 0xFFFFFFFF, "VDI image"},
        {128, 0x4000, 0x100000000000, "Veridan VVHD"},
        {256, 0x4000, 0x100000000, "Veridan ZOVE"},
        {512, 0x1800, 0x2000000000, "Microsoft VHDX"},
        {1, 0, 0, nullptr},
        {64, 0, 0, nullptr},
        {6, 0, 0, nullptr},
    };
    // Real entries start at 1, because index 0 means "not found" and s_FormatTable[0] holds code
    // 0. A format put into the table shifts the indexes after it, so its row belongs at the same
    // place here.
    uint32_t index = 1;
    for (const Row& r : rows) {
        // No row expects a 7, so an output that the function leaves alone fails the comparison,
        // even where zeros are expected.
        uint64_t lo = 7;
        uint64_t hi = 7;
        imagemgm::GetImageLimits(r.code, &lo, &hi);
        EXPECT_EQ(lo, r.minimum) << r.code;
        EXPECT_EQ(hi, r.maximum) << r.code;
        if (r.name == nullptr) {
            EXPECT_EQ(imagemgm::GetShortName(r.code), nullptr) << r.code;
            EXPECT_EQ(imagemgm::FormatIndex(r.code), 0u) << r.code;
            continue;
        }
        EXPECT_STREQ(imagemgm::GetShortName(r.code), r.name);
        // Probing walks the table in this order.
        EXPECT_EQ(imagemgm::FormatIndex(r.code), index) << r.code;
        EXPECT_EQ(imagemgm::s_FormatTable[index].code, r.code);
        ++index;
    }
    EXPECT_EQ(imagemgm::s_FormatTable[0].code, 0u);
    imagemgm::GetImageLimits(2, nullptr, nullptr);  // null outputs are allowed

    // VMDK's limits depend on its disk kind; without one there are none.
    struct Kind {
        uint32_t kind;
        uint64_t minimum, maximum;
    } kinds[] = {{0, 0, 0},
                 {1, 4096, 0xFF000000},
                 {2, 0, 0},
                 {3, 4096, 0xFF000000},
                 {4, 4096, 0xFF000000},
                 {5, 4096, 0x400000000},
                 {6, 4096, 0x400000000},
                 {7, 0, 0}};
    for (const Kind& k : kinds) {
        imagemgm::ImageCreationInfo info = {};
        info.format.kind = k.kind;
        uint64_t lo = 7;
        uint64_t hi = 7;
        // The kind picks the range: 1, 3 and 4 end at 0xFF000000, 5 and 6 at 0x400000000, and 0, 2
        // and 7 give zeros. GetImageLimits is told no kind and reports the larger range for code
        // 4.
        imagemgm::GetImageLimitsEx(4, &info, &lo, &hi);
        EXPECT_EQ(lo, k.minimum) << k.kind;
        EXPECT_EQ(hi, k.maximum) << k.kind;
    }
    uint64_t lo = 7;
    uint64_t hi = 7;
    imagemgm::GetImageLimitsEx(4, nullptr, &lo, &hi);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 0u);
    imagemgm::GetImageLimitsEx(32, nullptr, &lo, &hi);
    EXPECT_EQ(hi, 0xFFFFFFFFu) << "other formats as GetImageLimits";
}

// What counts is the text after the last dot of the last path part, compared whole and without
// regard to case. So d.tar.vdi gives 32, d.vhdxx and d.vh give nothing, and the dot in
// dir.vhd/disk is ignored with either kind of slash. 0 means that the name prefers no format,
// which is also the answer for an empty or null path.
TEST(FormatTable, ExtensionsChooseTheFirstTry) {
    struct Case {
        const char* path;
        uint32_t code;
    } cases[] = {
        {"disk.vmdk", 4},    {"/a/b/disk.VHD", 8}, {"C:\\x\\d.Hdd", 16}, {"d.vdi", 32},
        {"d.vvhd", 128},     {"d.zove", 256},      {"d.vhdx", 512},      {"d.img", 0},
        {"d.raw", 0},        {"d.vhdxx", 0},       {"d.vh", 0},          {"disk", 0},
        {"dir.vhd/disk", 0}, {"dir.vhd\\disk", 0}, {"d.tar.vdi", 32},    {"", 0},
        {".vhd", 8},         {nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(imagemgm::GetPreferredFormatByFilename(c.path), c.code)
            << (c.path != nullptr ? c.path : "(null)");
    }
}

TEST(FormatTable, Geometry) {
    uint64_t c = 9;
    uint32_t h = 9;
    uint32_t s = 9;
    imagemgm::ImageCreationInfo info = {};
    // 40960 sectors over 16 heads of 63 sectors make 40960 / 1008 = 40 whole cylinders; the 640
    // sectors left over are outside the geometry.
    info.size = 40960;
    imagemgm::GetImageGeometry(2, &info, nullptr, &c, &h, &s);
    EXPECT_EQ(c, 40u);
    EXPECT_EQ(h, 16u);
    EXPECT_EQ(s, 63u);
    // Unknown codes give zeros.
    for (uint32_t code : {1u, 64u}) {
        c = h = s = 9;
        imagemgm::GetImageGeometry(code, &info, nullptr, &c, &h, &s);
        EXPECT_EQ(c + h + s, 0u) << code;
    }
    imagemgm::GetImageGeometry(2, nullptr, nullptr, nullptr, nullptr, nullptr);
    c = h = s = 9;
    // Size 0 gives zero heads and sectors too, not 16 and 63 with no cylinders. One sum checks all
    // three outputs.
    imagemgm::GetImageGeometry(2, nullptr, nullptr, &c, &h, &s);
    EXPECT_EQ(c + h + s, 0u) << "no info, no disk: size 0";
}

// VMDK's rule: IDE (adapter 1, or no format record) or the SCSI adapters.
TEST(FormatTable, VmdkGeometry) {
    // IDE divides by 16 * 63 = 1008 and stops at 16383 cylinders: 16515072 / 1008 is 16384 and is
    // cut to 16383. SCSI changes shape as the cylinders grow. 2099199 / 2048 gives 1024 and keeps
    // 64 heads, while 2099200 / 2048 gives 1025 and moves to 128. 4194303 / 4096 gives 1023 and
    // stays, while 4194304 / 4096 gives 1024 and moves to 255 heads of 63 sectors, where 4194304 /
    // 16065 is 261.
    struct Case {
        uint32_t adapter;  // 0: no format record
        uint64_t size;
        uint64_t cylinders;
        uint32_t heads;
        uint32_t sectors;
    } cases[] = {
        {0, 40960, 40, 16, 63},       {1, 16515071, 16383, 16, 63},
        {1, 16515072, 16383, 16, 63}, {1, 0x100000000 + 2016, 2, 16, 63},  // the low 32 bits only
        {3, 2099199, 1024, 64, 32},   {3, 2099200, 512, 128, 32},
        {2, 4194303, 1023, 128, 32},  {4, 4194304, 261, 255, 63},
    };
    for (const Case& c : cases) {
        imagemgm::ImageCreationInfo info = {};
        info.size = c.size;
        // The adapter is taken from the first four bytes of rest; memcpy puts it there without
        // relying on the type or alignment of that field.
        std::memcpy(info.format.rest, &c.adapter, sizeof c.adapter);
        uint64_t cyl = 9;
        uint32_t heads = 9;
        uint32_t sectors = 9;
        // Without a record the VMDK function is called directly. It returns the cylinders as well
        // as storing them, and both are checked.
        if (c.adapter == 0) {
            EXPECT_EQ(imagemgm::GetVMDKGeometry(c.size, nullptr, cyl, heads, sectors), c.cylinders);
        } else {
            imagemgm::GetImageGeometry(imagemgm::kFormatVmdk, &info, nullptr, &cyl, &heads,
                                       &sectors);
        }
        EXPECT_EQ(cyl, c.cylinders) << c.adapter << " " << c.size;
        EXPECT_EQ(heads, c.heads) << c.adapter << " " << c.size;
        EXPECT_EQ(sectors, c.sectors) << c.adapter << " " << c.size;
    }
}

class Probing : public ::testing::Test {
protected:
    imagemgm::ImageParam Param() { return imtest::ParamOf(m_env); }
    // Puts a junk non-null pointer into *out first, so that a later check for null proves the
    // failing open cleared it. The mask names the formats that may be probed; the flags carry the
    // access mode and the request for a flat disk.
    api::Result Open(const std::string& path, uint32_t mask, uint32_t flags,
                     imagemgm::ImageDisk** out) {
        imagemgm::ImageParam param = Param();
        *out = reinterpret_cast<imagemgm::ImageDisk*>(1);
        return imagemgm::OpenImageDisk(&param, mask, path.c_str(), flags, nullptr, 0, out);
    }

    TempDir m_dir;
    EngineServices m_env;
};

// Formats whose readers are not built yet are not taken by any row: under
// any name they open as nothing, with "not this format", and the file is
// not changed. Flat takes none of them (they are below its minimum), and a
// mask of flat alone finds nothing, since flat is never probed.
TEST_F(Probing, ImagesOfFormatsNotBuiltOpenAsNothing) {
    ORV_REQUIRE_TOOL("qemu-img", "sha256sum");
    struct Case {
        const char* format;
        const char* name;
    } cases[] = {
        {"qcow2", "q.qcow2"},
        {"qcow2", "q.bin"},
    };
    for (const Case& c : cases) {
        const std::string path = m_dir / c.name;
        std::string out;
        // rm -f succeeds even when there is nothing to remove, so the && still reaches qemu-img.
        // 64M is the virtual size: a new qcow2 file holds little but metadata, far less than the
        // flat minimum of 0xA000 sectors, or 20 MiB.
        ASSERT_EQ(RunShell("rm -f " + Quote(path) + " && qemu-img create -q -f " + c.format + " " +
                               Quote(path) + " 64M",
                           &out),
                  0)
            << out;
        // None of the three opens below asks for read-only access, so the digest is what shows
        // that probing wrote nothing.
        const std::string before = Sha(path);
        imagemgm::ImageDisk* disk = nullptr;
        EXPECT_EQ(Open(path, imagemgm::kAllFormats, 0, &disk), api::kErrNotImplemented)
            << c.format << " " << c.name;
        EXPECT_EQ(disk, nullptr);
        EXPECT_EQ(Open(path, imagemgm::kFormatFlat, 0, &disk), api::kErrNotImplemented)
            << c.format << " " << c.name;
        EXPECT_EQ(Open(path, imagemgm::kAllFormats, imagemgm::kOpenFlat, &disk),
                  api::kErrNotImplemented)
            << c.format << " " << c.name << ": too small for a raw disk";
        EXPECT_EQ(disk, nullptr);
        EXPECT_EQ(Sha(path), before) << c.format << " " << c.name;
    }
    EXPECT_TRUE(m_env.Logged("Unknown virtual disk!"));
}

// A file's signature beats its name: the name ".hdd" makes a headerless file
// a plain HDD image, but never one another format signs.
TEST_F(Probing, SignatureBeatsTheName) {
    ORV_REQUIRE_TOOL("qemu-img", "sha256sum");
    struct Case {
        const char* format;
        const char* name;
        uint32_t code;
    } cases[] = {
        {"vdi", "v.hdd", imagemgm::kFormatVdi},       {"vdi", "v.zove", imagemgm::kFormatVdi},
        {"parallels", "p.vdi", imagemgm::kFormatHdd}, {"parallels", "p.hdd", imagemgm::kFormatHdd},
        {"raw", "r.hdd", imagemgm::kFormatHdd},
    };
    // The first three rows pair a signature with another format's extension, p.hdd has both in
    // agreement, and r.hdd has no signature, so there the name decides.
    for (const Case& c : cases) {
        const std::string path = m_dir / c.name;
        std::string out;
        ASSERT_EQ(
            RunShell("qemu-img create -q -f " + std::string(c.format) + " " + Quote(path) + " 64M",
                     &out),
            0)
            << out;
        const std::string before = Sha(path);
        imagemgm::ImageDisk* disk = nullptr;
        ASSERT_EQ(Open(path, imagemgm::kAllFormats, imagemgm::kOpenReadOnly, &disk), api::kOk)
            << c.name;
        imagemgm::ImageInfo info;
        disk->GetInfo(&info);
        EXPECT_EQ(info.vendor, c.code) << c.name;
        // The size counts sectors of the virtual disk, 64 MiB / 512 = 131072, whatever the length
        // of the image file.
        EXPECT_EQ(info.size, 131072u) << c.name;
        EXPECT_EQ(disk->Close(), api::kOk);
        EXPECT_EQ(Sha(path), before) << c.name;
    }
}

TEST_F(Probing, RawFilesOpenOnlyAsAskedFor) {
    ORV_REQUIRE_TOOL("qemu-img");
    const std::string path = m_dir / "r.vhd";  // the name does not make it a VHD
    std::string out;
    // 20 MiB is 40960 sectors, exactly the flat minimum of 0xA000, so size is not the reason for
    // the two refusals that follow.
    ASSERT_EQ(RunShell("qemu-img create -q -f raw " + Quote(path) + " 20M", &out), 0) << out;
    imagemgm::ImageDisk* disk = nullptr;
    EXPECT_EQ(Open(path, imagemgm::kAllFormats, 0, &disk), api::kErrNotImplemented);
    EXPECT_EQ(Open(path, imagemgm::kFormatFlat, 0, &disk), api::kErrNotImplemented);
    // The kOpenFlat flag is what opens a raw file: it works with an empty mask, where kFormatFlat
    // in the mask alone did not.
    ASSERT_EQ(Open(path, 0, imagemgm::kOpenFlat | imagemgm::kOpenReadOnly, &disk), api::kOk);
    imagemgm::ImageInfo info;
    disk->GetInfo(&info);
    EXPECT_EQ(info.vendor, imagemgm::kFormatFlat);
    EXPECT_EQ(info.size, 40960u);
    EXPECT_EQ(info.cylinders, 40u);
    EXPECT_EQ(info.heads, 16u);
    EXPECT_EQ(info.sectorsPerTrack, 63u);
    EXPECT_TRUE(disk->IsReadOnly());
    EXPECT_EQ(disk->Close(), api::kOk);
    // 0x1 with 0x8 opens for writing; 0x1 with 0x2 stays read-only.
    ASSERT_EQ(
        Open(path, 0, imagemgm::kOpenFlat | imagemgm::kOpenReadOnly | imagemgm::kOpenForceWrite,
             &disk),
        api::kOk);
    EXPECT_FALSE(disk->IsReadOnly());
    EXPECT_EQ(disk->Close(), api::kOk);
    ASSERT_EQ(Open(path, 0,
                   imagemgm::kOpenFlat | imagemgm::kOpenReadOnly | imagemgm::kOpenFallbackReadOnly,
                   &disk),
              api::kOk);
    EXPECT_TRUE(disk->IsReadOnly());
    EXPECT_EQ(disk->Close(), api::kOk);
    // One byte short of the flat minimum.
    ASSERT_EQ(RunShell("truncate -s -1 " + Quote(path)), 0);
    // 20971519 bytes hold 40959 whole sectors. Asking for a flat disk skips the probing but not
    // the size check.
    EXPECT_EQ(Open(path, 0, imagemgm::kOpenFlat, &disk), api::kErrNotImplemented);
    EXPECT_EQ(disk, nullptr);
}

// A file service that refuses write access, as a read-only share would.
class ReadOnlyFiles final : public core::FileIoStub {
public:
    // Notes the flags before judging them, so refused opens are listed too. A request with the
    // write bit is refused and the rest goes to real files, which lets a read-only retry succeed.
    api::Result OpenCreate(const char* path, const char* parameters, uint32_t flags,
                           api::IFile** out) override {
        tries.push_back(flags);
        if ((flags & api::kFileWrite) != 0) {
            return api::kErrAccessDenied;
        }
        return m_files.OpenCreate(path, parameters, flags, out);
    }
    api::Result Exists(const char* path, int* exists) override {
        return m_files.Exists(path, exists);
    }
    api::Result Delete(const char*) override { return api::kErrAccessDenied; }

    std::vector<uint32_t> tries;

private:
    testing_fileio::PosixFileIo m_files;
};

TEST_F(Probing, FallbackToReadOnlyIsOneRetry) {
    ORV_REQUIRE_TOOL("qemu-img");
    const std::string path = m_dir / "r.img";
    std::string out;
    ASSERT_EQ(RunShell("qemu-img create -q -f raw " + Quote(path) + " 20M", &out), 0) << out;
    ReadOnlyFiles files;
    imagemgm::ImageParam param = Param();
    // The log stays that of m_env, so Logged still sees the messages of this disk. The disk is
    // closed before files, a local of this test, goes out of scope.
    param.fileIo = &files;
    imagemgm::ImageDisk* disk = nullptr;
    EXPECT_EQ(
        imagemgm::OpenImageDisk(&param, 0, path.c_str(), imagemgm::kOpenFlat, nullptr, 0, &disk),
        api::kErrAccessDenied);
    EXPECT_EQ(files.tries.size(), 1u) << "no retry without 0x2";
    files.tries.clear();
    ASSERT_EQ(imagemgm::OpenImageDisk(&param, 0, path.c_str(),
                                      imagemgm::kOpenFlat | imagemgm::kOpenFallbackReadOnly,
                                      nullptr, 0, &disk),
              api::kOk);
    ASSERT_EQ(files.tries.size(), 2u);
    EXPECT_NE(files.tries[0] & api::kFileWrite, 0u);
    // Masking with both bits checks two things at once: the retry dropped the write bit and asked
    // for read sharing.
    EXPECT_EQ(files.tries[1] & (api::kFileWrite | api::kFileShareRead), api::kFileShareRead);
    EXPECT_TRUE(disk->IsReadOnly());
    EXPECT_TRUE(m_env.Logged("reopen as read-only ..."));
    EXPECT_EQ(disk->Close(), api::kOk);
}

TEST_F(Probing, EntryPointArguments) {
    imagemgm::ImageParam param = Param();
    imagemgm::ImageDisk* disk = nullptr;
    EXPECT_EQ(imagemgm::OpenImageDisk(nullptr, 0, "x", 0, nullptr, 0, &disk), api::kErrInvalid);
    EXPECT_EQ(imagemgm::OpenImageDisk(&param, 0, nullptr, 0, nullptr, 0, &disk), api::kErrInvalid);
    EXPECT_EQ(imagemgm::OpenImageDisk(&param, 0, "x", 0, nullptr, 0, nullptr), api::kErrInvalid);
    // A missing file is reported as missing and not as an unknown format, although all formats may
    // be probed.
    EXPECT_EQ(Open(m_dir / "none.vhd", imagemgm::kAllFormats, 0, &disk), api::kErrNotFound);
    EXPECT_EQ(disk, nullptr);

    imagemgm::ImageCreationInfo info = {};
    info.size = 40960;
    const std::string path = m_dir / "c.bin";
    EXPECT_EQ(
        imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, 1, 0, &info, nullptr, &disk),
        api::kErrNotImplemented);
    EXPECT_TRUE(m_env.Logged("Unsupported or unknown disk format!"));
    EXPECT_EQ(imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatFlat, 0,
                                        nullptr, nullptr, &disk),
              api::kErrInvalid)
        << "neither size nor parent";
    // Bad arguments and both creations must fail before a file is touched, and the missing file is
    // tried once, not once per format.
    EXPECT_EQ(m_env.files.opens.size(), 1u) << "only the open of none.vhd reached the files";
    EXPECT_EQ(imagemgm::CreateObject(1, &param), nullptr);
    imagemgm::ImDisk* object = imagemgm::CreateObject(imagemgm::kFormatFlat, &param);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetVendor(), imagemgm::kFormatFlat);
    EXPECT_EQ(object->Close(), api::kOk) << "an unopened object closes";
}

}  // namespace
