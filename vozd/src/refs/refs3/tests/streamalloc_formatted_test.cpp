// Stream allocation on a volume the formatter made and the framework's
// mount opened: a stream grown and shrunk keeps its sizes and runs across
// a dismount and a new mount.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/message_sink.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/tools.h"
#include "vozd/src/fs_helpers.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/stream3_kit.h"
#include "vozd/src/refs/refs3/tests/streamalloc_kit.h"

namespace {

using namespace VOZD;
using refs3_test::ReleaseStream;
using refs3_test::RunsOf;
using refs3_test::StoredRun;

// Formats an image file, mounts it, grows and shrinks a stream, then mounts the image again and
// compares. FrameworkMount ties the device, the file system and the holder table to one scope, so
// leaving the scope is the dismount. The sizes and runs noted in the first mount are kept outside
// it, and the second mount must read equal ones from the image. Changes therefore have to be
// committed before the first scope ends.
constexpr uint64_t kImageBytes = uint64_t{600} << 20;

// One mount of the image through the framework's entry.
struct FrameworkMount {
    // A constructor cannot return a result, so the outcome goes to status, and callers check it
    // before they touch fs. A failed creation is reported as kErrNoMemory.
    FrameworkMount(const std::string& path, testing_services::EngineServices& svc)
        : device(path, Options()) {
        fs = static_cast<CFileSystemRefs*>(CreateFsRefs3(svc.mm, svc.strings, nullptr, svc.log));
        devices[0] = &device;
        status = fs != nullptr ? fs->Init(devices, 1, 0, &report) : api::kErrNoMemory;
    }
    // The holder goes before the file system it belongs to. The device is a member, so it is
    // destroyed after this body and is still there during Destroy.
    ~FrameworkMount() {
        if (holder != nullptr) {
            holder->UninitializeCaching(holder);
            holder->Release();
        }
        if (fs != nullptr) {
            fs->Destroy();
        }
    }
    static testing_dev::FileDevice::Options Options() {
        testing_dev::FileDevice::Options o;
        // The image already holds the formatted volume and must be opened as it is, not made anew.
        o.create = false;
        return o;
    }
    // The holder table of the streams, made or opened.
    api::Result OpenHolder(bool existing) {
        // The first mount registers the schema before it creates the table. A later mount passes
        // existing as true and registers nothing, so the table must open with what the volume has
        // stored.
        CmsTrCtx* ctx = fs->GetVolumeContext();
        if (!existing) {
            const api::Result st = fs->GetSchemaTable()->RegisterSchema(
                ctx, refs3_test::kStreamHolderSchema, refs3_test::StreamHolderSchema().Get());
            if (st != api::kOk) {
                return st;
            }
        }
        return fs->CreateDurableTableObject(&holder, ctx, refs3_test::kStreamHolderTable,
                                            refs3_test::kStreamHolderSchema, existing, false);
    }

    testing_dev::FileDevice device;
    api::IDeviceRWBlock* devices[1] = {};
    CFileSystemRefs* fs = nullptr;
    CmsBPlusTable* holder = nullptr;
    uint64_t report = 0;
    api::Result status = api::kErrInvalid;
};

class FormattedStreams : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FormattedStreams, GrowAndShrinkSurviveANewMount) {
    const uint32_t c = GetParam();
    plat::testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string image = dir / "formatted.img";
    testing_services::EngineServices svc;
    {
        // The formatter has its own device in its own scope, so the image is closed before the
        // first mount opens it.
        testing_vol::FixedTime clock;
        testing_dev::MessageSink sink;
        testing_dev::FileDevice::Options o;
        // 600 MiB is 153600 clusters of 4096 bytes or 9600 of 65536, ample for the 301 clusters
        // the stream reaches.
        o.size = kImageBytes;
        o.create = true;
        testing_dev::FileDevice device(image, o);
        const OptFormat options{};
        ASSERT_EQ(FormatReFs3(svc.mm, &device, svc.strings, &clock, &sink, svc.log, 512, c,
                              kNameUtf16, nullptr, 0, nullptr, &options),
                  api::kOk)
            << svc.Lines();
    }
    // Declared outside the mounts, because these values must outlive the first one.
    SmsStreamSizes sizes{};
    std::vector<StoredRun> runs;
    {
        FrameworkMount m(image, svc);
        ASSERT_EQ(m.status, api::kOk) << svc.Lines();
        ASSERT_EQ(m.OpenHolder(false), api::kOk) << svc.Lines();
        CmsTrCtx* ctx = m.fs->GetVolumeContext();
        const uint64_t key = 1;
        const CmsKey k{8, reinterpret_cast<const uint8_t*>(&key)};
        CmsStream* s = nullptr;
        ASSERT_EQ(m.holder->MsCreateStream(&s, ctx, &k, key, kRefs3StreamCreate, 0), api::kOk)
            << svc.Lines();
        ASSERT_EQ(s->InitializeEmptyStream(ctx), api::kOk) << svc.Lines();
        // 300 clusters and 9 bytes need a 301st cluster. Shrinking to exactly 120 clusters then
        // has to give back the other 181.
        ASSERT_EQ(s->Resize(ctx, nullptr, 300 * uint64_t{c} + 9, nullptr), api::kOk) << svc.Lines();
        ASSERT_EQ(s->Resize(ctx, nullptr, 120 * uint64_t{c}, nullptr), api::kOk) << svc.Lines();
        sizes = s->Sizes();
        runs = RunsOf(ctx, s);
        EXPECT_EQ(sizes.AllocatedSize, 120 * uint64_t{c});
        // Walks the runs with the next expected cluster: each must start where the one before
        // ended, so a gap or an overlap fails. Runs of 100 and 20, say, move it from 0 to 100 to
        // 120.
        uint64_t at = 0;
        for (const StoredRun& r : runs) {
            EXPECT_EQ(r.vcn, at);
            at = r.vcn + r.count;
        }
        EXPECT_EQ(at, 120u);
        // The resizes are committed first, then the holder's tree is updated and committed in
        // turn. Both must be done here, since the next mount has nothing but the image to read.
        ASSERT_EQ(ctx->Commit(), api::kOk);
        ASSERT_EQ(m.holder->UpdateTree(ctx, nullptr, 3, nullptr, nullptr), api::kOk) << svc.Lines();
        ASSERT_EQ(ctx->Commit(), api::kOk);
        // The stream is released while the holder and the file system still exist; the mount's
        // destructor takes those down next.
        ReleaseStream(ctx, m.holder, s);
    }
    {
        FrameworkMount m(image, svc);
        ASSERT_EQ(m.status, api::kOk) << svc.Lines();
        ASSERT_EQ(m.OpenHolder(true), api::kOk) << svc.Lines();
        CmsTrCtx* ctx = m.fs->GetVolumeContext();
        const uint64_t key = 1;
        const CmsKey k{8, reinterpret_cast<const uint8_t*>(&key)};
        CmsStream* s = nullptr;
        // The same key leads to the stream that the first mount stored.
        ASSERT_EQ(m.holder->MsCreateStream(&s, ctx, &k, key, 2, 0), api::kOk) << svc.Lines();
        EXPECT_EQ(s->Sizes(), sizes);
        // The run lists are compared whole, so the same clusters split into a different number of
        // runs would fail too.
        EXPECT_EQ(RunsOf(ctx, s), runs);
        ReleaseStream(ctx, m.holder, s);
    }
}

// Both cluster sizes go through the full cycle, each with its own temporary directory and image.
INSTANTIATE_TEST_SUITE_P(Clusters, FormattedStreams, ::testing::Values(4096u, 65536u));

}  // namespace
