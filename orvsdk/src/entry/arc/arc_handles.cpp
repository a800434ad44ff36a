// Handles and block values from act records, resolved through the engine's
// tables.
#include "entry/arc/arc_handles.h"

#include <cstring>
#include <map>
#include <mutex>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_rwblock.h"

CArchive* ArcFromHandle(uint64_t handle) {
    CArcList* list = CStubMan::m_pArcList;
    if (handle == 0 || list == nullptr) {
        return nullptr;
    }
    CBaseObj* obj = CBaseObj::FromHandle(handle);
    if (obj == nullptr) {
        return nullptr;
    }
    switch (obj->GetKind()) {
        case kObjArchive:
        case kObjVhdArchive:
        case kObjNewArchive:
        case kObjVhdxArchive:
            break;
        default:
            return nullptr;
    }
    auto* archive = static_cast<CArchive*>(obj);
    if (!archive->Valid() || !list->Present(archive)) {
        return nullptr;
    }
    return archive;
}

namespace {
// Keyed by the value callers hold: the block as the device interface the
// plain export hands on.
std::mutex g_blocksLock;
std::map<uint64_t, CArcRWBlock*>& Blocks() {
    static std::map<uint64_t, CArcRWBlock*> blocks;
    return blocks;
}
uint64_t ValueOf(CArcRWBlock* block) {
    return reinterpret_cast<uintptr_t>(static_cast<api::IDeviceRWBlock*>(block));
}
thread_local int g_internalDepth = 0;
}  // namespace

uint64_t ArcBlockTableAdd(CArcRWBlock* block) {
    if (block == nullptr) {
        return 0;
    }
    const uint64_t value = ValueOf(block);
    std::lock_guard<std::mutex> hold(g_blocksLock);
    try {
        Blocks()[value] = block;
    } catch (...) {
        return 0;
    }
    return value;
}

bool ArcBlockTableHas(uint64_t value) {
    std::lock_guard<std::mutex> hold(g_blocksLock);
    return value != 0 && Blocks().count(value) != 0;
}

CArcRWBlock* ArcBlockTableTake(uint64_t value) {
    std::lock_guard<std::mutex> hold(g_blocksLock);
    auto it = Blocks().find(value);
    if (value == 0 || it == Blocks().end()) {
        return nullptr;
    }
    CArcRWBlock* block = it->second;
    Blocks().erase(it);
    return block;
}

size_t ArcBlockTableCount() {
    std::lock_guard<std::mutex> hold(g_blocksLock);
    return Blocks().size();
}

ArcInternalActScope::ArcInternalActScope() {
    ++g_internalDepth;
}
ArcInternalActScope::~ArcInternalActScope() {
    --g_internalDepth;
}
bool ArcInternalActScope::Active() {
    return g_internalDepth > 0;
}

uint32_t ArcPutDirectoryRow(const ArchiveDirectory::FieldList& row) {
    using namespace ArchiveDirectory;
    ARC_GUID guid;
    if (!(row >> guid)) {
        return 0;
    }
    IArchiveTable* table = getArchiveTable();
    if (table == nullptr) {
        return kBioErrInternal;
    }
    ITransaction* t = table->transaction_();
    if (t == nullptr) {
        return api::kEngNoMemory;
    }
    IsArcGUID byId(guid, ArchiveID);
    PredicateList predicates;
    predicates.push_back(&byId);
    if (const int rc = table->ins_or_upd_(predicates, row, row); rc != 0) {
        t->rollback();
        return uint32_t(rc);
    }
    t->commit();
    return 0;
}

std::string ArcRecordText(const void* record, size_t length, size_t offset, size_t room) {
    if (record == nullptr || offset >= length) {
        return {};
    }
    const char* p = static_cast<const char*>(record) + offset;
    const size_t limit = std::min(room, length - offset);
    return std::string(p, strnlen(p, limit));
}

void ArcRecordNames(const void* record, size_t length, std::string* indexName,
                    std::string* archiveName) {
    const size_t base = _GET_ARC_HANDLE_INFO::kOffNames;
    std::string index = ArcRecordText(record, length, base, length);
    // The archive name starts after the index name's NUL, when that NUL
    // lies inside the record.
    std::string name;
    if (base + index.size() < length) {
        name = ArcRecordText(record, length, base + index.size() + 1, length);
    }
    if (indexName != nullptr) {
        *indexName = std::move(index);
    }
    if (archiveName != nullptr) {
        *archiveName = std::move(name);
    }
}
