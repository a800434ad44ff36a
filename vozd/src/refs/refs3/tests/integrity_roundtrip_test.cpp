// The integrity round trip on volumes vozdfs made with --integrity: a file
// put there gets checksummed runs, the retrieval pointers (code 51) name
// the cluster its data starts at, and once one byte there is flipped in the
// image, the verify against the stored checksums, a read and the check all
// say so, while the untouched files still read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_type_bits.h"
#include "vozd/src/refs/refs3/refs3_file.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

#ifndef VOZDFS_PATH
#define VOZDFS_PATH ""
#endif

namespace {

using namespace VOZD;
using plat::testing::Quote;
using plat::testing::ReadFileRange;
using plat::testing::RunShell;
using plat::testing::TempDir;

uint32_t Le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A mount of the image through the framework's probe.
struct Mount {
    Mount(const std::string& image, bool readOnly)
        : device(image, Options(readOnly)), volume(&device, kFsRefs3) {
        status = volume.Mount();
    }
    static testing_dev::FileDevice::Options Options(bool readOnly) {
        testing_dev::FileDevice::Options o;
        o.create = false;
        o.readOnly = readOnly;
        return o;
    }
    CFileSystemRefs* fs() const {
        return static_cast<CFileSystemRefs*>(volume.facade.GetFileSystem());
    }
    static CmsStream* DataStream(VOZDFileHandle* handle) {
        auto* file = dynamic_cast<CFileRefs*>(handle->file);
        CFileReFsRecord* record = file != nullptr ? file->Record() : nullptr;
        return record != nullptr ? record->DataStream() : nullptr;
    }
    // Code 51 from the file's first cluster: its first run's cluster.
    api::Result FirstCluster(VOZDFileHandle* handle, uint64_t* lcn) {
        struct {
            void* handle;
            uint64_t unused;
            uint16_t nameLength;
            uint16_t unused2;
            uint32_t stream;
            uint32_t unused3;
            uint32_t vcn;
        } request = {handle->file, 0, 0, 0, 0, 0, 0};
        static_assert(sizeof(request) == 32);
        std::vector<uint8_t> out(4096);
        size_t returned = 0;
        const api::Result r = volume.facade.FsIoControl(
            kIoGetRetrievalPointers, &request, sizeof(request), out.data(), out.size(), &returned);
        if (r != api::kOk) {
            return r;
        }
        if (Le32(out.data()) == 0) {
            return api::kErrInconsistent;
        }
        *lcn = Le32(out.data() + 12);
        return api::kOk;
    }

