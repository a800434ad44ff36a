// orv_refs create 3 and run 3: a ReFS 3.x engine image (no boot sector)
// made, and a script of table changes run over it. The geometry comes from
// the image's size and --cluster (4096 or 65536, default 4096).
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
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs_rows.h"
#include "vozd/tools/orv_refs.h"

namespace orv_refs {

namespace {

using VOZD::CFileSystemRefs;
using VOZD::CmsBPlusTable;
using VOZD::CmsTrCtx;

// The schema of the script's tables: 64-bit keys, the volume's page size,
// rows up to a quarter page.
constexpr uint32_t kScriptSchema = 0x1F0;
// Limit in bytes after decoding, so a `put` line may carry up to 2048 hexadecimal digits.
constexpr uint32_t kMaxValue = 1024;
// Differs from the 0, 1 and 2 the commands return, so a caller can tell a planned cut from a
// failure.
constexpr int kCutExit = 99;
constexpr uint32_t kSignature = 0x33534652;  // stands in until the superblock sets it

// An image file seen as a device of 512-byte sectors. With a cut set, the
// process ends right after that many writes reached the file.
class ImageDevice final : public api::IDeviceRWBlock {
public:
    // The descriptor is borrowed: Close and Destroy do nothing, and whoever opened the image
    // closes it after the device is gone. A negative cutAfter means no cut.
    ImageDevice(int fd, uint64_t size, int64_t cutAfter)
        : m_fd(fd), m_size(size), m_cutAfter(cutAfter) {}

    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_size; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        // Comparing the length with m_size - offset avoids the wrap that offset + length could
        // have; the offset test before it keeps the subtraction from going below zero.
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
        // Declared outside the branch because `buffer` may point into it until Transfer has
        // finished. A null buffer or kRwZero writes zeros, and the flag wins even when a buffer is
        // given.
        std::vector<uint8_t> zeros;
        if (buffer == nullptr || (flags & api::kRwZero) != 0) {
            zeros.assign(length, 0);
            buffer = zeros.data();
        }
        if (!Transfer(true, offset, const_cast<void*>(buffer), length)) {
            return api::kErrWrite;
        }
        // Counts completed WriteBytes calls, not the pwrite calls inside Transfer; refused and
        // failed writes do not count.
        ++m_writes;
        // With a cut of 3 the third write is in the file and a fourth never starts. _Exit runs no
        // destructors, so neither the volume's shutdown nor its destruction can add writes after
        // the cut.
        if (m_cutAfter >= 0 && m_writes >= m_cutAfter) {
            std::_Exit(kCutExit);
        }
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return ::fsync(m_fd) == 0 ? api::kOk : api::kErrWrite; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t* returned) override {
        if (returned != nullptr) {
            *returned = 0;
        }
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

private:
    // One call may move fewer bytes than asked, so the loop goes on from where it stopped: if 4096
    // of 8192 bytes were moved, the next call asks for the other 4096 at offset + 4096. On
    // failure, part of the range may already have been transferred.
    bool Transfer(bool write, uint64_t offset, void* buffer, size_t length) {
        auto* p = static_cast<uint8_t*>(buffer);
        while (length > 0) {
            const ssize_t n = write ? ::pwrite(m_fd, p, length, off_t(offset))
                                    : ::pread(m_fd, p, length, off_t(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A read of 0 bytes means the file ends before the requested range; treating it as a
            // failure also keeps the loop from running forever.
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

// Owns one reference to the log and one to the memory manager and gives them back with Release.
// Copying is deleted because a copy would release them a second time.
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

// stderr names the step that failed, while stdout gets the bare code, so a test that compares
// stdout sees the status among the results. The returned 1 becomes the exit status.
int Fail(const char* what, api::Result status) {
    std::fprintf(stderr, "orv_refs: %s failed: 0x%08" PRIX32 "\n", what, uint32_t(status));
    std::printf("0x%08" PRIX32 "\n", uint32_t(status));
    return 1;
}

// Decimal digits only. The first-character test keeps out the signs and leading spaces that
// strtoull would take. Twenty characters are enough for the largest 64-bit value,
// 18446744073709551615; a larger 20-digit number is caught through errno.
bool ParseNumber(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 20 || text[0] < '0' || text[0] > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return false;
    }
    *value = n;
    return true;
}

// Two digits make one byte, high half first, in either case: "0aFF" gives 0A FF. Empty text
// succeeds with no bytes. On a bad digit `out` keeps the bytes decoded before it, so callers must
// not use it after false.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out->push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

// The words after IMAGE: --cluster N and (for run) --cut-after N.
struct Options {
    // Points into argv and is not a copy.
    const char* image = nullptr;
    uint32_t cluster = 4096;
    int64_t cutAfter = -1;
};

bool ParseOptions(int argc, char** argv, bool allowCut, Options* o) {
    if (argc < 2 || std::strcmp(argv[0], "3") != 0) {
        return false;
    }
    o->image = argv[1];
    // Options come in pairs of name and value, in either order; a repeated one overrides the
    // earlier, and a name without a value is refused.
    for (int i = 2; i < argc; i += 2) {
        uint64_t n = 0;
        if (i + 1 >= argc || !ParseNumber(argv[i + 1], &n)) {
            return false;
        }
        // A cluster size other than these two, a cut of 0, and --cut-after when allowCut is false
        // (as for create) all end in the refusal below.
        if (std::strcmp(argv[i], "--cluster") == 0 && (n == 4096 || n == 65536)) {
            o->cluster = uint32_t(n);
        } else if (allowCut && std::strcmp(argv[i], "--cut-after") == 0 && n != 0 &&
                   n <= uint64_t{INT64_MAX}) {
            o->cutAfter = int64_t(n);
        } else {
            return false;
        }
    }
    return true;
}

// The file must already exist with its final size, because no O_CREAT is given and the volume's
// geometry is taken from that size. On success the caller owns the descriptor; on failure none is
// left open.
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

// The script's schema record: a 24-byte head and the property definition.
struct ScriptSchema {
    // Aligned to 8 because the bytes are read through structure pointers. Fields not set in the
    // constructor stay zero.
    alignas(8) uint8_t bytes[80] = {};
    ScriptSchema() {
        const uint32_t length = 80;
        const uint32_t offset = 24;
        std::memcpy(bytes, &length, 4);
        std::memcpy(bytes + 4, &offset, 4);
        auto* d = reinterpret_cast<VOZD::SmsPropertyDef*>(bytes + 24);
        // The definition fills the rest of the record: 80 - 24 = 56.
        d->DefinitionLength = 56;
        d->KeyType = 1;  // 64-bit keys
        d->RootCheckId = kScriptSchema;
        d->SchemaId = kScriptSchema;
        d->PageSize = VOZD::kRefs3SchemaPageSizeDefault;
        d->MaxRowSize = VOZD::kRefs3SchemaMaxRowDefault;
    }
    const VOZD::SmsSchemaAndProperty* Get() const {
        return reinterpret_cast<const VOZD::SmsSchemaAndProperty*>(bytes);
    }
};

// Gives a table handle for the object id, registering the script's schema first if this volume
// does not have it yet. RunScript keeps the handle and releases it at the end.
api::Result OpenTable(CFileSystemRefs* volume, CmsTrCtx* ctx, uint64_t objectId,
                      CmsBPlusTable** table) {
    VOZD::CmsSchemaTable* schemas = volume->GetSchemaTable();
    if (schemas == nullptr) {
        return api::kNtNotSupported;
    }
    if (schemas->Find(kScriptSchema) == nullptr) {
        // Static, so the record outlives this call and the volume as well, whatever the schema
        // table keeps of the pointer.
        static const ScriptSchema record;
        const api::Result status = schemas->RegisterSchema(ctx, kScriptSchema, record.Get());
        // A collision means the schema is already there, which is as good as having registered it.
        if (status != api::kOk && status != api::kNtObjectNameCollision) {
            return status;
        }
    }
    // The two calls differ in one flag. The second is made only when the first reports
    // kNtNotFound, so a table that exists is taken as it is and other errors are returned at once.
    api::Result status =
        volume->CreateDurableTableObject(table, ctx, objectId, kScriptSchema, true, false);
    if (status == api::kNtNotFound) {
        status =
            volume->CreateDurableTableObject(table, ctx, objectId, kScriptSchema, false, false);
    }
    if (status == api::kOk) {
        // This is the same context the script's rows use, so a `table` line that opens a table
        // also commits the changes made before it, and a later `abort` no longer covers them.
        status = ctx->Commit();
    }
    return status;
}

// Prints each row as its decimal key, a tab and the value in hexadecimal. The cursor and the row
// are borrowed from the context, and each path that got them pushes them back.
api::Result Dump(CmsTrCtx* ctx, CmsBPlusTable* table) {
    VOZD::CmsMatchAllCursor* cursor = nullptr;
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
    // Zero is the smallest 64-bit key, so the walk starts before or at the first row. `start`
    // refers to this variable, which therefore lives as long as the walk.
    uint64_t zero = 0;
    const VOZD::CmsRow start(&zero, 8, nullptr, 0);
    cursor->ReInit(table, &start);
    uint32_t flags = VOZD::kRefs3EnumForward;
    for (;;) {
        status = table->Enumerate(ctx, cursor, flags, row, 0);
        if (status != api::kOk) {
            break;
        }
        // The first call looks up the starting position; later ones add the step flag to move past
        // the row just returned.
        flags = VOZD::kRefs3EnumForward | VOZD::kRefs3EnumStep;
        uint64_t key = 0;
        // The length check keeps memcpy inside the key; a key of another length is printed as 0.
        if (row->Row.Key.Length == 8) {
            std::memcpy(&key, row->Row.Key.Data, 8);
        }
        std::printf("%" PRIu64 "\t", key);
        for (uint32_t i = 0; i < row->Row.ValueLength; ++i) {
            std::printf("%02x", row->Row.Value[i]);
        }
        std::printf("\n");
    }
    ctx->PushRow(row);
    ctx->PushCursor(cursor);
    // The loop ends only through a status, so running out of rows is the normal end, and
    // kNtNotFound is accepted in the same way. Other codes are real failures.
    return status == api::kNtNoMoreMatches || status == api::kNtNotFound ? api::kOk : status;
}

using TableMap = std::map<uint64_t, CmsBPlusTable*>;

// Writes the trees of the script's tables.
api::Result UpdateTables(CmsTrCtx* ctx, const TableMap& tables) {
    // Goes by ascending object id and commits after each tree. If one table fails, those before it
    // are already committed and those after it are not touched.
    for (const auto& entry : tables) {
        api::Result status = entry.second->UpdateTree(ctx, nullptr, 3, nullptr, nullptr);
        if (status == api::kOk) {
            status = ctx->Commit();
        }
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

// The tables' trees, then a checkpoint record.
api::Result CheckpointVolume(CFileSystemRefs* volume, CmsTrCtx* ctx, const TableMap& tables) {
    // The order matters: the checkpoint record is asked for only after the trees of the script's
    // tables have been written and committed.
    api::Result status = UpdateTables(ctx, tables);
    if (status == api::kOk) {
        status = volume->Checkpoint(ctx, VOZD::kRefs3CkptWriteRecord, nullptr, 0, nullptr);
    }
    if (status == api::kOk) {
        status = ctx->Commit();
    }
    return status;
}

// Runs one command a line until the input ends or `result` leaves 0: 1 for an engine error, 2 for
// a line that cannot be run. `table` sets the current table, which `put`, `del` and `dump` then
// use.
int RunScript(CFileSystemRefs* volume, CmsTrCtx* ctx, FILE* in) {
    TableMap tables;
    CmsBPlusTable* table = nullptr;
    // Has ample room for the longest useful line: "put ", a 20-digit key, a space and 2048 digits
    // are 2073 characters.
    char line[8192];
    int result = 0;
    while (result == 0 && std::fgets(line, sizeof(line), in) != nullptr) {
        std::string text(line);
        // Removing '\r' as well lets scripts with CRLF line ends run.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (text.empty() || text[0] == '#') {
            continue;
        }
        std::vector<std::string> words;
        // Exactly one space separates words, so a doubled space makes an empty word: "put 5  0a"
        // has four words and is refused. One space at the end adds no word, but "put 5" followed
        // by two spaces has an empty third word and stores an empty value.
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
            // A table named again reuses its handle. The map thus holds one handle for each id,
            // and the loop at the end releases each once.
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
            // The whole line is checked before the engine is called, so a bad one changes nothing.
            // Leaving with result 2 also skips the final commit.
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
            if (verb == "put") {
                const VOZD::CmsRow row(&number, 8, value.data(), uint32_t(value.size()));
                status = table->AddToIndex(ctx, &row, 90, 0, nullptr, nullptr, nullptr, 0);
                // `put` means insert or replace: the row is added first, and if its key is already
                // taken the existing row is updated.
                if (status == VOZD::kNtRowExists) {
                    status = table->UpdateInIndex(ctx, &row);
                }
            } else {
                // The key is the number's 8 bytes in host order, the same form `put` stores and
                // Dump reads back.
                const VOZD::CmsKey key{8, reinterpret_cast<uint8_t*>(&number)};
                status = table->DeleteFromIndex(ctx, &key, 0);
            }
        } else if (verb == "commit" && words.size() == 1) {
            status = ctx->Commit();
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
        // The first engine error ends the script. It is reported under the verb's name, the
        // uncommitted changes are rolled back, and the loop condition stops the reading.
        if (status != api::kOk) {
            result = Fail(verb.c_str(), status);
            ctx->Abort();
        }
    }
    if (result == 0) {
        // What the script left uncommitted is kept, as its last commit would.
        api::Result status = ctx->Commit();
        if (status == api::kOk) {
            status = UpdateTables(ctx, tables);
        }
        if (status != api::kOk) {
            result = Fail("update", status);
            ctx->Abort();
        }
    }
    // Runs after failures too. The handles have to go here, before the callers shut the volume
    // down and destroy it.
    for (const auto& entry : tables) {
        entry.second->Release();
    }
    return result;
}

// The volume over the image, its geometry from the size and cluster size.
struct Engine {
    // The member order is needed: the volume uses the device and the services, so the destructor's
    // body destroys it first, and the members then go in reverse order, the device before the log
    // and the memory manager.
    Services services;
    ImageDevice device;
    CFileSystemRefs* volume = nullptr;

    Engine(int fd, uint64_t size, int64_t cutAfter) : device(fd, size, cutAfter) {
        // Without the roll-back functions an abort would keep its changes.
        VOZD::Refs3InstallUndoHandlers();
        // May be null; both commands test for it before use, and the destructor skips it.
        volume = CFileSystemRefs::Create(services.mm, nullptr, nullptr, services.log);
    }
    ~Engine() {
        if (volume != nullptr) {
            volume->Destroy();
        }
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
};

}  // namespace

// Lays a new volume over an existing file. Each step runs only if those before it gave kOk, so the
// status reported at the end is that of the first failure.
int Create3(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, false, &o)) {
        std::fprintf(stderr, "usage: orv_refs create 3 IMAGE [--cluster 4096|65536]\n");
        return 2;
    }
    int fd = -1;
    uint64_t size = 0;
    if (!OpenImage(o.image, &fd, &size)) {
        std::fprintf(stderr, "orv_refs: cannot open %s\n", o.image);
        return 2;
    }
    int result = 0;
    {
        // The inner block destroys the engine before the descriptor is closed, since its device
        // still uses the descriptor. The -1 turns the cut off.
        Engine engine(fd, size, -1);
        CFileSystemRefs* volume = engine.volume;
        if (volume == nullptr) {
            ::close(fd);
            return Fail("create", api::kErrNoMemory);
        }
        uint8_t guid[16];
        std::random_device random;
        for (uint8_t& byte : guid) {
            byte = uint8_t(random());
        }
        // Sets the version 4 and variant bits of a random GUID and keeps the other bits: in byte
        // 6, 0xAB becomes 0x4B, and in byte 8, 0xFF becomes 0xBF.
        guid[6] = uint8_t((guid[6] & 0x0F) | 0x40);
        guid[8] = uint8_t((guid[8] & 0x3F) | 0x80);
        api::Result status = volume->InitFromDevice(&engine.device, o.cluster, kSignature);
        CmsTrCtx* ctx = volume->GetVolumeContext();
        // The context is fetched whatever InitFromDevice returned, but it is used only when the
        // status is still kOk and the pointer is not null.
        if (status == api::kOk && ctx == nullptr) {
            status = api::kErrNoMemory;
        }
        if (status == api::kOk) {
            status = volume->Start(ctx, guid, 4096, 80, nullptr);
        }
        if (status == api::kOk) {
            status = ctx->Commit();
        }
        if (status == api::kOk) {
            status = volume->Shutdown(ctx, 3, nullptr, 0);
        }
        if (status != api::kOk) {
            result = Fail("create", status);
        }
    }
    ::close(fd);
    return result;
}

int Run3(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, true, &o)) {
        std::fprintf(stderr,
                     "usage: orv_refs run 3 IMAGE [--cluster 4096|65536] [--cut-after N] "
                     "< SCRIPT\n");
        return 2;
    }
    int fd = -1;
    uint64_t size = 0;
    if (!OpenImage(o.image, &fd, &size)) {
        std::fprintf(stderr, "orv_refs: cannot open %s\n", o.image);
        return 2;
    }
    int result = 0;
    {
        // The cut counts from the first write on this device, so writes made while the volume
        // starts use up part of N before the script's first line.
        Engine engine(fd, size, o.cutAfter);
        CFileSystemRefs* volume = engine.volume;
        if (volume == nullptr) {
            ::close(fd);
            return Fail("start", api::kErrNoMemory);
        }
        api::Result status = volume->InitFromDevice(&engine.device, o.cluster, kSignature);
        CmsTrCtx* ctx = volume->GetVolumeContext();
        if (status == api::kOk && ctx == nullptr) {
            status = api::kErrNoMemory;
        }
        if (status == api::kOk) {
            // Where Create3 passes a new GUID and sizes, this passes null and zeros, to start the
            // volume already in the image.
            status = volume->Start(ctx, nullptr, 0, 0, nullptr);
        }
        if (status == api::kOk) {
            status = ctx->Commit();
        }
        if (status != api::kOk) {
            result = Fail("start", status);
        } else {
            result = RunScript(volume, ctx, stdin);
            // The volume is shut down even after a failed script. Its status counts only if the
            // script succeeded, so the first error remains the exit status.
            status = volume->Shutdown(ctx, 3, nullptr, 0);
            if (status != api::kOk && result == 0) {
                result = Fail("shutdown", status);
            }
        }
    }
    std::fflush(stdout);
    ::close(fd);
    return result;
}

}  // namespace orv_refs
