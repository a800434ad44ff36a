// The descriptor and chain reference blocks of a virtual-drive archive's
// index file. Records come from files, so every length is checked against
// its block before anything walks it, and a write checks its descriptor
// before the file is opened: a refusal writes nothing.

#include "stub1/vdarc/vdarccore_records.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "crypto/stub_random.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/copy/copy_index_files.h"
#include "stub1/log_file.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "stub1/version.h"

namespace VD_Arc {

namespace {

constexpr const char* kWhere = "orvsdk/src/stub1/vdarc/vdarccore";
// No descriptor of ours comes near this; a larger block is damage.
constexpr uint64_t kMaxRecordBlock = 64u << 20;
constexpr uint32_t kRefDataSize = sizeof(VDArcRef) - 32;

bool HasNul(const char* field, size_t size) {
    return std::memchr(field, 0, size) != nullptr;
}

// A run of NUL-terminated strings ended by an empty one, exactly filling
// `length` bytes (0: no list).
bool MaskListSound(const uint8_t* list, uint64_t length) {
    if (length == 0) {
        return true;
    }
    if (list[length - 1] != 0) {
        return false;
    }
    return length == 1 || list[length - 2] == 0;
}

bool IdSound(const _VDArcID& id) {
    return HasNul(id.indexPath, sizeof id.indexPath);
}

bool PartSound(const _VDArcPart* part, uint64_t room) {
    if (room < sizeof(_VDArcPart) || part->length < sizeof(_VDArcPart) || part->length > room) {
        return false;
    }
    const uint64_t lengths[4] = {part->masks1Length, part->masks2Length, part->masks3Length,
                                 part->masks4Length};
    const auto* at = reinterpret_cast<const uint8_t*>(part) + sizeof(_VDArcPart);
    uint64_t used = sizeof(_VDArcPart);
    for (uint64_t n : lengths) {
        if (n > part->length - used || !MaskListSound(at, n)) {
            return false;
        }
        at += n;
        used += n;
    }
    return used == part->length;
}

bool DiskSound(const _VDArcDisk* disk, uint64_t room) {
    if (room < sizeof(_VDArcDisk) || disk->length < sizeof(_VDArcDisk) || disk->length > room ||
        !HasNul(disk->imageName, sizeof disk->imageName)) {
        return false;
    }
    uint64_t used = sizeof(_VDArcDisk);
    const auto* base = reinterpret_cast<const uint8_t*>(disk);
    for (uint32_t i = 0; i < disk->partCount; ++i) {
        const auto* part = reinterpret_cast<const _VDArcPart*>(base + used);
        if (!PartSound(part, disk->length - used)) {
            return false;
        }
        used += part->length;
    }
    return used == disk->length;
}

// --- the open index file ---

struct Opened {
    api::IDeviceRWBlock* block = nullptr;
    api::IIndexFile* index = nullptr;
};

uint32_t Open(CModelRoot* manager, const _STUB_FILE_INFO* file, uint32_t mode, Opened* o) {
    ICopyIndexFiles* files = CopyIndexFiles();
    if (files == nullptr) {
        return api::kEngNotSupported;
    }
    uint32_t r = files->GetFile(manager, nullptr, file, mode, &o->block, &o->index);
    if (r != 0) {
        o->block = nullptr;
        o->index = nullptr;
        return r;
    }
    return 0;
}

// After success: the file is flushed and closed, and a failure of either
// becomes the result. After a failure it is only let go.
uint32_t Close(Opened* o, bool success) {
    uint32_t r = 0;
    if (o->index != nullptr) {
        if (success) {
            const api::Result f = o->index->Flush();
            if (f != api::kOk) {
                r = ORV_ERROR(MapVozError(int32_t(f)));
            }
        }
        o->index->Destroy();
        o->index = nullptr;
    }
    if (o->block != nullptr) {
        if (success) {
            const api::Result c = o->block->Close();
            if (c != api::kOk && r == 0) {
                r = ORV_ERROR(MapVozError(int32_t(c)));
            }
        }
        o->block->Destroy();
        o->block = nullptr;
    }
    return r;
}

uint32_t Engine(api::Result r) {
    return r == api::kOk ? 0u : MapVozError(int32_t(r));
}

// The current block (after FindBlock) into a new buffer of its shown size,
// which is at least its header's DataSize + 32.
uint32_t ReadCurrent(api::IIndexFile* index, uint8_t** out, uint64_t* size) {
    *out = nullptr;
    api::BlockHeader h{};
    api::Result r = index->GetBlockHeader(&h);
    if (r != api::kOk) {
        return Engine(r);
    }
    const uint64_t length = h.BlockSize;
    if (length < uint64_t(h.DataSize) + 32 || length > kMaxRecordBlock) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    auto* buffer = static_cast<uint8_t*>(std::calloc(1, size_t(length)));
    if (buffer == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint64_t got = 0;
    r = index->ReadBlock(buffer, length, &got);
    if (r != api::kOk) {
        std::free(buffer);
        return Engine(r);
    }
    *out = buffer;
    *size = length;
    return 0;
}

uint32_t DataSizeOf(const uint8_t* block) {
    uint32_t v = 0;
    std::memcpy(&v, block + 16, 4);
    return v;
}

void Header(api::BlockHeader* h, uint32_t tag, uint32_t dataSize) {
    *h = api::BlockHeader{};
    h->Tag = tag;
    h->Number = 1;
    h->DataSize = dataSize;
}

// No "VDa:" block: a sector archive's index (0x1113B) or none at all.
uint32_t NotADescriptor(api::IIndexFile* index) {
    if (index->Rewind() != api::kOk) {
        return kArcErrNotArchive;
    }
    uint64_t size = 0;
    return index->FindBlock(kTagBackup, 0, &size) == api::kOk ? api::kEngBackupFormat
                                                              : kArcErrNotArchive;
}

// Logs show a path without the user and password an address may carry.
std::string Path(const _STUB_FILE_INFO* file) {
    char path[kStubPathSize];
    std::memcpy(path, file->path, sizeof path);
    path[sizeof path - 1] = '\0';
    return VD_ArcSuppOp::VD_ArcSuppOp_LogSafePath(path);
}

}  // namespace

// ---------------------------------------------------------------------------
// Log lines.

void VDArcLogOk(CLogFile* log, const char* format, ...) {
    if (log == nullptr) {
        return;
    }
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char line[4200];
    std::snprintf(line, sizeof line, "[%u]: %s ... Ok\n", unsigned(getpid()), text);
    log->Print(line);
}

void VDArcLogFailed(CLogFile* log, uint32_t code, const char* where, int line, const char* format,
                    ...) {
    if (log == nullptr) {
        return;
    }
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char out[4400];
    std::snprintf(out, sizeof out,
                  "[%u]: !!!Error: %s ... Failed (Result = 0x%x, \"%s\", line %d)\n",
                  unsigned(getpid()), text, code, where, line);
    log->Print("\n");
    log->Print(out);
}

void VDArcLogError(CLogFile* log, const char* where, int line, const char* format, ...) {
    if (log == nullptr) {
        return;
    }
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char out[4400];
    std::snprintf(out, sizeof out, "[%u]: !!!Error: %s, \"%s\", line %d\n", unsigned(getpid()),
                  text, where, line);
    log->Print("\n");
    log->Print(out);
}

// ---------------------------------------------------------------------------
// Buffers.

VDArc* VD_Arc_AllocVDArc(size_t length) {
    if (length < sizeof(VDArc) || length > kMaxRecordBlock) {
        return nullptr;
    }
    auto* arc = static_cast<VDArc*>(std::calloc(1, length));
    if (arc != nullptr) {
        arc->length = uint32_t(length);
    }
    return arc;
}

void VD_Arc_FreeVDArc(VDArc* arc) {
    std::free(arc);
}

VDArc* VD_Arc_CopyVDArc(const VDArc* arc) {
    if (arc == nullptr || arc->length < sizeof(VDArc)) {
        return nullptr;
    }
    VDArc* copy = VD_Arc_AllocVDArc(arc->length);
    if (copy != nullptr) {
        std::memcpy(copy, arc, arc->length);
    }
    return copy;
}

uint32_t VD_Arc_CheckVDArc(const VDArc* arc, size_t size) {
    if (arc == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint64_t length = arc->length;
    if (size < sizeof(VDArc) || length < sizeof(VDArc) || length > size) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    const uint64_t areas =
        uint64_t(arc->excludeMasksLength) + arc->excludeWritersLength + arc->hintLength;
    if (areas > length - sizeof(VDArc)) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    const auto* base = reinterpret_cast<const uint8_t*>(arc);
    const uint8_t* at = base + sizeof(VDArc);
    if (!MaskListSound(at, arc->excludeMasksLength) ||
        !MaskListSound(at + arc->excludeMasksLength, arc->excludeWritersLength)) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    const uint8_t* hint = at + arc->excludeMasksLength + arc->excludeWritersLength;
    if (arc->hintLength != 0 && std::memchr(hint, 0, arc->hintLength) == nullptr) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    if (!HasNul(arc->name, sizeof arc->name) || !HasNul(arc->label, sizeof arc->label) ||
        !IdSound(arc->self) || !IdSound(arc->parent) || !IdSound(arc->base)) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    uint64_t used = sizeof(VDArc) + areas;
    for (uint32_t i = 0; i < arc->diskCount; ++i) {
        const auto* disk = reinterpret_cast<const _VDArcDisk*>(base + used);
        if (!DiskSound(disk, length - used)) {
            return ORV_ERROR(api::kEngBadArchive);
        }
        used += disk->length;
    }
    if (used != length) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Over an open index file.

uint32_t VD_Arc_WriteVDArcTo(api::IIndexFile* index, VDArc* arc) {
    if (index == nullptr || arc == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = VD_Arc_CheckVDArc(arc, arc->length);
    if (r != 0) {
        return r;
    }
    Header(&arc->header, kTagVDArc, arc->length - 32);
    arc->version = kVDArcVersion;
    arc->engineVersion = orvengine::Packed(orvengine::g_version);
    uint64_t written = 0;
    return Engine(index->AppendBlock(arc, arc->length, true, &written));
}

uint32_t VD_Arc_UpdateLengthRefusal(uint32_t mine, uint32_t stored) {
    if (mine == stored) {
        return 0;
    }
    return mine < stored ? api::kEngParamTooSmall : api::kEngBadArchive;
}

uint32_t VD_Arc_ReadUpdateVDArcIn(api::IIndexFile* index, VDArc** arc, bool update) {
    if (index == nullptr || arc == nullptr || (update && *arc == nullptr)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (update) {
        // The caller's descriptor must be whole before it replaces anything.
        uint32_t r = VD_Arc_CheckVDArc(*arc, (*arc)->length);
        if (r != 0) {
            return r;
        }
    }
    api::Result r = index->Rewind();
    if (r != api::kOk) {
        return Engine(r);
    }
    bool seen = false;
    for (;;) {
        uint64_t size = 0;
        if (index->FindBlock(kTagVDArc, 0, &size) != api::kOk) {
            break;
        }
        seen = true;
        uint8_t* block = nullptr;
        uint64_t blockSize = 0;
        uint32_t e = ReadCurrent(index, &block, &blockSize);
        if (e != 0) {
            return e;
        }
        const uint32_t dataSize = DataSizeOf(block);
        // Another version may have another layout: only its version word
        // is read before it is passed.
        constexpr size_t kVersionEnd = offsetof(VDArc, version) + 4;
        if (blockSize < kVersionEnd || uint64_t(dataSize) + 32 < kVersionEnd) {
            std::free(block);
            return ORV_ERROR(api::kEngBadArchive);
        }
        uint32_t version = 0;
        std::memcpy(&version, block + offsetof(VDArc, version), 4);
        if ((version & kVDArcVersionUnsupported) != 0) {
            std::free(block);
            continue;
        }
        if (blockSize < sizeof(VDArc) || uint64_t(dataSize) + 32 < sizeof(VDArc)) {
            std::free(block);
            return ORV_ERROR(api::kEngBadArchive);
        }
        auto* found = reinterpret_cast<VDArc*>(block);
        // The length word must be the block's own, and the areas inside it.
        if (uint64_t(found->length) != uint64_t(dataSize) + 32 ||
            VD_Arc_CheckVDArc(found, found->length) != 0) {
            std::free(block);
            return ORV_ERROR(api::kEngBadArchive);
        }
        if (!update) {
            *arc = found;  // the block's spare tail past `length` goes with it, unused
            return 0;
        }
        if (const uint32_t code = VD_Arc_UpdateLengthRefusal((*arc)->length, found->length);
            code != 0) {
            std::free(block);
            return ORV_ERROR(code);
        }
        std::memcpy(block, *arc, found->length);
        auto* head = reinterpret_cast<api::BlockHeader*>(block);
        Header(head, kTagVDArc, dataSize);
        uint64_t written = 0;
        r = index->ChangeBlock(block, blockSize, &written);
        std::free(block);
        return Engine(r);
    }
    if (seen) {
        return api::kEngIndexVersion;
    }
    return NotADescriptor(index);
}

uint32_t VD_Arc_WriteVDArcRefTo(api::IIndexFile* index, VDArcRef* ref) {
    if (index == nullptr || ref == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    Header(&ref->header, kTagVDArcRef, kRefDataSize);
    ref->version = kVDArcRefVersion;
    uint64_t written = 0;
    return Engine(index->AppendBlock(ref, sizeof(VDArcRef), true, &written));
}

namespace {

struct RefSeen {
    bool unsupported = false;
    bool supported = false;
};

bool RefSound(const VDArcRef* ref, uint32_t dataSize) {
    return dataSize == kRefDataSize && HasNul(ref->name, sizeof ref->name) &&
           HasNul(ref->label, sizeof ref->label) && IdSound(ref->self) && IdSound(ref->parent);
}

// Walks the "VDr:" blocks from the start; `visit` gets each supported one
// with its whole block and returns true to stop.
template <class Visit>
uint32_t WalkRefs(api::IIndexFile* index, RefSeen* seen, Visit visit) {
    *seen = RefSeen{};
    api::Result r = index->Rewind();
    if (r != api::kOk) {
        return Engine(r);
    }
    for (;;) {
        uint64_t size = 0;
        if (index->FindBlock(kTagVDArcRef, 0, &size) != api::kOk) {
            return 0;
        }
        uint8_t* block = nullptr;
        uint64_t blockSize = 0;
        uint32_t e = ReadCurrent(index, &block, &blockSize);
        if (e != 0) {
            return ORV_ERROR(e);
        }
        constexpr size_t kVersionEnd = offsetof(VDArcRef, version) + 4;
        uint32_t version = 0;
        if (blockSize >= kVersionEnd && uint64_t(DataSizeOf(block)) + 32 >= kVersionEnd) {
            std::memcpy(&version, block + offsetof(VDArcRef, version), 4);
            if ((version & kVDArcRefVersionMask) > kVDArcRefVersionMax) {
                seen->unsupported = true;
                std::free(block);
                continue;
            }
        }
        if (blockSize < sizeof(VDArcRef)) {
            std::free(block);
            return ORV_ERROR(api::kEngBadArchive);
        }
        auto* ref = reinterpret_cast<VDArcRef*>(block);
        if (!RefSound(ref, DataSizeOf(block))) {
            std::free(block);
            return ORV_ERROR(api::kEngBadArchive);
        }
        seen->supported = true;
        uint32_t result = 0;
        const bool stop = visit(block, blockSize, &result);
        std::free(block);
        if (stop) {
            return result;
        }
    }
}

}  // namespace

uint32_t VD_Arc_ReadUpdateVDArcRefIn(api::IIndexFile* index, VDArcRef* ref, uint32_t chainNumber,
                                     bool update) {
    if (index == nullptr || ref == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    bool matched = false;
    RefSeen seen;
    uint32_t r = WalkRefs(index, &seen, [&](uint8_t* block, uint64_t blockSize, uint32_t* result) {
        const auto* found = reinterpret_cast<const VDArcRef*>(block);
        if ((found->flags & kVDRefDeleted) != 0 || found->chainNumber != chainNumber) {
            return false;
        }
        matched = true;
        if (!update) {
            std::memcpy(ref, found, sizeof(VDArcRef));
            return true;
        }
        std::memcpy(block, ref, sizeof(VDArcRef));
        Header(reinterpret_cast<api::BlockHeader*>(block), kTagVDArcRef, kRefDataSize);
        reinterpret_cast<VDArcRef*>(block)->version = kVDArcRefVersion;
        uint64_t written = 0;
        *result = Engine(index->ChangeBlock(block, blockSize, &written));
        return true;
    });
    if (r != 0 || matched) {
        return r;
    }
    return seen.unsupported ? api::kEngIndexVersion : api::kEngIndexBlockNotFound;
}

uint32_t VD_Arc_ReadVDArcRefsIn(api::IIndexFile* index, PtrsList<VDArcRef>* list) {
    if (index == nullptr || list == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    RefSeen seen;
    uint32_t r = WalkRefs(index, &seen, [&](uint8_t* block, uint64_t, uint32_t* result) {
        const auto* found = reinterpret_cast<const VDArcRef*>(block);
        if ((found->flags & kVDRefDeleted) != 0) {
            return false;
        }
        auto* copy = new (std::nothrow) VDArcRef;
        if (copy == nullptr) {
            *result = ORV_ERROR(api::kEngNoMemory);
            return true;
        }
        std::memcpy(copy, found, sizeof(VDArcRef));
        list->AddTail(copy);
        return false;
    });
    if (r != 0) {
        return r;
    }
    if (seen.supported) {
        return 0;
    }
    return seen.unsupported ? api::kEngIndexVersion : api::kEngIndexBlockNotFound;
}

// ---------------------------------------------------------------------------
// By file.

uint32_t VD_Arc_WriteVDArc(CModelRoot* manager, VDArc* arc, const _STUB_FILE_INFO* indexFile,
                           CLogFile* log) {
    if (arc == nullptr || indexFile == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = VD_Arc_CheckVDArc(arc, arc->length);
    if (r != 0) {
        return r;
    }
    Opened o;
    r = Open(manager, indexFile, ICopyIndexFiles::kWrite, &o);
    if (r == 0) {
        r = VD_Arc_WriteVDArcTo(o.index, arc);
        const uint32_t c = Close(&o, r == 0);
        if (r == 0) {
            r = c;
        }
    }
    if (r == 0) {
        VDArcLogOk(log, "Write archive data to index file '%s'", Path(indexFile).c_str());
    } else {
        VDArcLogFailed(log, r, kWhere, __LINE__, "Write archive data to index file '%s'",
                       Path(indexFile).c_str());
    }
    return r;
}

uint32_t VD_Arc_ReadUpdateVDArc(CModelRoot* manager, VDArc** arc, const _STUB_FILE_INFO* indexFile,
                                bool update, CLogFile* log) {
    if (arc == nullptr || indexFile == nullptr || (update && *arc == nullptr)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    Opened o;
    uint32_t r = Open(manager, indexFile, update ? 2 : ICopyIndexFiles::kRead, &o);
    if (r != 0) {
        VDArcLogFailed(log, r, kWhere, __LINE__, "Open index file '%s'", Path(indexFile).c_str());
        return r;
    }
    r = VD_Arc_ReadUpdateVDArcIn(o.index, arc, update);
    if (!update) {
        Close(&o, false);
        return r;
    }
    const uint32_t c = Close(&o, r == 0);
    if (r == 0) {
        r = c;
    }
    if (r != 0) {
        VDArcLogFailed(log, r, kWhere, __LINE__, "Update index file '%s'", Path(indexFile).c_str());
    }
    return r;
}

void VD_Arc_MakeVDArcRef(const VDArc* arc, bool pinned, VDArcRef* ref) {
    std::memset(ref, 0, sizeof *ref);
    ref->chainNumber = arc->chainNumber;
    ref->self = arc->self;
    std::memcpy(ref->name, arc->name, sizeof ref->name);
    std::memcpy(ref->label, arc->label, sizeof ref->label);
    ref->name[sizeof ref->name - 1] = '\0';
    ref->label[sizeof ref->label - 1] = '\0';
    ref->created = arc->created;
    ref->duration = arc->duration;
    if ((arc->flags & kVDArcIncrement) != 0) {
        ref->parent = arc->parent;
        ref->parentChainNumber = arc->parentChainNumber;
        ref->flags |= kVDRefIncrement;
    }
    if ((arc->flags & kVDArcDiskBit1) != 0) {
        ref->flags |= kVDRefArcBit4;
    }
    if ((arc->flags & kVDArcDiskBit2) != 0) {
        ref->flags |= kVDRefArcBit5;
    }
    if ((arc->flags & kVDArcRequestBit4) != 0) {
        ref->flags |= kVDRefArcBit6;
    }
    if (pinned) {
        ref->flags |= kVDRefPinned;
    }
}

uint32_t VD_Arc_CreateWriteVDArcRef(CModelRoot* manager, const VDArc* arc,
                                    const _STUB_FILE_INFO* indexFile, bool pinned, CLogFile* log) {
    if (arc == nullptr || indexFile == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    VDArcRef ref;
    VD_Arc_MakeVDArcRef(arc, pinned, &ref);
    return VD_Arc_WriteVDArcRef(manager, &ref, indexFile, log);
}

uint32_t VD_Arc_WriteVDArcRef(CModelRoot* manager, VDArcRef* ref, const _STUB_FILE_INFO* indexFile,
                              CLogFile* log) {
    if (ref == nullptr || indexFile == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (!RefSound(ref, kRefDataSize)) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    Opened o;
    uint32_t r = Open(manager, indexFile, ICopyIndexFiles::kWrite, &o);
    if (r == 0) {
        r = VD_Arc_WriteVDArcRefTo(o.index, ref);
        const uint32_t c = Close(&o, r == 0);
        if (r == 0) {
            r = c;
        }
    }
    if (r == 0) {
        VDArcLogOk(log, "Write archive ref data to index file '%s'", Path(indexFile).c_str());
    } else {
        VDArcLogFailed(log, r, kWhere, __LINE__, "Write archive ref data to index file '%s'",
                       Path(indexFile).c_str());
    }
    return r;
}

uint32_t VD_Arc_ReadUpdateVDArcRef(CModelRoot* manager, VDArcRef* ref, uint32_t chainNumber,
                                   const _STUB_FILE_INFO* indexFile, bool update, CLogFile* log) {
    if (ref == nullptr || indexFile == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (update && !RefSound(ref, kRefDataSize)) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    Opened o;
    uint32_t r = Open(manager, indexFile, update ? 2 : ICopyIndexFiles::kRead, &o);
    if (r != 0) {
        VDArcLogFailed(log, r, kWhere, __LINE__, "Open index file '%s'", Path(indexFile).c_str());
        return r;
    }
    r = VD_Arc_ReadUpdateVDArcRefIn(o.index, ref, chainNumber, update);
    if (!update) {
        Close(&o, false);
        return r;
    }
    const uint32_t c = Close(&o, r == 0);
    if (r == 0) {
        r = c;
    }
    if (r != 0) {
        VDArcLogFailed(log, r, kWhere, __LINE__, "Update index file '%s'", Path(indexFile).c_str());
    }
    return r;
}

uint32_t VD_Arc_ReadVDArcRefs(CModelRoot* manager, const _STUB_FILE_INFO* indexFile,
                              PtrsList<VDArcRef>* list, CLogFile* log) {
    if (indexFile == nullptr || list == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    Opened o;
    uint32_t r = Open(manager, indexFile, ICopyIndexFiles::kRead, &o);
    if (r != 0) {
        VDArcLogFailed(log, r, kWhere, __LINE__, "Open index file '%s'", Path(indexFile).c_str());
        return r;
    }
    r = VD_Arc_ReadVDArcRefsIn(o.index, list);
    Close(&o, false);
    return r;
}

// ---------------------------------------------------------------------------
// Walk.

_VDArcDisk* VD_Arc_GetFirstVDArcDisk(const VDArc* arc) {
    const auto* base = reinterpret_cast<const uint8_t*>(arc);
    return reinterpret_cast<_VDArcDisk*>(
        const_cast<uint8_t*>(base + sizeof(VDArc) + arc->excludeMasksLength +
                             arc->excludeWritersLength + arc->hintLength));
}

_VDArcDisk* VD_Arc_GetNextVDArcDisk(const _VDArcDisk* disk) {
    const auto* base = reinterpret_cast<const uint8_t*>(disk);
    return reinterpret_cast<_VDArcDisk*>(const_cast<uint8_t*>(base + disk->length));
}

_VDArcPart* VD_Arc_GetFirstVDArcPart(const _VDArcDisk* disk) {
    const auto* base = reinterpret_cast<const uint8_t*>(disk);
    return reinterpret_cast<_VDArcPart*>(const_cast<uint8_t*>(base + sizeof(_VDArcDisk)));
}

_VDArcPart* VD_Arc_GetNextVDArcPart(const _VDArcPart* part) {
    const auto* base = reinterpret_cast<const uint8_t*>(part);
    return reinterpret_cast<_VDArcPart*>(const_cast<uint8_t*>(base + part->length));
}

const char* VD_Arc_GetVDArcExcludeMasks(const VDArc* arc) {
    if (arc == nullptr || arc->excludeMasksLength == 0) {
        return nullptr;
    }
    return reinterpret_cast<const char*>(arc) + sizeof(VDArc);
}

const char* VD_Arc_GetVDArcExcludeWriters(const VDArc* arc) {
    if (arc == nullptr || arc->excludeWritersLength == 0) {
        return nullptr;
    }
    return reinterpret_cast<const char*>(arc) + sizeof(VDArc) + arc->excludeMasksLength;
}

const char* VD_Arc_GetVDArcHint(const VDArc* arc) {
    if (arc == nullptr || arc->hintLength == 0) {
        return nullptr;
    }
    return reinterpret_cast<const char*>(arc) + sizeof(VDArc) + arc->excludeMasksLength +
           arc->excludeWritersLength;
}

const char* VD_Arc_GetVDArcPartMasks(const _VDArcPart* part, int list, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    if (part == nullptr || list < 1 || list > 4) {
        return nullptr;
    }
    const uint32_t lengths[4] = {part->masks1Length, part->masks2Length, part->masks3Length,
                                 part->masks4Length};
    const char* at = reinterpret_cast<const char*>(part) + sizeof(_VDArcPart);
    for (int i = 0; i < list - 1; ++i) {
        at += lengths[i];
    }
    if (length != nullptr) {
        *length = lengths[list - 1];
    }
    return lengths[list - 1] != 0 ? at : nullptr;
}

namespace {

// Disks and partitions are packed runs walked the same way: `count` records
// from `first`, each found from the one before.
template <class Rec>
Rec* NthListed(Rec* first, uint32_t count, uint32_t index, bool includeHidden,
               Rec* (*next)(const Rec*), bool (*isListed)(const Rec*)) {
    Rec* rec = first;
    uint32_t listed = 0;
    for (uint32_t i = 0; i < count; ++i, rec = next(rec)) {
        if (!includeHidden && !isListed(rec)) {
            continue;
        }
        if (listed++ == index) {
            return rec;
        }
    }
    return nullptr;
}

template <class Rec>
uint32_t CountListed(Rec* first, uint32_t count, Rec* (*next)(const Rec*),
                     bool (*isListed)(const Rec*)) {
    uint32_t n = 0;
    Rec* rec = first;
    for (uint32_t i = 0; i < count; ++i, rec = next(rec)) {
        n += isListed(rec) ? 1 : 0;
    }
    return n;
}

}  // namespace

_VDArcDisk* VD_Arc_GetVDArcDisk(const VDArc* arc, uint32_t index, uint32_t* result,
                                bool includeHidden) {
    uint32_t dummy = 0;
    uint32_t& r = result != nullptr ? *result : dummy;
    if (arc == nullptr) {
        r = ORV_ERROR(api::kEngBadArchive);
        return nullptr;
    }
    r = kBioErrNotFound;
    if (index >= arc->diskCount) {
        return nullptr;
    }
    _VDArcDisk* disk = NthListed(VD_Arc_GetFirstVDArcDisk(arc), arc->diskCount, index,
                                 includeHidden, VD_Arc_GetNextVDArcDisk, VD_Arc_IsVDArcDiskListed);
    if (disk != nullptr) {
        r = 0;
    }
    return disk;
}

_VDArcPart* VD_Arc_GetVDArcPart(const _VDArcDisk* disk, uint32_t index, uint32_t* result,
                                bool includeHidden) {
    uint32_t dummy = 0;
    uint32_t& r = result != nullptr ? *result : dummy;
    r = api::kEngPartNotFound;
    if (disk == nullptr || index == 0xFFFFFFFF || index >= disk->partCount) {
        return nullptr;
    }
    _VDArcPart* part = NthListed(VD_Arc_GetFirstVDArcPart(disk), disk->partCount, index,
                                 includeHidden, VD_Arc_GetNextVDArcPart, VD_Arc_IsVDArcPartListed);
    if (part != nullptr) {
        r = 0;
    }
    return part;
}

uint32_t VD_Arc_GetVDArcDisksNumber(const VDArc* arc) {
    if (arc == nullptr) {
        return 0;
    }
    return CountListed(VD_Arc_GetFirstVDArcDisk(arc), arc->diskCount, VD_Arc_GetNextVDArcDisk,
                       VD_Arc_IsVDArcDiskListed);
}

uint32_t VD_Arc_GetVDArcDiskPartsNumber(const _VDArcDisk* disk) {
    if (disk == nullptr) {
        return 0;
    }
    return CountListed(VD_Arc_GetFirstVDArcPart(disk), disk->partCount, VD_Arc_GetNextVDArcPart,
                       VD_Arc_IsVDArcPartListed);
}

uint64_t VD_Arc_GetArcItemsSize(const VDArc* arc) {
    if (arc == nullptr) {
        return 0;
    }
    uint64_t total = 0;
    _VDArcDisk* disk = VD_Arc_GetFirstVDArcDisk(arc);
    for (uint32_t i = 0; i < arc->diskCount; ++i, disk = VD_Arc_GetNextVDArcDisk(disk)) {
        if (!VD_Arc_IsVDArcDiskListed(disk)) {
            continue;
        }
        _VDArcPart* part = VD_Arc_GetFirstVDArcPart(disk);
        for (uint32_t j = 0; j < disk->partCount; ++j, part = VD_Arc_GetNextVDArcPart(part)) {
            if (VD_Arc_IsVDArcPartListed(part)) {
                total += part->source.u64(_VDPartHandle::kOffSize) *
                         part->source.u32(_VDPartHandle::kOffSectorSize);
            }
        }
    }
    return total;
}

uint32_t VD_Arc_FormatVDArcDiskPath(const _VDArcDisk* disk, char* path) {
    if (disk == nullptr || path == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const size_t size = kStubPathSize;
    const size_t used = strnlen(path, size);
    if (used == size) {
        return ORV_ERROR(api::kEngBadParam);
    }
    size_t cut = used;
    while (cut > 0 && path[cut - 1] != '/' && path[cut - 1] != '\\') {
        --cut;
    }
    if (cut == used) {
        return api::kEngArcNameInvalid;
    }
    const size_t name = strnlen(disk->imageName, sizeof disk->imageName);
    if (cut + name >= size) {
        return ORV_ERROR(api::kEngArcNameInvalid);
    }
    std::memcpy(path + cut, disk->imageName, name);
    path[cut + name] = '\0';
    return 0;
}

void VD_Arc_GetNewGUID(_VDGuid* guid) {
    if (guid == nullptr) {
        return;
    }
    static CStubRandom random;
    do {
        *guid = random.GetRandom8();
    } while (*guid == 0);
}

uint32_t VD_Arc_CreateArcID(CModelRoot* manager, const _STUB_FILE_INFO* indexFile, _VDArcID* id,
                            const _VDGuid* guid) {
    if (indexFile == nullptr || id == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    std::memset(id, 0, sizeof *id);
    if (guid != nullptr && *guid != 0) {
        id->guid = *guid;
    } else {
        _VDGuid fresh = 0;  // the packed identity's field is not aligned
        VD_Arc_GetNewGUID(&fresh);
        id->guid = fresh;
    }
    const size_t n = strnlen(indexFile->path, sizeof indexFile->path);
    std::memcpy(id->indexPath, indexFile->path, n < sizeof id->indexPath ? n : 0);
    CPartition* part = nullptr;
    if (indexFile->isVozdPath) {
        uint32_t error = 0;
        part = SFI_GetVozdPart(indexFile, &error, nullptr);
    }
    if (part == nullptr && manager != nullptr && n < sizeof id->indexPath) {
        char path[kStubPathSize];
        std::memcpy(path, indexFile->path, n + 1);
        part = manager->GetPartByPath(path, 0);
    }
    if (part != nullptr && manager != nullptr && manager->GetObjID(part, &id->objId) == 0) {
        id->hasObjId = 1;
    } else {
        std::memset(&id->objId, 0, sizeof id->objId);
    }
    return 0;
}

}  // namespace VD_Arc
