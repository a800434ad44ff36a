// Hyper-V machine archives: the machine record of the index file, the
// machine lookup and the snapshot tree.

#include "stub1/vdarc/vdarcsupphv.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "core/api/result_codes.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/copy/copy_index_files.h"
#include "stub1/log_file.h"
#include "stub1/part.h"
#include "stub1/vd_arc.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "zodure/zodure.h"

namespace {

constexpr const char* kWhere = "orvsdk/src/stub1/vdarc/vdarcsupphv";
constexpr size_t kHvFixed = sizeof(VD_ArcHv::VDArcHv);
// Configuration files of machines are small; a larger one is refused
// before it is read.
constexpr uint64_t kMaxConfig = 32u << 20;
constexpr size_t kRecord = sizeof(_HV_MACHINE_ITEM_INFO);

// Logs show a path without the user and password an address may carry.
std::string SafePath(const char* path) {
    char copy[kStubPathSize];
    const size_t n = strnlen(path, sizeof copy - 1);
    std::memcpy(copy, path, n);
    copy[n] = '\0';
    return VD_ArcSuppOp::VD_ArcSuppOp_LogSafePath(copy);
}

uint32_t Engine(api::Result r) {
    return r == api::kOk ? 0u : MapVozError(int32_t(r));
}

bool EmptyGuid(const uint8_t* g) {
    for (int i = 0; i < 16; ++i) {
        if (g[i] != 0) {
            return false;
        }
    }
    return true;
}

bool SameGuid(const uint8_t* a, const uint8_t* b) {
    return std::memcmp(a, b, 16) == 0;
}

const uint8_t* Id(const uint8_t* record) {
    return record + _HV_MACHINE_ITEM_INFO::kOffId;
}
const uint8_t* ParentId(const uint8_t* record) {
    return record + _HV_MACHINE_ITEM_INFO::kOffParentId;
}
uint32_t InTree(const uint8_t* record) {
    uint32_t v = 0;
    std::memcpy(&v, record + _HV_MACHINE_ITEM_INFO::kOffInTree, 4);
    return v;
}
uint64_t Created(const uint8_t* record) {
    uint64_t v = 0;
    std::memcpy(&v, record + _HV_MACHINE_ITEM_INFO::kOffCreated, 8);
    return v;
}

uint32_t Count(const uint8_t* list) {
    uint32_t n = 0;
    std::memcpy(&n, list, 4);
    return n;
}
const uint8_t* At(const uint8_t* list, uint32_t i) {
    return list + kHvMachineListHead + size_t(i) * kRecord;
}

VD_ArcSuppHv::HvMachineQuery g_query = nullptr;

bool SoundRecord(const VD_ArcHv::VDArcHv* r, uint64_t dataSize) {
    const uint64_t length = r->length;
    return length == dataSize + 32 && length >= kHvFixed && r->dataOffset >= 1 &&
           uint64_t(1528) + r->dataOffset + r->dataLength <= length &&
           std::memchr(r->name, 0, sizeof r->name) != nullptr;
}

struct Opened {
    api::IDeviceRWBlock* block = nullptr;
    api::IIndexFile* index = nullptr;
};

uint32_t Open(CModelRoot* manager, const _STUB_FILE_INFO* file, uint32_t mode, Opened* o) {
    ICopyIndexFiles* files = CopyIndexFiles();
    if (files == nullptr) {
        return api::kEngNotSupported;
    }
    return files->GetFile(manager, nullptr, file, mode, &o->block, &o->index);
}

uint32_t Close(Opened* o, bool success) {
    uint32_t r = 0;
    if (o->index != nullptr) {
        if (success && o->index->Flush() != api::kOk) {
            r = ORV_ERROR(api::kEngWrite);
        }
        o->index->Destroy();
    }
    if (o->block != nullptr) {
        if (success) {
            const api::Result c = o->block->Close();
            if (c != api::kOk && r == 0) {
                r = ORV_ERROR(MapVozError(int32_t(c)));
            }
        }
        o->block->Destroy();
    }
    *o = Opened{};
    return r;
}

}  // namespace

