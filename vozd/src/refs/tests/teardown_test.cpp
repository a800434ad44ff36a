// A volume goes down on every path, not only the clean one: destroyed
// without a shutdown after writes, mounted on a read-only device or with its
// writes suppressed, a mount whose device is cut after any write, a change
// and shutdown cut after any write. Each leaves no engine memory behind (the
// services' counter and the leak checker see it), in this process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_fs_kit.h"

namespace {

using namespace VOZD;

constexpr uint64_t kImageBytes = uint64_t{512} << 20;
constexpr auto kKind = kNameUtf16;

// The formatted image, made once for the whole file.
const std::string& ImagePath() {
    static plat::testing::TempDir dir;
    static const std::string path = [] {
        const std::string p = dir / "refs.img";
        std::vector<std::string> messages;
        EXPECT_EQ(refs1_fs_test::FormatImage(p, kImageBytes, 512, u"", &messages), api::kOk);
        return p;
    }();
    return path;
}

// The image as a device whose writes stay in memory, so every run starts
// from the same bytes and the file is never changed.
class OverlayDevice final : public api::IDeviceRWBlock {
public:
    explicit OverlayDevice(const std::string& path) : m_base(path, Options()) {}
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_base.GetNumberOfBytes(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        if (buffer == nullptr || offset > GetNumberOfBytes() ||
            length > GetNumberOfBytes() - offset) {
            return api::kErrRead;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint64_t at = offset; at < offset + length;) {
            const uint64_t page = at / kPage;
            const size_t within = size_t(at % kPage);
            const size_t n = size_t(std::min<uint64_t>(kPage - within, offset + length - at));
            const auto it = m_pages.find(page);
            if (it != m_pages.end()) {
                std::memcpy(out + (at - offset), it->second.data() + within, n);
            } else if (const api::Result r = m_base.ReadBytes(at, out + (at - offset), n, flags);
                       r != api::kOk) {
                return r;
            }
            at += n;
        }
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        if (offset > GetNumberOfBytes() || length > GetNumberOfBytes() - offset) {
            return api::kErrWrite;
        }
        const auto* in = static_cast<const uint8_t*>(buffer);
        for (uint64_t at = offset; at < offset + length;) {
            const uint64_t page = at / kPage;
            const size_t within = size_t(at % kPage);
            const size_t n = size_t(std::min<uint64_t>(kPage - within, offset + length - at));
            auto it = m_pages.find(page);
            if (it == m_pages.end()) {
                std::vector<uint8_t> bytes(kPage);
                if (m_base.ReadBytes(page * kPage, bytes.data(), kPage, 0) != api::kOk) {
                    return api::kErrWrite;
                }
                it = m_pages.emplace(page, std::move(bytes)).first;
            }
            if (in != nullptr && (flags & 0x80000000u) == 0) {
                std::memcpy(it->second.data() + within, in + (at - offset), n);
            } else {
                std::memset(it->second.data() + within, 0, n);
            }
            at += n;
        }
        ++writes;
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    int64_t writes = 0;

private:
    static constexpr uint64_t kPage = 4096;
    static testing_dev::FileDevice::Options Options() {
        testing_dev::FileDevice::Options o;
        o.readOnly = true;
        o.create = false;
        return o;
    }
    testing_dev::FileDevice m_base;
    std::map<uint64_t, std::vector<uint8_t>> m_pages;
};

// One volume object over a device; the services check at their end that
// nothing is left allocated.
struct VolumeRun {
    testing_services::EngineServices services;
    testing_vol::FixedTime clock;
    CFileSystemRefs1* volume = nullptr;
    api::IDeviceRWBlock* devices[1] = {};

