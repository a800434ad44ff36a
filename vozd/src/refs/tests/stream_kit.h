// What the stream tests share: an engine volume started over memory (or a
// cut device), a durable owner table whose row holds the stream, and views
// of the run table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_rows.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace stream_test {

using namespace VOZD;

inline constexpr uint64_t kOwnerObject = 0x710;
inline constexpr uint64_t kStreamRow = 0x530;
inline const uint8_t kGuid[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

// One run as the run table holds it.
struct RunView {
    uint64_t vcn;
    uint64_t count;
    uint64_t lcn;
    bool checksummed;
    bool operator==(const RunView&) const = default;
};

struct StreamVolume {
    refs1_test::EngineServices services;
    api::IDeviceRWBlock* device = nullptr;
    CFileSystemRefs1* volume = nullptr;
    CmsBPlusTable1* owner = nullptr;
    uint64_t ownerKey = kStreamRow;
    // A volume whose device was cut may fail its shutdown.
    bool expectCleanStop = true;

    // A new volume over the device, with the owner table made and written.
    explicit StreamVolume(api::IDeviceRWBlock* dev, bool make = true) : device(dev) {
        if (make) {
            Start(kGuid);
            MakeOwner();
            Stop();
        }
    }
    ~StreamVolume() { Stop(); }

    CmsTrCtx1* Ctx() const { return volume->GetVolumeContext(); }
    CmsKey Key() const { return CmsKey{8, reinterpret_cast<const uint8_t*>(&ownerKey)}; }

    void Start(const uint8_t* guid, bool schemas = true) {
        volume = CFileSystemRefs1::Create(services.mm, services.strings, nullptr, services.log);
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(volume->InitFromDevice(device), api::kOk);
        ASSERT_EQ(volume->Start(Ctx(), guid, 64, 8), api::kOk) << services.Lines();
        if (schemas) {
            ASSERT_EQ(volume->GetSchemaTable()->InitializeRefsSchemas(Ctx()), api::kOk);
        }
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    }
    void MakeOwner() {
        ASSERT_EQ(volume->CreateDurableTableObject(&owner, Ctx(), kOwnerObject,
                                                   kRefs1SchemaVolumeInfo, false, false),
                  api::kOk)
            << services.Lines();
        Persist();
        owner->Release();
        owner = nullptr;
    }
    // Opens the owner table of a started volume.
    void OpenOwner() {
        ASSERT_EQ(volume->CreateDurableTableObject(&owner, Ctx(), kOwnerObject,
                                                   kRefs1SchemaVolumeInfo, true, false),
                  api::kOk)
            << services.Lines();
    }
    void Open() {
        Start(nullptr);
        OpenOwner();
    }
    // Writes the owner's tree (the stream's run table is part of it).
    void Persist() {
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
        ASSERT_EQ(owner->UpdateBoundTrees(Ctx(), nullptr, 3, nullptr), api::kOk)
            << services.Lines();
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    }
    void Stop() {
        if (owner != nullptr) {
            owner->Release();
            owner = nullptr;
        }
        if (volume != nullptr) {
            const Result status = volume->Shutdown(nullptr, 3, nullptr, 0);
            if (expectCleanStop) {
                EXPECT_EQ(status, api::kOk) << services.Lines();
            }
            volume->Destroy();
            volume = nullptr;
        }
    }
    void Restart() {
        Stop();
        Open();
    }

    // A new stream in the owner's row, its index made and committed.
    CmsStream1* NewStream(uint8_t kind) {
        CmsStream1* stream = nullptr;
        const CmsKey key = Key();
        EXPECT_EQ(
            owner->MsCreateStream(&stream, Ctx(), &key, kOwnerObject, kRefs1StreamCreateNew, kind),
            api::kOk)
            << services.Lines();
        if (stream == nullptr) {
            return nullptr;
        }
        EXPECT_EQ(stream->InitializeEmptyStream(Ctx()), api::kOk) << services.Lines();
        EXPECT_EQ(Ctx()->Commit(false), api::kOk);
        return stream;
    }
    // The stream of the owner's row, from disk.
    CmsStream1* OpenStream(uint8_t kind, Result* status = nullptr) {
        CmsStream1* stream = nullptr;
        const CmsKey key = Key();
        const Result r = owner->MsCreateStream(&stream, Ctx(), &key, kOwnerObject,
                                               kRefs1StreamCreateRowExists, kind);
        if (status != nullptr) {
            *status = r;
        } else {
            EXPECT_EQ(r, api::kOk) << services.Lines();
        }
        return stream;
    }
};

// The runs of a stream, in VCN order, read row by row from its run table.
inline std::vector<RunView> Runs(CmsTrCtx1* ctx, CmsStream1* stream) {
    std::vector<RunView> runs;
    CmsBPlusTable1* table = stream->RunTable();
    CmsRowWithBuffer row(ctx->MemoryManager());
    uint64_t key[2] = {0, 1};
    const CmsKey first{16, reinterpret_cast<const uint8_t*>(key)};
    Result status = table->FindInIndex(ctx, &first, &row, 0, nullptr);
    while (true) {
        if (status == api::kNtNotFound) {
            SmsLookupStack1 stack{};
            CmsRow next;
            table->InitializeLookupStack(&stack);
            status = table->PinNextInIndex(ctx, &first, 1, 0, &next, &stack, nullptr);
            if (status == api::kOk) {
                status = row.Copy(next);
            }
            table->UnpinInIndex(ctx, &stack, 0);
            if (status != api::kOk) {
                break;
            }
        } else if (status != api::kOk) {
            break;
        }
        SmsStreamRun1 run{};
        if (row.Row.ValueLength < sizeof(run)) {
            ADD_FAILURE() << "short run row";
            break;
        }
        std::memcpy(&run, row.Row.Value, sizeof(run));
        runs.push_back(
            RunView{run.Vcn, run.Count, run.Lcn, (run.Blob.Reserved & kRefs1RunChecksummed) != 0});
        key[0] = run.Vcn + run.Count;
        status = table->FindInIndex(ctx, &first, &row, 0, nullptr);
    }
    return runs;
}

// The whole row holding the VCN (head and checksum entries).
inline std::vector<uint8_t> RunRowBytes(CmsTrCtx1* ctx, CmsStream1* stream, uint64_t vcn) {
    CmsRowWithBuffer row(ctx->MemoryManager());
    const uint64_t key[2] = {vcn, 1};
    const CmsKey search{16, reinterpret_cast<const uint8_t*>(key)};
    if (stream->RunTable()->FindInIndex(ctx, &search, &row, 0, nullptr) != api::kOk) {
        return {};
    }
    return std::vector<uint8_t>(row.Row.Value, row.Row.Value + row.Row.ValueLength);
}

// Deterministic bytes.
inline std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> out(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = uint8_t(x >> 16);
    }
    return out;
}

}  // namespace stream_test
