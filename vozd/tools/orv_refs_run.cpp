// orv_refs create and run: an engine image (no boot sector) made, and a
// script of table changes run over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/api/rwblock.h"
#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_table.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_rows.h"
#include "vozd/tools/orv_refs.h"

namespace orv_refs {

namespace {

using VOZD::CFileSystemRefs1;
using VOZD::CmsBPlusTable1;
using VOZD::CmsTrCtx1;

// The schema of the script's tables: 64-bit keys, rows up to 4 KiB.
constexpr uint32_t kScriptSchema = 0x1F0;
constexpr uint32_t kMaxValue = 1024;
constexpr int kCutExit = 99;

// An image file seen as a device of 512-byte sectors. With a cut set, the
// process ends right after that many writes reached the file.
class ImageDevice final : public api::IDeviceRWBlock {
public:
    ImageDevice(int fd, uint64_t size, int64_t cutAfter)
        : m_fd(fd), m_size(size), m_cutAfter(cutAfter) {}

    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_size; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (buffer == nullptr || offset > m_size || length > m_size - offset) {
            return api::kErrRead;
        }
        return Transfer(false, offset, buffer, length) ? api::kOk : api::kErrRead;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        if (offset > m_size || length > m_size - offset) {
            return api::kErrWrite;
        }
        std::vector<uint8_t> zeros;
        if (buffer == nullptr || (flags & api::kRwZero) != 0) {
            zeros.assign(length, 0);
            buffer = zeros.data();
        }
        if (!Transfer(true, offset, const_cast<void*>(buffer), length)) {
            return api::kErrWrite;
        }
        ++m_writes;
        if (m_cutAfter >= 0 && m_writes >= m_cutAfter) {
            std::_Exit(kCutExit);
        }
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t* returned) override {
        if (returned != nullptr) {
            *returned = 0;
        }
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

private:
    bool Transfer(bool write, uint64_t offset, void* buffer, size_t length) {
        auto* p = static_cast<uint8_t*>(buffer);
        while (length > 0) {
            const ssize_t n = write ? ::pwrite(m_fd, p, length, off_t(offset))
                                    : ::pread(m_fd, p, length, off_t(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            p += n;
            offset += uint64_t(n);
            length -= size_t(n);
        }
        return true;
    }

    int m_fd;
    uint64_t m_size;
    int64_t m_cutAfter;
    int64_t m_writes = 0;
};

// The engine's services for one command.
struct Services {
    core::TLog* log = nullptr;
    core::TMemMgr* mm = nullptr;
    Services() {
        log = new core::TLog("orv_refs", 0);
        mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    }
    ~Services() {
        mm->Release();
        log->Release();
    }
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;
};

int Fail(const char* what, api::Result status) {
    std::fprintf(stderr, "orv_refs: %s failed: 0x%08" PRIX32 "\n", what, uint32_t(status));
    std::printf("0x%08" PRIX32 "\n", uint32_t(status));
    return 1;
}

bool OpenImage(const char* path, int* fd, uint64_t* size) {
    *fd = ::open(path, O_RDWR);
    if (*fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(*fd, &st) != 0 || st.st_size <= 0) {
        ::close(*fd);
        return false;
    }
    *size = uint64_t(st.st_size);
    return true;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out->push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

bool ParseNumber(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || text[0] == '-') {
        return false;
    }
    *value = n;
    return true;
}

// The script's table: opened, or made when absent.
api::Result OpenTable(CFileSystemRefs1* volume, CmsTrCtx1* ctx, uint64_t objectId,
                      CmsBPlusTable1** table) {
    VOZD::CmsSchemaTable1* schemas = volume->GetSchemaTable();
    if (schemas->Find(kScriptSchema) == nullptr) {
        const VOZD::SmsSchemaAndProperty1 record =
            VOZD::Refs1BuiltInSchema(1, 1, 0, 0x3668, 0xC0, 0, 0x4000, 0x1000, 0);
        const api::Result status = schemas->RegisterSchema(ctx, kScriptSchema, &record);
        if (status != api::kOk && status != api::kNtObjectNameCollision) {
            return status;
        }
    }
    api::Result status =
        volume->CreateDurableTableObject(table, ctx, objectId, kScriptSchema, true, false);
    if (status == api::kNtNotFound) {
        status =
            volume->CreateDurableTableObject(table, ctx, objectId, kScriptSchema, false, false);
    }
    if (status == api::kOk) {
        status = ctx->Commit(false);
    }
    return status;
}

api::Result Dump(CmsTrCtx1* ctx, CmsBPlusTable1* table) {
    VOZD::CmsMatchAllCursor1* cursor = nullptr;
    api::Result status = ctx->PopCursor(&cursor);
    if (status != api::kOk) {
        return status;
    }
    VOZD::CmsRowWithBuffer* row = nullptr;
    status = ctx->PopRow(&row);
    if (status != api::kOk) {
        ctx->PushCursor(cursor);
        return status;
    }
    uint64_t zero = 0;
    const VOZD::CmsRow start(&zero, 8, nullptr, 0);
    cursor->ReInit(table, &start);
    uint32_t flags = VOZD::kRefs1EnumForward;
    for (;;) {
        status = table->Enumerate(ctx, cursor, flags, row, 0);
        if (status != api::kOk) {
            break;
        }
        flags = VOZD::kRefs1EnumForward | VOZD::kRefs1EnumStep;
        uint64_t key = 0;
        if (row->Row.Key.Length == 8) {
            std::memcpy(&key, row->Row.Key.Data, 8);
        }
        std::printf("%" PRIu64 "\t", key);
        for (uint32_t i = 0; i < row->Row.ValueLength; ++i) {
            std::printf("%02x", row->Row.Value[i]);
        }
        std::printf("\n");
    }
    cursor->ReInit(nullptr, nullptr);
    ctx->PushRow(row);
    ctx->PushCursor(cursor);
    return status == api::kNtNoMoreMatches || status == api::kNtNotFound ? api::kOk : status;
}

using TableMap = std::map<uint64_t, CmsBPlusTable1*>;

// Writes the trees of the script's tables.
api::Result UpdateTables(CmsTrCtx1* ctx, const TableMap& tables) {
    for (const auto& entry : tables) {
        api::Result status = entry.second->UpdateBoundTrees(ctx, nullptr, 3, nullptr);
        if (status == api::kOk) {
            status = ctx->Commit(false);
        }
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

// Writes the tables' trees and a checkpoint record.
api::Result CheckpointVolume(CFileSystemRefs1* volume, CmsTrCtx1* ctx, const TableMap& tables) {
    api::Result status = UpdateTables(ctx, tables);
    if (status != api::kOk) {
        return status;
    }
    status = volume->FlushFlags(ctx, 1, nullptr, 0);
    if (status == api::kOk) {
        status = ctx->Commit(false);
    }
    return status;
}

int RunScript(CFileSystemRefs1* volume, CmsTrCtx1* ctx, FILE* in) {
    // A table stays open for the whole run: a table made in this run has
    // no object-table row until its first tree update.
    TableMap tables;
    CmsBPlusTable1* table = nullptr;
    char line[8192];
    int result = 0;
    while (result == 0 && std::fgets(line, sizeof(line), in) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (text.empty() || text[0] == '#') {
            continue;
        }
        std::vector<std::string> words;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find(' ', at);
            words.push_back(text.substr(at, end == std::string::npos ? end : end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        const std::string& verb = words[0];
        uint64_t number = 0;
        api::Result status = api::kOk;
        if (verb == "table" && words.size() == 2 && ParseNumber(words[1], &number)) {
            const auto found = tables.find(number);
            if (found != tables.end()) {
                table = found->second;
            } else {
                table = nullptr;
                status = OpenTable(volume, ctx, number, &table);
                if (status == api::kOk) {
                    tables[number] = table;
                }
            }
        } else if ((verb == "put" && words.size() == 3) || (verb == "del" && words.size() == 2)) {
            std::vector<uint8_t> value;
            if (!ParseNumber(words[1], &number) ||
                (verb == "put" && (!ParseHex(words[2], &value) || value.size() > kMaxValue))) {
                std::fprintf(stderr, "orv_refs: bad line: %s\n", text.c_str());
                result = 2;
                break;
            }
            if (table == nullptr) {
                std::fprintf(stderr, "orv_refs: no table before: %s\n", text.c_str());
                result = 2;
                break;
            }
            const VOZD::CmsRow row(&number, 8, value.data(), uint32_t(value.size()));
            if (verb == "put") {
                status = table->InsertRow(ctx, &row, 90, 0);
                if (status == VOZD::kNtRowExists) {
                    status = table->MsUpdateRows(ctx, &row);
                }
            } else {
                status = table->DeleteRow(ctx, &row, 0);
            }
        } else if (verb == "commit" && words.size() == 1) {
            status = ctx->Commit(false);
        } else if (verb == "abort" && words.size() == 1) {
            status = ctx->Abort();
        } else if (verb == "checkpoint" && words.size() == 1) {
            status = CheckpointVolume(volume, ctx, tables);
        } else if (verb == "dump" && words.size() == 1) {
            if (table == nullptr) {
                std::fprintf(stderr, "orv_refs: no table before dump\n");
                result = 2;
                break;
            }
            status = Dump(ctx, table);
        } else {
            std::fprintf(stderr, "orv_refs: bad line: %s\n", text.c_str());
            result = 2;
            break;
        }
        if (status != api::kOk) {
            result = Fail(verb.c_str(), status);
            ctx->Abort();
        }
    }
    if (result == 0) {
        // What the script left uncommitted is kept, as its last commit would.
        api::Result status = ctx->Commit(false);
        if (status == api::kOk) {
            status = UpdateTables(ctx, tables);
        }
        if (status != api::kOk) {
            result = Fail("update", status);
            ctx->Abort();
        }
    }
    for (const auto& entry : tables) {
        entry.second->Release();
    }
    return result;
}

int ParseVersion(const char* text) {
    if (std::strcmp(text, "1") != 0) {
        std::fprintf(stderr, "orv_refs: only version 1 is built\n");
        return 2;
    }
    return 0;
}

}  // namespace

int Create(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orv_refs create 1 IMAGE\n");
        return 2;
    }
    if (ParseVersion(argv[0]) != 0) {
        return 2;
    }
    int fd = -1;
    uint64_t size = 0;
    if (!OpenImage(argv[1], &fd, &size)) {
        std::fprintf(stderr, "orv_refs: cannot open %s\n", argv[1]);
        return 2;
    }
    int result = 0;
    {
        Services services;
        ImageDevice device(fd, size, -1);
        CFileSystemRefs1* volume =
            CFileSystemRefs1::Create(services.mm, nullptr, nullptr, services.log);
        if (volume == nullptr) {
            ::close(fd);
            return Fail("create", api::kErrNoMemory);
        }
        uint8_t guid[16];
        std::random_device random;
        for (uint8_t& byte : guid) {
            byte = uint8_t(random());
        }
        guid[6] = uint8_t((guid[6] & 0x0F) | 0x40);
        guid[8] = uint8_t((guid[8] & 0x3F) | 0x80);
        api::Result status = volume->InitFromDevice(&device);
        CmsTrCtx1* ctx = volume->GetVolumeContext();
        if (status == api::kOk) {
            status = volume->Start(ctx, guid, 8192, 80);
        }
        if (status == api::kOk) {
            status = ctx->Commit(false);
        }
        if (status == api::kOk) {
            status = volume->Shutdown(ctx, 3, nullptr, 0);
        }
        if (status != api::kOk) {
            result = Fail("create", status);
        }
        volume->Destroy();
    }
    ::close(fd);
    return result;
}

int Run(int argc, char** argv) {
    int64_t cutAfter = -1;
    if (argc == 4 && std::strcmp(argv[2], "--cut-after") == 0) {
        uint64_t n = 0;
        if (!ParseNumber(argv[3], &n) || n == 0 || n > uint64_t{INT64_MAX}) {
            std::fprintf(stderr, "orv_refs: bad --cut-after\n");
            return 2;
        }
        cutAfter = int64_t(n);
    } else if (argc != 2) {
        std::fprintf(stderr, "usage: orv_refs run 1 IMAGE [--cut-after N] < SCRIPT\n");
        return 2;
    }
    if (ParseVersion(argv[0]) != 0) {
        return 2;
    }
    int fd = -1;
    uint64_t size = 0;
    if (!OpenImage(argv[1], &fd, &size)) {
        std::fprintf(stderr, "orv_refs: cannot open %s\n", argv[1]);
        return 2;
    }
    int result = 0;
    {
        Services services;
        ImageDevice device(fd, size, cutAfter);
        CFileSystemRefs1* volume =
            CFileSystemRefs1::Create(services.mm, nullptr, nullptr, services.log);
        if (volume == nullptr) {
            ::close(fd);
            return Fail("start", api::kErrNoMemory);
        }
        CmsTrCtx1* ctx = volume->GetVolumeContext();
        api::Result status = volume->InitFromDevice(&device);
        if (status == api::kOk) {
            status = volume->Start(ctx, nullptr, 0, 0);
        }
        if (status == api::kOk) {
            status = ctx->Commit(false);
        }
        if (status != api::kOk) {
            result = Fail("start", status);
        } else {
            result = RunScript(volume, ctx, stdin);
            status = volume->Shutdown(ctx, 3, nullptr, 0);
            if (status != api::kOk && result == 0) {
                result = Fail("shutdown", status);
            }
        }
        volume->Destroy();
    }
    std::fflush(stdout);
    ::close(fd);
    return result;
}

}  // namespace orv_refs