    testing_dev::FileDevice device;
    testing_vol::MountedVolume volume;
    api::Result status = api::kErrInvalid;
};

class IntegrityRoundTrip : public ::testing::TestWithParam<uint32_t> {};

TEST_P(IntegrityRoundTrip, FlippedByteIsFound) {
    const uint32_t cluster = GetParam();
    TempDir dir;
    const std::string image = dir / "v.img";
    const std::string tree = dir / "tree";
    std::string out;
    // Three clusters and a piece of the fourth, and a file left alone.
    const uint64_t bytes = 3 * uint64_t{cluster} + 100;
    ASSERT_EQ(RunShell("mkdir -p " + Quote(tree) + " && head -c " + std::to_string(bytes) +
                           " /dev/urandom > " + Quote(tree + "/data.bin") +
                           " && head -c 200000 /dev/urandom > " + Quote(tree + "/other.bin") +
                           " && mkdir -p " + Quote(tree + "/sub/deeper") +
                           " && head -c 70000 /dev/urandom > " + Quote(tree + "/sub/deeper/x.bin"),
                       &out),
              0)
        << out;
    const std::string vozdfs = Quote(VOZDFS_PATH);
    ASSERT_EQ(RunShell(vozdfs + " format " + Quote(image) + " 600M --refs3 --integrity --cluster " +
                           std::to_string(cluster),
                       &out),
              0)
        << out;
    ASSERT_EQ(RunShell(vozdfs + " put " + Quote(image) + " " + Quote(tree), &out), 0) << out;
    const std::vector<uint8_t> host = ReadFileRange(tree + "/data.bin", 0, bytes);
    ASSERT_EQ(host.size(), bytes);

    uint64_t lcn = 0;
    {
        Mount m(image, true);
        ASSERT_EQ(m.status, api::kOk) << m.volume.svc.Lines();
        VOZDFileHandle* handle = nullptr;
        ASSERT_EQ(m.volume.facade.Open(&handle, kNameUtf8, "/data.bin", 0), api::kOk);
        CmsStream* stream = Mount::DataStream(handle);
        ASSERT_NE(stream, nullptr);
        EXPECT_NE(stream->ChecksumKind(), 0);
        // Every cluster of the new file lies in a valid, checksummed run.
        CmsTrCtx* ctx = m.fs()->GetVolumeContext();
        const uint64_t clusters = (bytes + cluster - 1) / cluster;
        uint64_t first = 0;
        for (uint64_t vcn = 0; vcn < clusters;) {
            AllocationState state{};
            ASSERT_EQ(stream->MsLookupAllocation(ctx, vcn, 0, &state), api::kOk);
            ASSERT_NE(state.Count, 0u);
            EXPECT_NE(state.RealCluster, kRefs3HoleCluster) << vcn;
            EXPECT_NE(state.Valid, 0) << vcn;
            EXPECT_NE(state.Checksummed, 0) << vcn;
            if (vcn == 0) {
                first = state.RealCluster;
            }
            vcn += state.Count;
        }
        ctx->Commit();
        ctx->Release();
        ASSERT_EQ(m.FirstCluster(handle, &lcn), api::kOk) << m.volume.svc.Lines();
        EXPECT_EQ(lcn, first);
        m.volume.facade.Close(handle);
        // Folders made on the volume pass the setting on.
        VOZDFileHandle* deep = nullptr;
        ASSERT_EQ(m.volume.facade.Open(&deep, kNameUtf8, "/sub/deeper/x.bin", 0), api::kOk);
        ASSERT_NE(Mount::DataStream(deep), nullptr);
        EXPECT_EQ(Mount::DataStream(deep)->ChecksumKind(), m.fs()->GetStreamChecksumKind());
        m.volume.facade.Close(deep);
    }
    // The cluster code 51 names holds the file's first bytes.
    const uint64_t at = lcn * cluster + 17;
    std::vector<uint8_t> stored = ReadFileRange(image, lcn * cluster, cluster);
    ASSERT_EQ(stored.size(), cluster);
    ASSERT_EQ(std::memcmp(stored.data(), host.data(), cluster), 0);
    {
        testing_dev::FileDevice::Options o;
        o.create = false;
        testing_dev::FileDevice device(image, o);
        uint8_t byte = stored[17] ^ 0x20;
        ASSERT_EQ(device.WriteBytes(at, &byte, 1, 0), api::kOk);
    }

    {
        Mount m(image, true);
        ASSERT_EQ(m.status, api::kOk) << m.volume.svc.Lines();
        VOZDFileHandle* handle = nullptr;
        ASSERT_EQ(m.volume.facade.Open(&handle, kNameUtf8, "/data.bin", 0), api::kOk);
        CmsStream* stream = Mount::DataStream(handle);
        ASSERT_NE(stream, nullptr);
        CmsTrCtx* ctx = m.fs()->GetVolumeContext();
        std::vector<uint8_t> raw(size_t(4) * cluster);
        ASSERT_EQ(stream->ReadWriteRaw(ctx, 0, raw.data(), raw.size(), false), api::kOk);
        EXPECT_EQ(raw[17], uint8_t(host[17] ^ 0x20));
        EXPECT_EQ(stream->VerifyOrRepairFromChecksum(ctx, 0, raw.data(), uint32_t(raw.size()), 0),
                  api::kNtChecksumError);
        // The clusters after the flipped one still verify.
        EXPECT_EQ(stream->VerifyOrRepairFromChecksum(ctx, cluster, raw.data() + cluster,
                                                     uint32_t(raw.size() - cluster), 0),
                  api::kOk);
        // A read does not hand out the damaged bytes: the stream answers
        // the checksum error, the framework its damage code; a read of the
        // clusters after it still works.
        std::vector<uint8_t> buffer(bytes);
        size_t done = 0;
        EXPECT_EQ(stream->Read(ctx, nullptr, 10, buffer.data(), 20, &done), api::kNtChecksumError);
        EXPECT_EQ(stream->Read(ctx, nullptr, cluster + 5, buffer.data(),
                               size_t(bytes - cluster - 5), &done),
                  api::kOk);
        EXPECT_EQ(done, bytes - cluster - 5);
        EXPECT_EQ(std::memcmp(buffer.data(), host.data() + cluster + 5, done), 0);
        ctx->Abort();
        ctx->Release();
        const api::Result read = m.volume.facade.Read(&done, buffer.data(), buffer.size(), handle);
        EXPECT_EQ(read, api::kErrInconsistent) << std::hex << read;
        m.volume.facade.Close(handle);
        // The untouched file reads back whole.
        std::string other;
        EXPECT_EQ(m.volume.Read("/other.bin", &other), api::kOk);
        EXPECT_EQ(other.size(), 200000u);
    }
    // vozdfs: the file cannot be read, and the check finds the damage.
    EXPECT_NE(RunShell(vozdfs + " cat " + Quote(image) + " /data.bin > /dev/null", &out), 0);
    EXPECT_NE(RunShell(vozdfs + " check " + Quote(image), &out), 0) << out;
    EXPECT_EQ(out.find("status: 0"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(, IntegrityRoundTrip, ::testing::Values(4096u, 65536u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param == 4096 ? std::string("Cluster4k")
                                                       : std::string("Cluster64k");
                         });

}  // namespace
