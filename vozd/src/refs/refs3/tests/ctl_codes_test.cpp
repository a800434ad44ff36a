// The control codes and volume information of a ReFS 3.x volume the
// formatter made: each code's answers, refusals and short buffers; the
// serial number and label written through the volume and read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/message_sink.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs3/refs3_format.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/checker_kit.h"
#include "vozd/src/refs/refs_boot.h"

namespace {

using namespace VOZD;
using plat::testing::SparseSha256Of;
using plat::testing::TempDir;

// Sends control codes to a 512 MiB volume and reads and sets its information. The Refs3Ctl fixture
// formats a fresh image for each test and leaves it unmounted. Tests call Mount, which first
// unmounts whatever is mounted, so a second Mount reads back what the image holds and not what the
// engine remembers. m_fs and m_ctx are shared between fixture and tests and replaced at each
// Mount. The last test runs an engine of its own on a device that stops after a set number of
// writes, then mounts the result through the fixture.
constexpr uint64_t kMiB = uint64_t{1} << 20;
// All eight bytes differ, so a wrong byte order or a cut-off value would show.
constexpr uint64_t kSerial = 0x0123456789ABCDEFull;

// Copies the bytes, so the pointer need not be aligned. The value is taken in the host's byte
// order, and the byte tables below are written for little-endian.
uint64_t U64(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
}
uint32_t U32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

// A volume the formatter made (512 MiB, 4 KiB clusters, label "Daten"),
// started as the engine starts it, with its volume information loaded.
class Refs3Ctl : public ::testing::Test {
protected:
    void SetUp() override {
        m_image = m_dir / "ctl.img";
        testing_dev::FileDevice::Options o;
        o.size = 512 * kMiB;
        testing_dev::FileDevice device(m_image, o);
        OptFormat options{};
        options.serial = kSerial;
        options.serialLength = 8;
        const std::u16string label = u"Daten";
        testing_vol::FixedTime clock;
        // The format without its first mount: these codes need no root.
        CReFsFormat3* format = CReFsFormat3::Make(m_svc.mm, m_svc.strings, &clock, m_svc.log);
        ASSERT_NE(format, nullptr);
        ASSERT_EQ(format->Create(&device, 512, 4096, &options, nullptr), api::kOk) << m_svc.Lines();
        // The label's length is given in UTF-16 units, 5 for "Daten".
        ASSERT_EQ(format->DoFormat(reinterpret_cast<const uint16_t*>(label.data()),
                                   uint32_t(label.size()), nullptr),
                  api::kOk)
            << m_svc.Lines();
        format->Destroy();
    }
    // Runs after a failed assertion too, so the volume is shut down before the device and the
    // directory go.
    void TearDown() override { Unmount(); }

    // Its assertions leave only Mount, not the calling test. A caller that needs a working volume
    // after a possible failure has to ask HasFatalFailure.
    void Mount(bool readOnly) {
        Unmount();
        testing_dev::FileDevice::Options o;
        o.create = false;
        // The flag goes to the device as well as to the mount below.
        o.readOnly = readOnly;
        m_device = std::make_unique<testing_dev::FileDevice>(m_image, o);
        m_fs = CFileSystemRefs::Create(m_svc.mm, m_svc.strings, nullptr, m_svc.log);
        ASSERT_NE(m_fs, nullptr);
        m_fs->AttachDevice(m_device.get());
        // Has to be set before the boot sector is read and the volume started, so that the start
        // already knows it must not write.
        m_fs->SetReadOnlyMount(readOnly);
        ASSERT_EQ(m_fs->InitFromBoot(false, nullptr), api::kOk) << m_svc.Lines();
        m_ctx = m_fs->GetVolumeContext();
        ASSERT_EQ(m_fs->Start(m_ctx, nullptr, 0, 0, nullptr), api::kOk) << m_svc.Lines();
        // The schemas come before the volume information table, and the commit ends the
        // transaction both ran under.
        m_fs->GetSchemaTable()->InitializeRefsSchemas(m_ctx);
        uint32_t flags = 0;
        ASSERT_EQ(m_fs->InitializeVolumeInfoTable(m_ctx, &flags), api::kOk) << m_svc.Lines();
        ASSERT_EQ(m_ctx->Commit(), api::kOk);
        // This ends the current use of the context, not its life: Unmount passes the same pointer
        // to Shutdown.
        m_ctx->Release();
    }
    // Does nothing harmful when no volume is mounted, so Mount, TearDown and the tests may call it
    // at any time.
    void Unmount() {
        if (m_fs != nullptr) {
            // A Mount that failed before or in Start leaves a volume that is not started; it is
            // destroyed without a shutdown.
            if (m_fs->IsStarted()) {
                EXPECT_EQ(m_fs->Shutdown(m_ctx, m_fs->WritesForbidden() ? 2 : 3, nullptr, 0),
                          api::kOk);
            }
            m_fs->Destroy();
            m_fs = nullptr;
        }
        // The volume holds a plain pointer to the device, so the device goes last.
        m_device.reset();
    }
    api::Result Io(uint64_t code, const void* in, size_t inLength, void* out, size_t outLength,
                   size_t* returned) {
        return m_fs->IoControl(code, in, inLength, out, outLength, returned);
    }