namespace VD_ArcHv {

void VD_ArcHv_FreeVDArcHv(VDArcHv* record) {
    std::free(record);
}

uint32_t VD_ArcHv_BuildVDArcHv(const _HV_MACHINE_ITEM_INFO* machine, VDArcHv** out, CLogFile* log) {
    if (machine == nullptr || out == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *out = nullptr;
    char path[_HV_MACHINE_ITEM_INFO::kConfigPathSize];
    machine->Text(_HV_MACHINE_ITEM_INFO::kOffConfigPath, sizeof path, path);
    std::unique_ptr<CNAFile> file(CreateArcFile());
    if (file == nullptr || path[0] == '\0' ||
        file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0) != 0) {
        VD_Arc::VDArcLogFailed(log, api::kEngCannotOpen, kWhere, __LINE__,
                               "Cannot get open hyper-v virtual machine config file '%s'",
                               SafePath(path).c_str());
        return api::kEngCannotOpen;
    }
    const char* dot = std::strrchr(path, '.');
    const char* slash = std::strrchr(path, '/');
    if (dot != nullptr && slash != nullptr && dot < slash) {
        dot = nullptr;
    }
    uint8_t kind = kHvConfigNone;
    if (dot != nullptr && strcasecmp(dot, ".xml") == 0) {
        kind = kHvConfigXml;
    } else if (dot != nullptr && strcasecmp(dot, ".vmcx") == 0) {
        kind = kHvConfigVmcx;
    }
    std::vector<uint8_t> data;
    if (kind != kHvConfigNone) {
        const uint64_t size = file->GetFileSize();
        if (size == kNaBadSize) {
            return ORV_ERROR(api::kEngRead);
        }
        if (size > kMaxConfig) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        std::vector<uint8_t> raw(size_t(size) + 2, 0);
        uint32_t got = 0;
        if (size != 0 &&
            (file->ReadFileEx(raw.data(), uint32_t(size), 0, &got) != 0 || got != size)) {
            return ORV_ERROR(api::kEngRead);
        }
        if (kind == kHvConfigVmcx) {
            data.assign(raw.begin(), raw.begin() + long(size));
        } else {
            // UTF-16 text; an odd last byte is no character.
            const size_t units = size_t(size) / 2;
            std::vector<uint16_t> wide(units + 1, 0);
            std::memcpy(wide.data(), raw.data(), units * 2);
            const size_t capacity = (size_t(size) * 2) & ~size_t(3);
            std::vector<char> text(capacity + 4, 0);
            const int64_t n = utf16stoutf8s(text.data(), wide.data(), capacity);
            if (n < 0) {
                return ORV_ERROR(api::kEngRead);
            }
            const size_t length = strnlen(text.data(), capacity);
            data.assign(text.begin(), text.begin() + long(length));
        }
    }
    const size_t total = kHvFixed + data.size();
    auto* record = static_cast<VDArcHv*>(std::calloc(1, total));
    if (record == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    record->length = uint32_t(total);
    record->configKind = kind;
    machine->Text(_HV_MACHINE_ITEM_INFO::kOffName, sizeof record->name, record->name);
    std::memcpy(record->machineId, machine->raw + _HV_MACHINE_ITEM_INFO::kOffId, 16);
    record->created = machine->u64(_HV_MACHINE_ITEM_INFO::kOffCreated);
    for (int i = 0; i < 3; ++i) {
        record->words[i] = machine->u32(_HV_MACHINE_ITEM_INFO::kOffWords + 4 * size_t(i));
    }
    record->dataOffset = 1;
    record->dataLength = uint32_t(data.size());
    if (!data.empty()) {
        std::memcpy(reinterpret_cast<uint8_t*>(record) + kHvFixed, data.data(), data.size());
    }
    *out = record;
    return 0;
}

uint32_t VD_ArcHv_WriteVDArcHvTo(api::IIndexFile* index, VDArcHv* record) {
    if (index == nullptr || record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (record->length < kHvFixed ||
        uint64_t(1528) + record->dataOffset + record->dataLength > record->length ||
        std::memchr(record->name, 0, sizeof record->name) == nullptr) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    record->header = api::BlockHeader{};
    record->header.Tag = VD_Arc::kTagVDArcHv;
    record->header.Number = 1;
    record->header.DataSize = record->length - 32;
    record->version = kVDArcHvVersion;
    uint64_t written = 0;
    return Engine(index->AppendBlock(record, record->length, true, &written));
}

uint32_t VD_ArcHv_ReadUpdateVDArcHvIn(api::IIndexFile* index, VDArcHv** record, bool update) {
    if (index == nullptr || record == nullptr || (update && *record == nullptr)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    api::Result r = index->Rewind();
    if (r != api::kOk) {
        return Engine(r);
    }
    bool seen = false;
    for (;;) {
        uint64_t size = 0;
        if (index->FindBlock(VD_Arc::kTagVDArcHv, 0, &size) != api::kOk) {
            break;
        }
        seen = true;
        api::BlockHeader h{};
        r = index->GetBlockHeader(&h);
        if (r != api::kOk) {
            return Engine(r);
        }
        if (h.BlockSize < uint64_t(h.DataSize) + 32 || h.BlockSize < kHvFixed ||
            h.BlockSize > kMaxConfig + 2 * kHvFixed) {
            return ORV_ERROR(api::kEngBadArchive);
        }
        auto* block = static_cast<uint8_t*>(std::calloc(1, h.BlockSize));
        if (block == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        uint64_t got = 0;
        r = index->ReadBlock(block, h.BlockSize, &got);
        if (r != api::kOk) {
            std::free(block);
            return Engine(r);
        }
        auto* found = reinterpret_cast<VDArcHv*>(block);
        if ((found->version & kVDArcHvVersionUnsupported) != 0) {
            std::free(block);
            continue;
        }
        if (!SoundRecord(found, found->header.DataSize)) {
            std::free(block);
            return ORV_ERROR(api::kEngBadArchive);
        }
        if (!update) {
            *record = found;
            return 0;
        }
        if (const uint32_t code =
                VD_Arc::VD_Arc_UpdateLengthRefusal((*record)->length, found->length);
            code != 0) {
            std::free(block);
            return ORV_ERROR(code);
        }
        const uint32_t dataSize = found->header.DataSize;
        std::memcpy(block, *record, found->length);
        auto* mine = reinterpret_cast<VDArcHv*>(block);
        if (!SoundRecord(mine, dataSize)) {
            std::free(block);
            return ORV_ERROR(api::kEngBadArchive);
        }
        mine->header = api::BlockHeader{};
        mine->header.Tag = VD_Arc::kTagVDArcHv;
        mine->header.Number = 1;
        mine->header.DataSize = dataSize;
        uint64_t written = 0;
        r = index->ChangeBlock(block, h.BlockSize, &written);
        std::free(block);
        return Engine(r);
    }
    return seen ? api::kEngIndexVersion : api::kEngIndexBlockNotFound;
}

uint32_t VD_ArcHv_WriteVDArcHv(CModelRoot* manager, VDArcHv* record,
                               const _STUB_FILE_INFO* indexFile, CLogFile* log) {
    if (record == nullptr || indexFile == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    Opened o;
    uint32_t r = Open(manager, indexFile, ICopyIndexFiles::kWrite, &o);
    if (r == 0) {
        r = VD_ArcHv_WriteVDArcHvTo(o.index, record);
        const uint32_t c = Close(&o, r == 0);
        if (r == 0) {
            r = c;
        }
    }
    if (r == 0) {
        VD_Arc::VDArcLogOk(log, "Write archive hyper-v data to index file '%s'",
                           SafePath(indexFile->path).c_str());
    } else {
        VD_Arc::VDArcLogFailed(log, r, kWhere, __LINE__,
                               "Write archive hyper-v data to index file '%s'",
                               SafePath(indexFile->path).c_str());
    }
    return r;
}

uint32_t VD_ArcHv_CreateWriteVDArcHv(CModelRoot* manager, const uint8_t* machineGuid,
                                     const _STUB_FILE_INFO* indexFile, CLogFile* log) {
    if (machineGuid == nullptr || indexFile == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    _HV_MACHINE_ITEM_INFO* machine = nullptr;
    uint32_t r = VD_ArcSuppHv::VD_ArcSuppHv_GetHvMachineById(machineGuid, &machine, nullptr);
    if (r != 0) {
        return r;
    }
    std::unique_ptr<_HV_MACHINE_ITEM_INFO> own(machine);
    VDArcHv* record = nullptr;
    r = VD_ArcHv_BuildVDArcHv(machine, &record, log);
    if (r != 0) {
        return r;
    }
    r = VD_ArcHv_WriteVDArcHv(manager, record, indexFile, log);
    VD_ArcHv_FreeVDArcHv(record);
    return r;
}

uint32_t VD_ArcHv_ReadUpdateVDArcHv(CModelRoot* manager, VDArcHv** record,
                                    const _STUB_FILE_INFO* indexFile, bool update, CLogFile* log) {
    if (record == nullptr || indexFile == nullptr || (update && *record == nullptr)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    Opened o;
    uint32_t r = Open(manager, indexFile, update ? 2 : ICopyIndexFiles::kRead, &o);
    if (r != 0) {
        VD_Arc::VDArcLogFailed(log, r, kWhere, __LINE__, "Open index file '%s'",
                               SafePath(indexFile->path).c_str());
        return r;
    }
    r = VD_ArcHv_ReadUpdateVDArcHvIn(o.index, record, update);
    if (!update) {
        Close(&o, false);
        return r;
    }
    const uint32_t c = Close(&o, r == 0);
    if (r == 0) {
        r = c;
    }
    if (r != 0) {
        VD_Arc::VDArcLogFailed(log, r, kWhere, __LINE__, "Update index file '%s'",
                               SafePath(indexFile->path).c_str());
    }
    return r;
}

}  // namespace VD_ArcHv

namespace VD_ArcSuppHv {

void VD_ArcSuppHv_SetMachineQuery(HvMachineQuery query) {
    g_query = query;
}

uint32_t VD_ArcSuppHv_QueryMachines(void* list, size_t size) {
    if (g_query != nullptr) {
        return g_query(list, size);
    }
    (void)list;
    (void)size;
    return api::kEngBadOpCode;
}

uint32_t VD_ArcSuppHv_GetHvMachineById(const uint8_t* guid, _HV_MACHINE_ITEM_INFO** machine,
                                       uint8_t* lastDescendant) {
    if (guid == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (machine != nullptr) {
        *machine = nullptr;
    }
    std::vector<uint8_t> list(kHvMachineListHead + kRecord, 0);
    uint32_t r = VD_ArcSuppHv_QueryMachines(list.data(), list.size());
    if (r == api::kEngParamTooSmall) {
        const uint32_t count = Count(list.data());
        if (count == 0) {
            return api::kEngParamTooSmall;
        }
        if (count > (64u << 20) / kRecord) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        list.assign(kHvMachineListHead + size_t(count) * kRecord, 0);
        r = VD_ArcSuppHv_QueryMachines(list.data(), list.size());
    }
    if (r != 0) {
        return r;
    }
    // The query fills no more than the room it was given.
    const uint32_t count = std::min<uint32_t>(
        Count(list.data()), uint32_t((list.size() - kHvMachineListHead) / kRecord));
    const uint8_t* found = nullptr;
    for (uint32_t i = 0; i < count && found == nullptr; ++i) {
        const uint8_t* rec = At(list.data(), i);
        if (!EmptyGuid(Id(rec)) && SameGuid(Id(rec), guid)) {
            found = rec;
        }
    }
    if (found == nullptr) {
        return api::kEngHvMachineInfo;
    }
    if (lastDescendant != nullptr) {
        const uint8_t* current = found;
        // A snapshot line is at most as long as the list; a loop in the
        // parent links ends there.
        for (uint32_t steps = 0; steps < count && InTree(current) != 0; ++steps) {
            const uint8_t* next = nullptr;
            for (uint32_t i = 0; i < count && next == nullptr; ++i) {
                const uint8_t* rec = At(list.data(), i);
                if (SameGuid(ParentId(rec), Id(current))) {
                    next = rec;
                }
            }
            if (next == nullptr) {
                break;
            }
            current = next;
        }
        std::memcpy(lastDescendant, Id(current), 16);
    }
    if (machine != nullptr) {
        auto* copy = new (std::nothrow) _HV_MACHINE_ITEM_INFO;
        if (copy == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        std::memcpy(copy->raw, found, kRecord);
        *machine = copy;
    }
    return 0;
}

uint32_t VD_ArcSuppHv_GetBackupPartList(CModelRoot* manager, const void* request,
                                        PtrsList<CPartition>* list, void* context) {
    (void)manager;
    if (request == nullptr || list == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    list->Clear();
    list->SetOwnsItems(false);
    if (context == nullptr) {
        return 0;
    }
    const auto* info = static_cast<const _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO*>(request);
    return VD_ArcSuppHv_GetHvMachineById(
        info->raw + _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO::kOffMachineGuid, nullptr, nullptr);
}

uint32_t VD_ArcSuppHv_GetBackupIncPartList(CModelRoot* manager, const void* request,
                                           PtrsList<CPartition>* list, void* context) {
    (void)context;
    if (request == nullptr || list == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    list->Clear();
    list->SetOwnsItems(false);
    const auto* info = static_cast<const _BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO*>(request);
    const _STUB_FILE_INFO* index = VD_ArcSupp::VD_ArcSupp_GetVDArcIndexInfo(
        manager, info->raw + _BACKUP_HV_INCREMENT_TO_VIRTUAL_DRIVES_INFO::kOffSource);
    if (index == nullptr) {
        return ORV_ERROR(api::kEngIndexBlockNotFound);
    }
    VD_Arc::VDArc* arc = nullptr;
    uint32_t r = VD_Arc::VD_Arc_ReadUpdateVDArc(manager, &arc, index, false, nullptr);
    if (r != 0) {
        return r;
    }
    const bool machineArchive = (arc->flags & VD_Arc::kVDArcHyperV) != 0;
    VD_Arc::VD_Arc_FreeVDArc(arc);
    if (!machineArchive) {
        return ORV_ERROR(api::kEngVDArcOpUnsupported);
    }
    VD_ArcHv::VDArcHv* record = nullptr;
    r = VD_ArcHv::VD_ArcHv_ReadUpdateVDArcHv(manager, &record, index, false, nullptr);
    if (r != 0) {
        return kBioErrInternal;
    }
    uint8_t machine[16];
    std::memcpy(machine, record->machineId, 16);
    VD_ArcHv::VD_ArcHv_FreeVDArcHv(record);
    uint8_t last[16];
    return VD_ArcSuppHv_GetHvMachineById(machine, nullptr, last);
}

namespace {

uint32_t Level(const uint8_t* parent, const uint8_t* list, PtrsList<_HV_MACHINE_ITEM_INFO>* out,
               uint32_t depth) {
    const uint32_t count = Count(list);
    // Deeper than the list is long only through a loop of parent links.
    if (depth > count) {
        return 0;
    }
    std::vector<const uint8_t*> children;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* rec = At(list, i);
        if (!SameGuid(ParentId(rec), parent)) {
            continue;
        }
        auto at = children.begin();
        while (at != children.end() && Created(*at) < Created(rec)) {
            ++at;
        }
        children.insert(at, rec);
    }
    const uint8_t* outside = nullptr;
    for (const uint8_t* rec : children) {
        if (InTree(rec) == 0) {
            if (outside == nullptr) {
                outside = rec;
            }
            continue;
        }
        auto* copy = new (std::nothrow) _HV_MACHINE_ITEM_INFO;
        if (copy == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        std::memcpy(copy->raw, rec, kRecord);
        copy->set_u32(_HV_MACHINE_ITEM_INFO::kOffDepth, depth);
        out->AddTail(copy);
        const uint32_t r = Level(Id(rec), list, out, depth + 1);
        if (r != 0) {
            return r;
        }
    }
    if (outside != nullptr) {
        auto* copy = new (std::nothrow) _HV_MACHINE_ITEM_INFO;
        if (copy == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        std::memcpy(copy->raw, outside, kRecord);
        copy->set_u32(_HV_MACHINE_ITEM_INFO::kOffDepth, depth);
        out->AddTail(copy);
    }
    return 0;
}

}  // namespace

uint32_t VD_ArcSuppHv_GetSnapshotsListInternal(const uint8_t* parent, const uint8_t* machineList,
                                               PtrsList<_HV_MACHINE_ITEM_INFO>* out,
                                               uint32_t depth) {
    if (parent == nullptr || machineList == nullptr || out == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    return Level(parent, machineList, out, depth);
}

uint32_t VD_ArcSuppHv_GetSnapshotsList(const uint8_t* guid, const uint8_t* machineList,
                                       _HV_MACHINE_ITEM_INFO** out, uint32_t* count) {
    if (machineList == nullptr || out == nullptr || count == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *out = nullptr;
    *count = 0;
    const uint32_t n = Count(machineList);
    if (n == 0) {
        // No record to start from.
        return api::kEngHvMachineInfo;
    }
    const uint8_t* root = At(machineList, 0);
    if (guid != nullptr && !EmptyGuid(guid)) {
        const uint8_t* found = nullptr;
        for (uint32_t i = 0; i < n && found == nullptr; ++i) {
            if (SameGuid(Id(At(machineList, i)), guid)) {
                found = At(machineList, i);
            }
        }
        if (found != nullptr) {
            root = found;
            for (uint32_t steps = 0; steps < n && !EmptyGuid(ParentId(root)); ++steps) {
                const uint8_t* up = nullptr;
                for (uint32_t i = 0; i < n && up == nullptr; ++i) {
                    const uint8_t* rec = At(machineList, i);
                    if (InTree(rec) != 0 && SameGuid(Id(rec), ParentId(root))) {
                        up = rec;
                    }
                }
                if (up == nullptr) {
                    break;
                }
                root = up;
            }
        }
    }
    PtrsList<_HV_MACHINE_ITEM_INFO> list;
    auto* first = new (std::nothrow) _HV_MACHINE_ITEM_INFO;
    if (first == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    std::memcpy(first->raw, root, kRecord);
    first->set_u32(_HV_MACHINE_ITEM_INFO::kOffDepth, 0);
    list.AddTail(first);
    const uint32_t r = Level(Id(root), machineList, &list, 1);
    if (r != 0) {
        return r;
    }
    auto* array = new (std::nothrow) _HV_MACHINE_ITEM_INFO[list.GetCount()];
    if (array == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    for (size_t i = 0; i < list.GetCount(); ++i) {
        array[i] = *list.Get(i);
    }
    *out = array;
    *count = uint32_t(list.GetCount());
    return 0;
}

}  // namespace VD_ArcSuppHv
