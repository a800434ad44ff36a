// A volume as the format leaves it, and the framework's mount of it, for
// the tests of the security store and the file system's start.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace security_test {

using namespace VOZD;
using refs3_test::StartedVolume;

inline constexpr uint32_t kNewVolumeFlags = 0x184;  // as the format writes them
inline constexpr uint64_t kVerifyCluster = 35;      // inside the volume's reserved start

inline std::vector<uint8_t> Le(std::initializer_list<uint64_t> values, uint32_t width) {
    std::vector<uint8_t> out;
    for (const uint64_t v : values) {
        for (uint32_t i = 0; i < width; ++i) {
            out.push_back(uint8_t(v >> (8 * i)));
        }
    }
    return out;
}

inline api::Result Put(CmsTrCtx* ctx, CmsTable* table, uint64_t key,
                       const std::vector<uint8_t>& value) {
    const CmsRow row(&key, 8, value.data(), uint32_t(value.size()));
    return table->IsMetaTable() ? table->InsertMetaRow(ctx, &row, 0, 0, nullptr, nullptr)
                                : table->AddToIndex(ctx, &row, 0, 0, nullptr, nullptr, nullptr, 0);
}

// What the format leaves: the engine's tables (a start with a GUID) and the
// volume information table with its record, label and verify block.
inline void MakeNewVolume(StartedVolume& v, uint32_t volumeFlags) {
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v.Create(), api::kOk) << v.services.Lines();
    v.fs->GetSchemaTable()->InitializeRefsSchemas(v.ctx);
    CmsFailoverBPlusTable* pair = nullptr;
    ASSERT_EQ(v.fs->CreateDurableFailoverTableObject(&pair, v.ctx, 0x500, 0x501, 0x150, false),
              api::kOk);
    v.fs->SetVolumeInfoTable(pair);
    std::vector<uint8_t> info(448, 0);
    info[128] = 3;
    info[129] = 4;
    std::memcpy(&info[132], &volumeFlags, 4);
    ASSERT_EQ(Put(v.ctx, pair, 0x520, info), api::kOk);
    ASSERT_EQ(Put(v.ctx, pair, 0x510, Le({'N', 'e', 'w'}, 2)), api::kOk);
    ASSERT_EQ(Put(v.ctx, pair, 0x540, Le({kVerifyCluster, 1}, 8)), api::kOk);
    ASSERT_EQ(v.ctx->Commit(), api::kOk);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(pair->UpdateTree(v.ctx, nullptr, 0, nullptr, nullptr), api::kOk);
        ASSERT_EQ(v.ctx->Commit(), api::kOk);
    }
    ASSERT_EQ(v.Shutdown(), api::kOk) << v.services.Lines();
}

// A volume object the way the framework's probe makes and mounts one.
struct Mounted {
    explicit Mounted(StartedVolume& v, bool readOnlyDevice, uint64_t flags = 0) : v(v) {
        v.device->readOnly = readOnlyDevice;
        fs = static_cast<CFileSystemRefs*>(
            CreateFsRefs3(v.services.mm, v.services.strings, nullptr, v.services.log));
        devices[0] = v.device.get();
        status = fs != nullptr ? fs->Init(devices, 1, flags, &report) : api::kErrNoMemory;
    }
    ~Mounted() {
        if (fs != nullptr) {
            fs->Destroy();
        }
        v.device->readOnly = false;
    }
    StartedVolume& v;
    CFileSystemRefs* fs = nullptr;
    api::IDeviceRWBlock* devices[1] = {};
    uint64_t report = 0;
    api::Result status = api::kErrInvalid;
};

}  // namespace security_test