    // Members are destroyed in reverse order, so the directory with the image is removed after the
    // device and the services are gone.
    TempDir m_dir;
    std::string m_image;
    testing_services::EngineServices m_svc;
    std::unique_ptr<testing_dev::FileDevice> m_device;
    // Owned by the fixture and ended with Destroy in Unmount; null while nothing is mounted.
    CFileSystemRefs* m_fs = nullptr;
    // Belongs to m_fs and is valid only while that is set; Unmount does not reset it.
    CmsTrCtx* m_ctx = nullptr;
};

TEST_F(Refs3Ctl, GeometryCodes) {
    Mount(true);
    const uint64_t clusters = m_fs->GetClusterCount();
    // 512 MiB in clusters of 4096 bytes, 0x20000 in hex, which is the number the byte tables below
    // are built around.
    ASSERT_EQ(clusters, 131072u);
    uint8_t out[16] = {};
    size_t returned = 0;
    EXPECT_EQ(Io(kIoGetFsType, nullptr, 0, out, 8, &returned), api::kOk);
    EXPECT_EQ(U64(out), 0x1000u);
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(Io(kIoGetFsVersion, nullptr, 0, out, 4, &returned), api::kOk);
    // The version comes as bytes, major first: 3.1.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{3, 1, 0, 0}));
    EXPECT_EQ(Io(kIoGetBytesPerVolume, nullptr, 0, out, 8, &returned), api::kOk);
    EXPECT_EQ(U64(out), 512 * kMiB);

    // Inputs are little-endian bytes: {0, 0, 2, 0} is cluster 131072, {0, 0, 0, 0x20} is 512 MiB,
    // and {0, 0x30} is offset 12288, which is cluster 3. The end of the volume itself converts in
    // both directions; one more is refused.
    const struct {
        const char* what;
        uint64_t code;
        std::vector<uint8_t> in;
        size_t outLength;
        api::Result result;
        size_t returned;
        uint64_t answer;
    } cases[] = {
        {"cluster to offset, no input", kIoGetVolumeLcn2Lbo, {}, 8, api::kOk, 8, 0},
        {"cluster to offset, a 32-bit cluster",
         kIoGetVolumeLcn2Lbo,
         {5, 0, 0, 0},
         8,
         api::kOk,
         8,
         5 * 4096},
        {"cluster to offset, the cluster count itself",
         kIoGetVolumeLcn2Lbo,
         {0, 0, 2, 0, 0, 0, 0, 0},
         8,
         api::kOk,
         8,
         512 * kMiB},
        {"cluster to offset, past the count",
         kIoGetVolumeLcn2Lbo,
         {1, 0, 2, 0, 0, 0, 0, 0},
         8,
         api::kErrInvalid,
         0,
         0},
        {"offset to cluster", kIoGetVolumeLbo2Lcn, {0, 0x30, 0, 0, 0, 0, 0, 0}, 8, api::kOk, 8, 3},
        {"offset to cluster, the volume's size",
         kIoGetVolumeLbo2Lcn,
         {0, 0, 0, 0x20, 0, 0, 0, 0},
         8,
         api::kOk,
         8,
         131072},
        {"offset to cluster, past the volume",
         kIoGetVolumeLbo2Lcn,
         {1, 0, 0, 0x20, 0, 0, 0, 0},
         8,
         api::kErrInvalid,
         0,
         0},
        {"offset to cluster, a 4-byte answer",
         kIoGetVolumeLbo2Lcn,
         {0, 0x30, 0, 0, 0, 0, 0, 0},
         4,
         api::kOk,
         4,
         3},
        {"offset to cluster, 6 bytes of output take nothing",
         kIoGetVolumeLbo2Lcn,
         {0, 0x30, 0, 0, 0, 0, 0, 0},
         6,
         api::kOk,
         0,
         0},
        {"offset to cluster, a short input",
         kIoGetVolumeLbo2Lcn,
         {0, 0x30, 0, 0},
         8,
         api::kErrInvalid,
         0,
         0},
        {"offset to cluster, a short output",
         kIoGetVolumeLbo2Lcn,
         {0, 0x30, 0, 0, 0, 0, 0, 0},
         3,
         api::kErrBufferTooSmall,
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(out, 0, sizeof out);
        // Starts at 99 because the refused cases expect 0: the call has to set the returned size
        // even when it fails.
        returned = 99;
        EXPECT_EQ(Io(c.code, c.in.empty() ? nullptr : c.in.data(), c.in.size(), out, c.outLength,
                     &returned),
                  c.result);
        EXPECT_EQ(returned, c.returned);
        // With no bytes returned there is no answer to compare, as in the case with 6 bytes of
        // output, which still gives kOk.
        if (c.result == api::kOk && c.returned != 0) {
            EXPECT_EQ(c.returned == 4 ? U32(out) : U64(out), c.answer);
        }
    }
}

TEST_F(Refs3Ctl, RefusedCodesAndBuffers) {
    Mount(true);
    uint8_t out[64] = {};
    size_t returned = 0;
    // The size changes and everything not listed.
    for (const uint64_t code : {15, 16, 17, 18, 19, 20, 29, 30, 33, 34, 38, 67, 1000}) {
        SCOPED_TRACE(code);
        // Both buffers are present and 64 bytes long, so the refusal is not about a missing
        // buffer.
        EXPECT_EQ(Io(code, out, sizeof out, out, sizeof out, &returned), api::kErrNotSupported);
    }
    EXPECT_EQ(Io(kIoGetVolumeBitmap, nullptr, 0, out, sizeof out, &returned), api::kErrInvalid);
    // A missing buffer and a short one get different errors: null is invalid, while 7 of the 8
    // bytes needed is too small.
    EXPECT_EQ(Io(kIoGetFsType, nullptr, 0, nullptr, 0, &returned), api::kErrInvalid);
    EXPECT_EQ(Io(kIoGetFsType, nullptr, 0, out, 7, &returned), api::kErrBufferTooSmall);
    // The volume information takes 200 bytes, more than the 64 offered.
    EXPECT_EQ(Io(kIoGetVolumeInfo, nullptr, 0, out, sizeof out, &returned),
              api::kErrBufferTooSmall);
    // An object the volume never opened is refused before anything is read
    // through it.
    uint8_t bogus[64] = {};
    // The handle points into the test's own buffer, at readable zero bytes, and is stored in the
    // buffer's first 8 bytes, where these codes expect an object.
    const void* handle = bogus + 8;
    std::memcpy(bogus, &handle, sizeof handle);
    for (const uint64_t code :
         {kIoGetRetrievalPointers, kIoGetSecurityDesc, kIoSetSecurityDesc, kIoGetReparsePoint}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Io(code, bogus, sizeof bogus, out, sizeof out, &returned), api::kErrInvalid);
        const void* none = nullptr;
        // The second call tries a null handle; the made-up one is put back afterwards for the next
        // code.
        std::memcpy(bogus, &none, sizeof none);
        EXPECT_EQ(Io(code, bogus, sizeof bogus, out, sizeof out, &returned), api::kErrInvalid);
        std::memcpy(bogus, &handle, sizeof handle);
    }
    // Trimming is not offered; the trimmed count is 0.
    uint8_t trimIn[40] = {};
    uint8_t trimOut[24];
    // Filled with 0xEE so that the zero count must have been written by the call, even though it
    // reports that trimming is not supported.
    std::memset(trimOut, 0xEE, sizeof trimOut);
    EXPECT_EQ(Io(kIoTrimRange, trimIn, sizeof trimIn, trimOut, sizeof trimOut, &returned),
              api::kErrNotSupported);
    EXPECT_EQ(U64(trimOut + 8), 0u);
}

TEST_F(Refs3Ctl, VolumeBitmap) {
    Mount(true);
    const uint64_t clusters = m_fs->GetClusterCount();
    // Room for the 8-byte header and one bit per cluster: 8 + 16384 bytes.
    std::vector<uint8_t> out(8 + clusters / 8);
    size_t returned = 0;
    // The start is rounded down to a multiple of 8, so asking for 13 gives a map that begins at
    // cluster 8.
    uint32_t start = 13;
    // Room for the header alone is not enough; at least some of the map has to fit.
    EXPECT_EQ(Io(kIoGetVolumeBitmap, &start, 4, out.data(), 8, &returned), api::kErrBufferTooSmall);
    EXPECT_EQ(Io(kIoGetVolumeBitmap, &start, 4, out.data(), out.size(), &returned), api::kOk);
    EXPECT_EQ(U32(out.data()), 8u);
    // The second header field counts the clusters from the rounded start to the end, 131064 of
    // them, which take 16383 bytes after the header.
    EXPECT_EQ(U32(out.data() + 4), clusters - 8);
    EXPECT_EQ(returned, 8 + (clusters - 8) / 8);
    // Cluster 30 is number 22 in this map, so it is bit 6 of byte 10: 8 bytes of header, then byte
    // 2. Clusters below 8 are not in the map and must not be asked for.
    auto bit = [&](uint64_t cluster) {
        const uint64_t i = cluster - 8;
        return (out[8 + i / 8] >> (i % 8)) & 1;
    };
    // The superblock copies and the volume's last clusters are taken.
    for (const uint64_t c :
         {uint64_t{30}, clusters - 4, clusters - 3, clusters - 2, clusters - 1}) {
        EXPECT_EQ(bit(c), 1) << c;
    }
    // Some of the volume is free.
    uint64_t free = 0;
    for (uint64_t c = 8; c < clusters; ++c) {
        free += bit(c) == 0 ? 1 : 0;
    }
    EXPECT_GT(free, 0u);
    // A shorter buffer takes what fits.
    EXPECT_EQ(Io(kIoGetVolumeBitmap, &start, 4, out.data(), 8 + 100, &returned), api::kErrMoreData);
    // The header and 100 bytes of map, enough for 800 clusters. kErrMoreData so comes with usable
    // data, unlike kErrBufferTooSmall.
    EXPECT_EQ(returned, 108u);
    // The cluster count is no valid start here, though the conversion code above accepts it.
    start = uint32_t(clusters);
    EXPECT_EQ(Io(kIoGetVolumeBitmap, &start, 4, out.data(), out.size(), &returned),
              api::kErrInvalid);
}

TEST_F(Refs3Ctl, VolumeInformation) {
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        Mount(readOnly);
        VOZD_VOLUME_INFO info;
        size_t returned = 0;
        ASSERT_EQ(Io(kIoGetVolumeInfo, nullptr, 0, &info, sizeof info, &returned), api::kOk);
        EXPECT_EQ(returned, 200u);
        // The name fills a field of 8 bytes, padded with zeros, so all 8 are compared.
        EXPECT_EQ(std::memcmp(info.fsName, "REFS\0\0\0\0", 8), 0);
        EXPECT_STREQ(info.label, "Daten");
        EXPECT_EQ(info.serial, kSerial);
        EXPECT_EQ(info.lastByteOffset, 512 * kMiB - 1);
        EXPECT_EQ(info.limit2, 0x7FFFFFF8u);
        EXPECT_EQ(info.maxNameLength, 255u);
        // The two kinds of mount differ in one flag only.
        EXPECT_EQ(info.flags, 0x700FFu | (readOnly ? kVolReadOnly : 0));

        uint64_t freeClusters = 0, total = 0;
        uint32_t cluster = 0, serialLength = 0, sector = 0;
        uint8_t serial[8] = {};
        char utf8[16];
        // Filled with letters so that the string can only end where the call put its terminator.
        std::memset(utf8, 'x', sizeof utf8);
        ASSERT_EQ(m_fs->GetVolumeInfo(&freeClusters, &total, &cluster, serial, 8, &serialLength,
                                      kNameUtf8, utf8, sizeof utf8, nullptr, &sector),
                  api::kOk);
        EXPECT_EQ(total, 131072u);
        EXPECT_GT(freeClusters, 0u);
        EXPECT_LT(freeClusters, total);
        EXPECT_EQ(cluster, 4096u);
        EXPECT_EQ(sector, 512u);
        EXPECT_EQ(U64(serial), kSerial);
        EXPECT_EQ(serialLength, 8u);
        EXPECT_STREQ(utf8, "Daten");
        // Room for three units gives "Da" and a terminator: a label that does not fit is cut short
        // and the call still succeeds.
        uint16_t utf16[3];
        ASSERT_EQ(m_fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, kNameUtf16,
                                      utf16, 3, nullptr, nullptr),
                  api::kOk);
        EXPECT_EQ(utf16[0], u'D');
        EXPECT_EQ(utf16[1], u'a');
        EXPECT_EQ(utf16[2], 0);
        // A single unit has room for nothing but the terminator, which must replace the 0xFFFF.
        uint16_t one = 0xFFFF;
        ASSERT_EQ(m_fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, kNameUtf16,
                                      &one, 1, nullptr, nullptr),
                  api::kOk);
        EXPECT_EQ(one, 0);
        // Unlike the label, the serial number is never cut short: 4 bytes for its 8 are refused.
        EXPECT_EQ(m_fs->GetVolumeInfo(nullptr, nullptr, nullptr, serial, 4, nullptr, kNameUtf16,
                                      nullptr, 0, nullptr, nullptr),
                  api::kErrBufferTooSmall);
    }
}