    explicit VolumeRun(api::IDeviceRWBlock* device, bool suppressed = false) {
        devices[0] = device;
        volume = CFileSystemRefs1::Create(services.mm, services.strings, &clock, services.log);
        EXPECT_NE(volume, nullptr);
        if (volume != nullptr && suppressed) {
            volume->SetVolumeFlags(kRefs1WritesSuppressed);
        }
    }
    ~VolumeRun() { Destroy(); }
    void Destroy() {
        if (volume != nullptr) {
            volume->Destroy();
            volume = nullptr;
        }
    }
    api::Result Mount() { return volume->Init(devices, 1, 0, nullptr); }
    CDir* Root() { return volume->GetRoot(); }
};

std::u16string U(const char* text) {
    return std::u16string(text, text + std::strlen(text));
}

// The changes every test below makes: new directories, a file with data, a
// move into another directory, an unlink and a stored descriptor. Stops at
// the first refusal (a cut device) with its status.
api::Result Change(VolumeRun& run) {
    CDir* root = run.Root();
    if (root == nullptr) {
        return api::kErrInvalid;
    }
    CDir* a = nullptr;
    CDir* b = nullptr;
    const std::u16string na = U("a"), nb = U("b"), nf = U("f"), ng = U("g"), nd = U("doomed");
    api::Result r = root->CreateDir(kKind, na.data(), uint32_t(na.size()), &a);
    if (r == api::kOk) {
        r = root->CreateDir(kKind, nb.data(), uint32_t(nb.size()), &b);
    }
    CFile* f = nullptr;
    if (r == api::kOk) {
        r = a->CreateFile(kKind, nf.data(), uint32_t(nf.size()), &f);
    }
    if (r == api::kOk) {
        const std::string data(70000, 'f');
        size_t done = 0;
        r = f->Write(0, &done, data.data(), data.size());
    }
    if (r == api::kOk) {
        r = a->Rename(kKind, nf.data(), uint32_t(nf.size()), f, b, ng.data(), uint32_t(ng.size()));
    }
    CFile* doomed = nullptr;
    if (r == api::kOk) {
        r = root->CreateFile(kKind, nd.data(), uint32_t(nd.size()), &doomed);
    }
    if (r == api::kOk) {
        r = root->Unlink(kKind, nd.data(), uint32_t(nd.size()), doomed);
    }
    if (r == api::kOk) {
        const std::vector<uint8_t> descriptor(300, 0x5A);
        RefsSecurityShared* e = run.volume->RefsCacheSharedSecurityByDescriptor(
            run.volume->GetVolumeContext(), descriptor.data(), uint32_t(descriptor.size()), false);
        if (e == nullptr) {
            r = api::kErrWrite;
        } else {
            run.volume->RemoveReferenceSharedSecurityUnsafe(e);
        }
    }
    for (CFSObject* object : {static_cast<CFSObject*>(doomed), static_cast<CFSObject*>(f),
                              static_cast<CFSObject*>(a), static_cast<CFSObject*>(b)}) {
        if (object != nullptr) {
            const api::Result closed = object->Flush(true);
            if (r == api::kOk) {
                r = closed;
            }
        }
    }
    return r;
}

// The root's entry names.
std::vector<std::u16string> Names(CDir* dir) {
    std::vector<std::u16string> names;
    CEntryNumerator* search = nullptr;
    if (dir == nullptr || dir->StartFind(&search, 0) != api::kOk) {
        return names;
    }
    FileInfo info{};
    while (dir->FindNext(search, &info) == api::kOk) {
        names.emplace_back(reinterpret_cast<const char16_t*>(info.name), info.nameLength);
    }
    search->Destroy();
    return names;
}

TEST(Refs1Teardown, DestroyWithoutShutdownAfterWritesKeepsThemAndLeaksNothing) {
    OverlayDevice device(ImagePath());
    {
        VolumeRun run(&device);
        ASSERT_EQ(run.Mount(), api::kOk) << run.services.Lines();
        ASSERT_EQ(Change(run), api::kOk) << run.services.Lines();
        // No shutdown: the teardown writes what the volume may write.
    }
    VolumeRun again(&device);
    ASSERT_EQ(again.Mount(), api::kOk) << again.services.Lines();
    const std::vector<std::u16string> names = Names(again.Root());
    EXPECT_EQ(names, (std::vector<std::u16string>{U("a"), U("b")}));
    // The moved file kept its data.
    const std::u16string nb = U("b"), ng = U("g");
    CDir* b = nullptr;
    ASSERT_EQ(again.Root()->OpenDir(kKind, nb.data(), uint32_t(nb.size()), &b), api::kOk);
    CFile* g = nullptr;
    ASSERT_EQ(b->OpenFile(kKind, ng.data(), uint32_t(ng.size()), &g), api::kOk);
    uint64_t size = 0;
    EXPECT_EQ(g->GetSize(&size, nullptr, nullptr), api::kOk);
    EXPECT_EQ(size, 70000u);
    EXPECT_EQ(g->Flush(true), api::kOk);
    EXPECT_EQ(b->Flush(true), api::kOk);
}

TEST(Refs1Teardown, MountsThatMayNotWriteLeaveNothingBehind) {
    const struct {
        const char* name;
        bool readOnlyDevice;
        bool suppressed;
        bool change;
    } cases[] = {
        {"read-only device", true, false, false},
        {"writes suppressed", false, true, false},
        {"read-only device, changes tried", true, false, true},
        {"writes suppressed, changes tried", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayDevice overlay(ImagePath());
        testing_dev::CutDevice device(&overlay);
        device.readOnly = c.readOnlyDevice;
        {
            VolumeRun run(&device, c.suppressed);
            ASSERT_EQ(run.Mount(), api::kOk) << run.services.Lines();
            EXPECT_TRUE(Names(run.Root()).empty());
            if (c.change) {
                Change(run);
            }
        }
        EXPECT_EQ(overlay.writes, 0);
    }
}

// The first mount writes (the mount mark, the first-mount objects), and so
// does the teardown after it: a cut after any of those writes fails the
// mount or the teardown's flush, and the volume object goes without a trace
// either way.
TEST(Refs1Teardown, MountCutAfterAnyWriteLeaksNothing) {
    bool whole = false;
    int64_t k = 0;
    for (; !whole; ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " writes");
        OverlayDevice overlay(ImagePath());
        testing_dev::CutDevice device(&overlay);
        device.allowed = k;
        {
            VolumeRun run(&device);
            const api::Result mounted = run.Mount();
            if (!device.Cut()) {
                EXPECT_EQ(mounted, api::kOk) << run.services.Lines();
            }
            // The teardown's writes meet the later cuts.
            run.Destroy();
        }
        whole = !device.Cut();
        ASSERT_LT(k, 10000);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // The sweep met cuts before the run that went through.
    EXPECT_GT(k, 2);
    std::printf("%lld runs\n", static_cast<long long>(k));
}

// After a whole mount, the changes and the shutdown meet a device cut after
// any of their writes; the shutdown's failure is reported and the teardown
// still releases everything.
TEST(Refs1Teardown, ChangeAndShutdownCutAfterAnyWriteLeaksNothing) {
    bool whole = false;
    int64_t k = 0;
    for (; !whole; ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " writes");
        OverlayDevice overlay(ImagePath());
        testing_dev::CutDevice device(&overlay);
        {
            VolumeRun run(&device);
            ASSERT_EQ(run.Mount(), api::kOk) << run.services.Lines();
            device.allowed = device.writes + k;
            const api::Result changed = Change(run);
            const api::Result down = run.volume->Shutdown(nullptr, 3, nullptr, 0);
            whole = !device.Cut();
            if (whole) {
                EXPECT_EQ(changed, api::kOk) << run.services.Lines();
                EXPECT_EQ(down, api::kOk) << run.services.Lines();
            } else {
                EXPECT_TRUE(changed != api::kOk || down != api::kOk);
            }
        }
        ASSERT_LT(k, 10000);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    // The sweep met cuts before the run that went through.
    EXPECT_GT(k, 2);
    std::printf("%lld runs\n", static_cast<long long>(k));
}

// The engine started over a blank device (the superblocks, the checkpoints
// and the first tables written) with a cut after any of its writes: a
// failed start releases what it made, and a started volume destroyed
// without a shutdown after writing its schemas does too.
TEST(Refs1Teardown, EngineStartCutAfterAnyWriteLeaksNothing) {
    static const uint8_t kGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    plat::testing::TempDir dir;
    const std::string blank = dir / "blank.img";
    {
        testing_dev::FileDevice::Options o;
        o.size = uint64_t{4096} * kRefs1BlockSize;
        testing_dev::FileDevice make(blank, o);
    }
    bool whole = false;
    int64_t k = 0;
    for (; !whole; ++k) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " writes");
        OverlayDevice overlay(blank);
        testing_dev::CutDevice device(&overlay);
        device.allowed = k;
        {
            testing_services::EngineServices services;
            CFileSystemRefs1* volume =
                CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
            ASSERT_NE(volume, nullptr);
            ASSERT_EQ(volume->InitFromDevice(&device), api::kOk);
            CmsTrCtx1* ctx = volume->GetVolumeContext();
            api::Result r = volume->Start(ctx, kGuid, 64, 8);
            if (r == api::kOk) {
                r = volume->GetSchemaTable()->InitializeRefsSchemas(ctx);
            }
            if (r == api::kOk) {
                r = ctx->Commit(false);
            }
            if (!device.Cut()) {
                EXPECT_EQ(r, api::kOk) << services.Lines();
            }
            // No shutdown: the teardown writes its checkpoints (cut too, by
            // the later k) and releases everything.
            volume->Destroy();
            whole = !device.Cut();
        }
        ASSERT_LT(k, 10000);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_GT(k, 2);
    std::printf("%lld runs\n", static_cast<long long>(k));
}

}  // namespace
