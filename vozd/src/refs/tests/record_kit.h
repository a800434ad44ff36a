// What the file-record tests share: a started engine volume in memory with
// the volume table schemas and a clock the test sets, and the steps that
// make a directory and a file the way the directory code makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/api/time.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace record_test {

using namespace VOZD;

class FakeTime final : public api::ITime {
public:
    int64_t Time() override { return now; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
    int64_t now = 0x01D9000000000000;
};

inline constexpr size_t kVolumeBytes = size_t{4096} * kRefs1BlockSize;  // 64 MiB
inline constexpr uint64_t kSpare = 64;
inline constexpr uint64_t kFirst = 8;
inline const uint8_t kGuid[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A name as UTF-16 units.
inline std::vector<uint16_t> Units(const char* text) {
    std::vector<uint16_t> out;
    for (const char* p = text; *p != 0; ++p) {
        out.push_back(uint16_t(uint8_t(*p)));
    }
    return out;
}

// The standard information a record's table holds now.
inline bool StoredStdInfo(CmsTrCtx1* ctx, CmsBPlusTable1* table, RefsStdInfo1* info) {
    SmsLookupStack1* stack = nullptr;
    if (ctx->PopLookupStack(&stack) != api::kOk) {
        return false;
    }
    uint8_t* data = nullptr;
    uint32_t length = 0;
    const bool ok = table->PinDataWithRoot(ctx, false, &data, &length, stack, false) == api::kOk &&
                    length >= sizeof(RefsStdInfo1);
    if (ok) {
        std::memcpy(info, data, sizeof(*info));
    }
    CmsBPlusTable1::CleanupLookupStack(ctx, stack, false);
    ctx->PushLookupStack(stack);
    return ok;
}

// The row of a key copied out, empty when there is none (status in *status).
inline std::vector<uint8_t> RowValue(CmsTrCtx1* ctx, CmsTable1* table, const CmsKey& key,
                                     Result* status = nullptr) {
    CmsRowWithBuffer* row = nullptr;
    std::vector<uint8_t> out;
    if (ctx->PopRow(&row) != api::kOk) {
        return out;
    }
    // Child tables keep meta keys: FindRow puts the prefix on.
    const CmsRow search(key.Data, key.Length, nullptr, 0);
    const Result st = table->FindRow(ctx, &search, row, 0);
    if (st == api::kOk) {
        out.assign(row->Row.Value, row->Row.Value + row->Row.ValueLength);
    }
    if (status != nullptr) {
        *status = st;
    }
    ctx->PushRow(row);
    return out;
}

struct Volume {
    refs1_test::EngineServices services;
    testing_dev::MemDevice device{kVolumeBytes, 512};
    FakeTime clock;
    api::IDeviceRWBlock* target = &device;
    CFileSystemRefs1* volume = nullptr;

    // A new volume on the memory device, or (make false) nothing yet.
    explicit Volume(bool make = true) {
        if (make) {
            Open(kGuid);
        }
    }
    ~Volume() { Close(); }

    // Starts the volume on target (new with a guid); the status of the
    // first step that fails, the volume left for Close.
    Result TryOpen(const uint8_t* guid) {
        volume = CFileSystemRefs1::Create(services.mm, services.strings, &clock, services.log);
        if (volume == nullptr) {
            return api::kErrNoMemory;
        }
        Result status = volume->InitFromDevice(target);
        if (status == api::kOk) {
            status = volume->Start(Ctx(), guid, kSpare, kFirst);
        }
        if (status == api::kOk) {
            status = volume->GetSchemaTable()->InitializeRefsSchemas(Ctx());
        }
        if (status == api::kOk) {
            status = Ctx()->Commit(false);
        }
        return status;
    }
    // Down without judging the shutdown (a volume whose device was cut: a
    // shutdown that fails is repeated with writes suppressed, as nothing
    // reaches the device any more, so that it lets go of all it holds).
    Result CloseQuietly() {
        Result status = api::kOk;
        if (volume != nullptr) {
            status = volume->Shutdown(nullptr, 3, nullptr, 0);
            if (status != api::kOk) {
                volume->SetVolumeFlags(kRefs1WritesSuppressed);
                volume->Shutdown(nullptr, 3, nullptr, 0);
            }
            volume->Destroy();
            volume = nullptr;
        }
        return status;
    }

    void Open(const uint8_t* guid) {
        volume = CFileSystemRefs1::Create(services.mm, services.strings, &clock, services.log);
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(volume->InitFromDevice(target), api::kOk);
        ASSERT_EQ(volume->Start(Ctx(), guid, kSpare, kFirst), api::kOk) << services.Lines();
        ASSERT_EQ(volume->GetSchemaTable()->InitializeRefsSchemas(Ctx()), api::kOk);
        ASSERT_EQ(Ctx()->Commit(false), api::kOk);
    }
    void Close() {
        if (volume != nullptr) {
            EXPECT_EQ(volume->Shutdown(nullptr, 3, nullptr, 0), api::kOk) << services.Lines();
            volume->Destroy();
            volume = nullptr;
        }
    }
    // Down and up again: what is read now comes from the device.
    void Restart() {
        Close();
        Open(nullptr);
    }
    CmsTrCtx1* Ctx() const { return volume->GetVolumeContext(); }

    // A new directory record of the object id, its tables and fixed rows
    // made and committed (the root when parent is null).
    CFileReFsRecord1* NewDirectory(uint64_t objectId, CFileReFsRecord1* parent = nullptr,
                                   const char* name = nullptr) {
        CFileReFsRecord1* dir = CFileReFsRecord1::Make(volume, SmsBigIdentifier1{objectId, 0});
        EXPECT_NE(dir, nullptr);
        std::vector<uint16_t> units = name != nullptr ? Units(name) : std::vector<uint16_t>{};
        EXPECT_EQ(dir->Create(0, units.empty() ? nullptr : units.data(), uint32_t(units.size())),
                  api::kOk);
        if (parent != nullptr) {
            dir->SetParent(parent);
        }
        EXPECT_EQ(dir->InitFromDisk(Ctx(), false, false,
                                    parent != nullptr ? parent->DirectoryTable() : nullptr),
                  api::kOk)
            << services.Lines();
        EXPECT_EQ(dir->RefsInitializeFcbAndStdInfo(Ctx(), true, false, 0), api::kOk);
        EXPECT_EQ(dir->CreateIndex(Ctx()), api::kOk);
        EXPECT_EQ(Ctx()->Commit(false), api::kOk);
        // As the directory code does: the new table reaches the object
        // table, so it opens again once this record is gone.
        EXPECT_EQ(dir->FlushIndex(Ctx(), 1), api::kOk) << services.Lines();
        EXPECT_EQ(dir->FlushIndex(Ctx(), 3), api::kOk) << services.Lines();
        EXPECT_EQ(Ctx()->Commit(false), api::kOk);
        return dir;
    }
    // An existing directory record read back from disk.
    CFileReFsRecord1* OpenDirectory(uint64_t objectId, Result* status = nullptr) {
        CFileReFsRecord1* dir = CFileReFsRecord1::Make(volume, SmsBigIdentifier1{objectId, 0});
        EXPECT_NE(dir, nullptr);
        Result st = dir->InitFromDisk(Ctx(), true, false, nullptr);
        if (st == api::kOk) {
            st = dir->RefsUpdateFcbInfoFromDisk(Ctx());
        }
        if (st == api::kOk) {
            st = Ctx()->Commit(false);
        } else {
            Ctx()->Abort();
        }
        if (status != nullptr) {
            *status = st;
        } else {
            EXPECT_EQ(st, api::kOk) << services.Lines();
        }
        return dir;
    }

    // A new file in the directory as the directory code makes one: its
    // table and file-id row, the record, its data stream and its rows.
    CFileReFsRecord1* NewFile(CFileReFsRecord1* dir, const char* name, uint32_t attributes = 0) {
        CmsTrCtx1* ctx = Ctx();
        const std::vector<uint16_t> units = Units(name);
        const SmsBigIdentifier1 id{dir->Id().High, dir->NextFileNumber++};
        RefsNameKey1* key =
            Refs1MakeNameKey(services.mm, kRefs1NameFile, units.data(), uint32_t(units.size()));
        EXPECT_NE(key, nullptr);
        const CmsKey tableKey = key->Key();
        CmsBPlusTable1* table = nullptr;
        EXPECT_EQ(volume->CreateDurableChildTable(&table, ctx, dir->DirectoryTable(), &tableKey,
                                                  false, false),
                  api::kOk)
            << services.Lines();
        EXPECT_EQ(dir->RefsCreateFileId(ctx, key, nullptr, id), api::kOk);
        const uint64_t next = dir->NextFileNumber;
        EXPECT_EQ(dir->FileTable()->UpdateDataWithRoot(ctx, &next, 8, kRefs1StdInfoNextFileNumber),
                  api::kOk);
        Refs1FreeNameKey(services.mm, key);
        CFileReFsRecord1* file = CFileReFsRecord1::Make(volume, id);
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(file->Create(0, units.data(), uint32_t(units.size())), api::kOk);
        EXPECT_EQ(ctx->Commit(false), api::kOk);
        file->SetParent(dir);
        file->SetFileTable(table);
        file->SecurityHash = dir->SecurityHash;
        file->SecurityIndex = dir->SecurityIndex;
        EXPECT_EQ(file->InitFromDisk(ctx, false, true, dir->DirectoryTable()), api::kOk)
            << services.Lines();
        CmsStream1* stream = nullptr;
        EXPECT_EQ(table->MsCreateStream(&stream, ctx, &CFileReFsRecord1::s_DataStream, id.Low,
                                        kRefs1StreamCreateNew | kRefs1StreamCreateRowExists, 0),
                  api::kOk)
            << services.Lines();
        file->LinkStream(stream);
        EXPECT_EQ(file->RefsInitializeFcbAndStdInfo(ctx, false, false, attributes), api::kOk);
        EXPECT_EQ(file->RefsInsertStreamAttribute(ctx, 0), api::kOk);
        if (stream != nullptr) {
            stream->InitializeEmptyStream(ctx);
        }
        EXPECT_EQ(ctx->Commit(false), api::kOk) << services.Lines();
        return file;
    }
    // An existing file of the directory opened from disk with its stream.
    CFileReFsRecord1* OpenFile(CFileReFsRecord1* dir, uint64_t number, const char* name,
                               Result* status = nullptr) {
        const std::vector<uint16_t> units = Units(name);
        CFileReFsRecord1* file =
            CFileReFsRecord1::Make(volume, SmsBigIdentifier1{dir->Id().High, number});
        EXPECT_NE(file, nullptr);
        Result st = file->Init2(Ctx(), units.data(), uint32_t(units.size()), dir);
        if (st == api::kOk) {
            st = Ctx()->Commit(false);
        } else {
            Ctx()->Abort();
        }
        if (status != nullptr) {
            *status = st;
        } else {
            EXPECT_EQ(st, api::kOk) << services.Lines();
        }
        return file;
    }
};

}  // namespace record_test