// The serial number goes to both boot sectors (each still accepted) and
// the label to its row; both survive a new start. A read-only volume
// refuses both and its image stays as it was.
TEST_F(Refs3Ctl, SetVolumeInformation) {
    Mount(true);
    const std::string before = SparseSha256Of(m_image);
    const uint64_t serial = 0x1122334455667788ull;
    // Serial and label are tried in separate calls, so each must be refused on its own account.
    EXPECT_EQ(m_fs->SetVolumeInfo(&serial, 8, 0, nullptr, VolumeState{}), api::kErrReadOnly);
    EXPECT_EQ(m_fs->SetVolumeInfo(nullptr, 0, kNameUtf8, "Neu", VolumeState{}), api::kErrReadOnly);
    // Unmounted before hashing, so that anything the shutdown wrote would show as well.
    Unmount();
    EXPECT_EQ(SparseSha256Of(m_image), before);

    Mount(false);
    // A serial number has to come with all its 8 bytes.
    EXPECT_EQ(m_fs->SetVolumeInfo(&serial, 4, 0, nullptr, VolumeState{}), api::kErrInvalid);
    // The label ends in a two-byte UTF-8 character, so reading it back also tests the conversion
    // both ways.
    ASSERT_EQ(m_fs->SetVolumeInfo(&serial, 8, kNameUtf8, "Neu \xC3\xA4", VolumeState{}), api::kOk)
        << m_svc.Lines();
    // The running volume reports the new serial at once; the next start shows that it also reached
    // the image.
    EXPECT_EQ(m_fs->GetSerialNumber(), serial);
    Unmount();
    const std::vector<uint8_t> first = plat::testing::ReadFileRange(m_image, 0, 512);
    // The second boot sector is the last 512 bytes of the volume. As it must equal the first, the
    // serial and Check below need to look at one of them only.
    const std::vector<uint8_t> last = plat::testing::ReadFileRange(m_image, 512 * kMiB - 512, 512);
    ASSERT_EQ(first.size(), 512u);
    EXPECT_EQ(first, last);
    EXPECT_EQ(U64(first.data() + 0x38), serial);
    EXPECT_TRUE(
        reinterpret_cast<const RefsBoot*>(first.data())->Check(512 * kMiB, 512, 3, "t", nullptr));

    Mount(true);
    EXPECT_EQ(m_fs->GetSerialNumber(), serial);
    char utf8[16] = {};
    ASSERT_EQ(m_fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, kNameUtf8, utf8,
                                  sizeof utf8, nullptr, nullptr),
              api::kOk);
    EXPECT_STREQ(utf8, "Neu \xC3\xA4");

    // An empty label is an empty row.
    Mount(false);
    // An empty string sets an empty label. The Mount after it closes this volume first, so the
    // length is read from the image.
    ASSERT_EQ(m_fs->SetVolumeInfo(nullptr, 0, kNameUtf8, "", VolumeState{}), api::kOk);
    Mount(true);
    EXPECT_EQ(m_fs->GetLabelLength(), 0u);
}

