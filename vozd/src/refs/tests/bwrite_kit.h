// A started engine over a sparse image for the B+ write tests: the volume,
// its transaction context, tables made from a schema, and rows read back in
// key order.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "simmac/owned_temp_dir.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_table.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_rows.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace bwrite_test {

using namespace VOZD;

using Rows = std::map<std::vector<uint8_t>, std::vector<uint8_t>>;

class Engine {
public:
    static constexpr uint64_t kImageBytes = 1ull << 30;

    Engine() {
        std::string name = plat::TempBase() + "/bwrite-XXXXXX";
        int fd = ::mkstemp(name.data());
        if (fd >= 0) {
            ::close(fd);
            path = name;
        }
        testing_dev::FileDevice::Options options;
        options.size = kImageBytes;
        device = new testing_dev::FileDevice(path, options);
        // The open device keeps the image; nothing is left behind even when
        // a run is cut short.
        if (!path.empty()) {
            ::unlink(path.c_str());
            path.clear();
        }
        volume = CFileSystemRefs1::Create(svc.mm, nullptr, nullptr, svc.log);
    }
    ~Engine() {
        if (::testing::Test::HasFailure()) {
            // The engine's error records say where a failure began.
            std::string tail = svc.capture.lines.size() > 4000
                                   ? svc.capture.lines.substr(svc.capture.lines.size() - 4000)
                                   : svc.capture.lines;
            std::fprintf(stderr, "engine log (tail):\n%s\n", tail.c_str());
        }
        if (volume != nullptr) {
            if (started) {
                volume->Shutdown(ctx, 3, nullptr, 0);
            }
            volume->Destroy();
        }
        delete device;
        if (!path.empty()) {
            ::unlink(path.c_str());
        }
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // A new volume over the image.
    Result Start() {
        if (volume == nullptr || !device->ok()) {
            return api::kErrNoMemory;
        }
        uint8_t guid[16];
        for (int i = 0; i < 16; ++i) {
            guid[i] = uint8_t(0x40 + i);
        }
        Result st = volume->InitFromDevice(device);
        ctx = volume->GetVolumeContext();
        if (st == api::kOk) {
            st = volume->Start(ctx, guid, 8192, 80);
        }
        if (st == api::kOk) {
            st = ctx->Commit(false);
        }
        started = st == api::kOk;
        return st;
    }

    // A durable table of the schema (registered on first use).
    Result MakeTable(uint32_t schemaId, const SmsSchemaAndProperty1& schema, uint64_t objectId,
                     CmsBPlusTable1** table) {
        CmsSchemaTable1* schemas = volume->GetSchemaTable();
        if (schemas->Find(schemaId) == nullptr) {
            Result st = schemas->RegisterSchema(ctx, schemaId, &schema);
            if (st != api::kOk && st != api::kNtObjectNameCollision) {
                return st;
            }
        }
        Result st = volume->CreateDurableTableObject(table, ctx, objectId, schemaId, false, false);
        if (st == api::kOk) {
            st = ctx->Commit(false);
        }
        return st;
    }

    // Every row of the table in key order, from a start key of zeros.
    Result ReadAll(CmsTable1* table, Rows* out, uint32_t startLength = 8) {
        out->clear();
        CmsMatchAllCursor1* cursor = nullptr;
        Result st = ctx->PopCursor(&cursor);
        if (st != api::kOk) {
            return st;
        }
        CmsRowWithBuffer* row = nullptr;
        st = ctx->PopRow(&row);
        if (st != api::kOk) {
            ctx->PushCursor(cursor);
            return st;
        }
        std::vector<uint8_t> zero(8, 0);
        CmsRow start(zero.data(), startLength, nullptr, 0);
        cursor->ReInit(table, &start);
        uint32_t flags = kRefs1EnumForward;
        for (;;) {
            st = table->Enumerate(ctx, cursor, flags, row, 0);
            if (st != api::kOk) {
                break;
            }
            flags = kRefs1EnumForward | kRefs1EnumStep;
            std::vector<uint8_t> key(row->Row.Key.Data, row->Row.Key.Data + row->Row.Key.Length);
            std::vector<uint8_t> value(row->Row.Value, row->Row.Value + row->Row.ValueLength);
            if (!out->emplace(std::move(key), std::move(value)).second) {
                st = api::kNtCorruptTable;  // a row returned twice
                break;
            }
        }
        cursor->ReInit(nullptr, nullptr);
        ctx->PushRow(row);
        ctx->PushCursor(cursor);
        return st == api::kNtNoMoreMatches || st == api::kNtNotFound ? api::kOk : st;
    }

    // Writes the table's tree (as the driver does before it lets a table go)
    // and drops the caller's reference.
    Result Close(CmsBPlusTable1* table) {
        Result st = ctx->Commit(false);
        if (st == api::kOk) {
            st = table->UpdateBoundTrees(ctx, nullptr, 3, nullptr);
        }
        if (st == api::kOk) {
            st = ctx->Commit(false);
        } else {
            ctx->Abort();
        }
        table->Release();
        return st;
    }

    // Writes the dirty trees and a checkpoint record.
    Result Checkpoint(CmsBPlusTable1* table) {
        Result st = table->UpdateBoundTrees(ctx, nullptr, 3, nullptr);
        if (st == api::kOk) {
            st = ctx->Commit(false);
        }
        if (st == api::kOk) {
            st = volume->FlushFlags(ctx, 1, nullptr, 0);
        }
        if (st == api::kOk) {
            st = ctx->Commit(false);
        }
        return st;
    }

    refs1_test::EngineServices svc;
    std::string path;
    testing_dev::FileDevice* device = nullptr;
    CFileSystemRefs1* volume = nullptr;
    CmsTrCtx1* ctx = nullptr;
    bool started = false;
};

// A plain schema: key type, 64-bit-keyed unless said, 16 KiB pages.
inline SmsSchemaAndProperty1 PlainSchema(uint32_t keyType, uint32_t maxRow, uint32_t flags = 0,
                                         uint32_t rootDataSize = 0xC0) {
    return Refs1BuiltInSchema(keyType, 1, 0, 0x3668, rootDataSize, 0, 0x4000, maxRow, flags);
}

}  // namespace bwrite_test