// A serial and label change cut after any of its writes: the next start
// works, the boot sector is accepted with the old or the new serial, the
// label is the old or the new one, and the checker finds the image clean.
TEST_F(Refs3Ctl, SetVolumeInformationCutAtAnyWrite) {
    const std::string pristine = m_dir / "pristine.img";
    // SetUp leaves the image unmounted, so it can be copied as it is. Sparse copies keep the many
    // rounds below cheap.
    ASSERT_EQ(plat::testing::RunShell("cp --sparse=always " + plat::testing::Quote(m_image) + " " +
                                      plat::testing::Quote(pristine)),
              0);
    const uint64_t serial = 0x1122334455667788ull;
    bool whole = false;
    // k is the number of writes the device lets through, beginning with none. The loop ends with
    // the first round in which nothing was cut, so every earlier point has been tried.
    for (int64_t k = 0; !whole; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        // Keeps the loop finite if the change never gets through whole.
        ASSERT_LT(k, 500);
        // Every round starts from the same volume, or it would build on what the previous cut left
        // behind.
        ASSERT_EQ(plat::testing::RunShell("cp --sparse=always " + plat::testing::Quote(pristine) +
                                          " " + plat::testing::Quote(m_image)),
                  0);
        {
            testing_dev::FileDevice::Options o;
            o.create = false;
            testing_dev::FileDevice file(m_image, o);
            testing_dev::CutDevice device(&file);
            // The limit covers the start of the volume and its shutdown as well as the change, so
            // a cut can fall in any of the steps below. r keeps the first error and the steps
            // after it are skipped.
            device.allowed = k;
            CFileSystemRefs* fs =
                CFileSystemRefs::Create(m_svc.mm, m_svc.strings, nullptr, m_svc.log);
            ASSERT_NE(fs, nullptr);
            fs->AttachDevice(&device);
            CmsTrCtx* ctx = fs->GetVolumeContext();
            api::Result r = fs->InitFromBoot(false, nullptr);
            if (r == api::kOk) {
                r = fs->Start(ctx, nullptr, 0, 0, nullptr);
            }
            if (r == api::kOk) {
                fs->GetSchemaTable()->InitializeRefsSchemas(ctx);
                uint32_t flags = 0;
                r = fs->InitializeVolumeInfoTable(ctx, &flags);
            }
            if (r == api::kOk) {
                r = ctx->Commit();
                ctx->Release();
            }
            if (r == api::kOk) {
                r = fs->SetVolumeInfo(&serial, 8, kNameUtf8, "Neu", VolumeState{});
            }
            if (r == api::kOk && fs->IsStarted()) {
                r = fs->Shutdown(ctx, 3, nullptr, 0);
            }
            // Decided by the device and not by r, so that the two can be held against each other:
            // a round without a cut must succeed, and one with a cut must report an error.
            whole = !device.Cut();
            if (whole) {
                EXPECT_EQ(r, api::kOk) << m_svc.Lines();
            } else {
                EXPECT_NE(r, api::kOk);
                // The power is gone: nothing more reaches the device.
                fs->SetReadOnlyMount(true);
            }
            fs->Destroy();
        }
        // Mounted read-only, so the start has to cope with the image as the cut left it.
        Mount(true);
        if (HasFatalFailure()) {
            return;
        }
        // Serial and label are judged separately, so the new serial beside the old label is
        // accepted; a value that is neither old nor new is not.
        EXPECT_TRUE(m_fs->GetSerialNumber() == kSerial || m_fs->GetSerialNumber() == serial);
        char utf8[16] = {};
        ASSERT_EQ(m_fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, kNameUtf8,
                                      utf8, sizeof utf8, nullptr, nullptr),
                  api::kOk);
        EXPECT_TRUE(std::string(utf8) == "Daten" || std::string(utf8) == "Neu") << utf8;
        // With no cut, the old values are no longer good enough.
        if (whole) {
            EXPECT_EQ(m_fs->GetSerialNumber(), serial);
            EXPECT_STREQ(utf8, "Neu");
        }
        // The volume is closed before the checker reads the image file by its path.
        Unmount();
        refs3_test::ExpectCheckerClean(m_image, 4096);
    }
}

}  // namespace
