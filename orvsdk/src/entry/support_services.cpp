#include "support_services.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "act_features.h"
#include "act_record.h"
#include "base/guid_text.h"
#include "base/utf16.h"
#include "core/api/result_codes.h"
#include "mail_logger.h"
#include "runtime/log_api.h"
#include "stub1/arc_list.h"
#include "stub1/bad_block_map.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/engine_services.h"
#include "stub1/part.h"
#include "stub1man.h"
#include "zodure/layout_ini.h"
#include "zodure/zodure.h"

Logger::CMailLogger* CStubMan::m_pMailLog = nullptr;

void CStubMan::FreeMailLogger() {
    Logger::CMailLogger* log = m_pMailLog;
    m_pMailLog = nullptr;
    delete log;
}

namespace {

using actrec::Load;
using actrec::Store;

constexpr uint32_t kBadParam = api::kEngBadParam;
constexpr uint32_t kTooSmall = api::kEngParamTooSmall;
constexpr uint32_t kListKind = 2;
// The record head of acts 550 and 551: length, kind, identifier.
constexpr size_t kListHead = 16;

// One custom list: its identifier and a copy of the caller's bytes.
struct CustomList {
    uint64_t id;
    CComment comment;
};

std::vector<std::unique_ptr<CustomList>> g_customLists;
// Identifiers the engine hands out: a counter, never an address.
uint64_t g_nextListId = 1;

const CustomList* FindList(uint64_t id) {
    for (const auto& list : g_customLists) {
        const _OBJECT_COMMENT* c = list->comment.Peek();
        if (list->id == id && c != nullptr && c->data != nullptr) {
            return list.get();
        }
    }
    return nullptr;
}

bool IdInUse(uint64_t id) {
    for (const auto& list : g_customLists) {
        if (list->id == id) {
            return true;
        }
    }
    return false;
}

// The head of a custom-list record, read only when the record holds it and
// its own length fits inside what the caller gave.
uint32_t CheckListRecord(const void* record, size_t length) {
    if (record == nullptr) {
        return kBadParam;
    }
    if (length < kListHead || Load<uint32_t>(record, 0) > length) {
        return kTooSmall;
    }
    return 0;
}

std::vector<std::string> g_keyFilePaths;
std::vector<std::unique_ptr<CBitlockerPartPassphrase>> g_passphrases;

// The entries of a mask list up to its closing empty entry.
std::vector<const char*> MaskEntries(const char* list, bool single) {
    std::vector<const char*> entries;
    if (list == nullptr) {
        return entries;
    }
    if (single) {
        entries.push_back(list);
        return entries;
    }
    for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) {
        entries.push_back(p);
    }
    return entries;
}

std::string HostName() {
    char name[512] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        name[0] = '\0';
    }
    return name;
}

}  // namespace

// --- custom lists --------------------------------------------------------------

uint32_t CStubMan::CreateCustomList(void* record, size_t length, _STUBACTION*) {
    uint32_t r = CheckListRecord(record, length);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    const uint32_t total = Load<uint32_t>(record, 0);
    if (total < kListHead) {
        return ORV_ERROR(kBadParam);
    }
    auto list = std::make_unique<CustomList>();
    uint64_t id = Load<uint64_t>(record, 8);
    if (id == 0) {
        while (g_nextListId == 0 || IdInUse(g_nextListId)) {
            ++g_nextListId;
        }
        id = g_nextListId++;
    }
    list->id = id;
    _OBJECT_COMMENT c{};
    std::memcpy(c.tag, &id, sizeof id);
    c.data = static_cast<uint8_t*>(record) + kListHead;
    c.kind = kListKind;
    c.length = total - uint32_t(kListHead);
    r = list->comment.Set(&c);
    if (r != 0) {
        return r;
    }
    g_customLists.push_back(std::move(list));
    Store<uint64_t>(record, 8, id);
    return 0;
}

uint32_t CStubMan::CreateCustomList(const void* data, uint32_t length, uint32_t* result) {
    if (data == nullptr) {
        return 0;
    }
    const size_t total = size_t(length) + kListHead;
    std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[total]());
    uint32_t r = api::kEngNoMemory;
    if (record != nullptr && total <= 0xFFFFFFFFu) {
        Store<uint32_t>(record.get(), 0, uint32_t(total));
        Store<uint32_t>(record.get(), 4, kListKind);
        std::memcpy(record.get() + kListHead, data, length);
        r = CreateCustomList(record.get(), total, static_cast<_STUBACTION*>(nullptr));
        if (r == 0) {
            return Load<uint64_t>(record.get(), 8);
        }
    }
    if (result != nullptr) {
        *result = r;
    }
    return 0;
}

uint32_t CStubMan::GetCustomList(void* record, size_t length, _STUBACTION*) {
    uint32_t r = CheckListRecord(record, length);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    const uint64_t id = Load<uint64_t>(record, 8);
    if (id == 0) {
        return ORV_ERROR(kBadParam);
    }
    const CustomList* list = FindList(id);
    if (list == nullptr) {
        return 0;
    }
    const _OBJECT_COMMENT* c = list->comment.Peek();
    const uint32_t needed = c->length + uint32_t(kListHead);
    r = 0;
    if (Load<uint32_t>(record, 0) < needed) {
        r = kTooSmall;
    } else {
        std::memcpy(static_cast<uint8_t*>(record) + kListHead, c->data, c->length);
    }
    Store<uint32_t>(record, 0, needed);
    Store<uint32_t>(record, 4, c->kind);
    return r;
}

const void* CStubMan::GetCustomList(uint64_t id) {
    const CustomList* list = FindList(id);
    return list != nullptr ? list->comment.Peek()->data : nullptr;
}

const void* CStubMan::GetCustomListData(uint64_t id, uint32_t* length) {
    const CustomList* list = FindList(id);
    if (list == nullptr) {
        return nullptr;
    }
    if (length != nullptr) {
        *length = list->comment.Peek()->length;
    }
    return list->comment.Peek()->data;
}

std::vector<std::vector<uint8_t>> CStubMan::GetCustomListRecords() {
    std::vector<std::vector<uint8_t>> records;
    for (const auto& list : g_customLists) {
        const _OBJECT_COMMENT* c = list->comment.Peek();
        if (c == nullptr || c->data == nullptr) {
            continue;
        }
        std::vector<uint8_t> r(kListHead + c->length);
        Store<uint32_t>(r.data(), 0, uint32_t(r.size()));
        Store<uint32_t>(r.data(), 4, c->kind);
        Store<uint64_t>(r.data(), 8, list->id);
        std::memcpy(r.data() + kListHead, c->data, c->length);
        records.push_back(std::move(r));
    }
    return records;
}

void CStubMan::ClearCustomLists() {
    g_customLists.clear();
}

// --- mask lists ----------------------------------------------------------------

const char* CStubMan::ConcatMaskLists(uint32_t* size, const char* first, const char* second,
                                      bool secondIsSingle) {
    if (second == nullptr) {
        return first;
    }
    std::vector<const char*> taken = MaskEntries(first, false);
    const size_t own = taken.size();
    for (const char* entry : MaskEntries(second, secondIsSingle)) {
        bool known = false;
        for (size_t i = 0; i < own && !known; ++i) {
            known = ::strcasecmp(taken[i], entry) == 0;
        }
        if (!known) {
            taken.push_back(entry);
        }
    }
    size_t total = 1;
    for (const char* entry : taken) {
        total += std::strlen(entry) + 1;
    }
    auto* joined = new (std::nothrow) char[total]();
    if (joined == nullptr) {
        return nullptr;
    }
    char* at = joined;
    for (const char* entry : taken) {
        const size_t n = std::strlen(entry) + 1;
        std::memcpy(at, entry, n);
        at += n;
    }
    if (size != nullptr) {
        *size = uint32_t(total);
    }
    return joined;
}

// --- time, identifiers, names --------------------------------------------------

void CStubMan::GetNewGUID(base::Guid* guid) {
    if (guid == nullptr) {
        return;
    }
    uint8_t bytes[16];
    StubGetNewGUID(bytes);
    base::LoadGuid(bytes, guid);
}

uint64_t CStubMan::GetCurTime() {
    return uint64_t(std::time(nullptr));
}

bool CStubMan::Sche_JobAction(sche_job_action_type, const char*, _SCHE_TASK_INFO*, CLogFile*,
                              const char*, uint32_t, uint32_t* result, sche_task_state_type*,
                              uint64_t*, uint64_t*, int*, uint32_t*) {
    if (result != nullptr) {
        *result = 0x11161;  // "Task Scheduler is not available."
    }
    return false;
}

void GetLocalComputerName(char* name, size_t size) {
    if (name == nullptr || size == 0) {
        return;
    }
    std::memset(name, 0, size);
    const std::string host = HostName();
    std::memcpy(name, host.data(), std::min(host.size(), size - 1));
}

uint32_t ConvertUsernameToLocalDomain(char* name, int toDomain) {
    constexpr size_t kNameField = 277;
    if (name == nullptr || name[0] == '\0') {
        return 0;
    }
    const char* sep = std::strchr(name, '\\');
    if (sep == nullptr) {
        sep = std::strchr(name, '@');
    }
    if ((toDomain != 0) == (sep != nullptr)) {
        return 0;
    }
    const std::string host = HostName();
    if (host.empty()) {
        return 0;
    }
    char result[kNameField] = {};
    if (toDomain) {
        std::snprintf(result, sizeof result, "%s\\%s", host.c_str(), name);
    } else {
        // The part before the separator must be the host name or its
        // beginning.
        const size_t part = size_t(sep - name);
        if (::strncasecmp(name, host.c_str(), part) != 0) {
            return 0;
        }
        std::snprintf(result, sizeof result, "%s", sep + 1);
    }
    std::memcpy(name, result, std::strlen(result) + 1);
    return 0;
}

void GetComputerSystemInfo(char* a, size_t aSize, char* b, size_t bSize, char* c, size_t cSize) {
    for (auto [buffer, size] : {std::pair{a, aSize}, std::pair{b, bSize}, std::pair{c, cSize}}) {
        if (buffer != nullptr) {
            std::memset(buffer, 0, size);
        }
    }
}

// --- platform services ---------------------------------------------------------

bool HB_IsSupported() {
    return false;
}

bool Snapkeeper_IsSupported() {
    return SnapkeeperAvailable();
}

bool FreezeFs_IsSupported() {
    constexpr uint32_t kFreezeHfs = 1u << 21;
    return (CStubMan::GetLayout()->u32(layout::kOffOptions32) & kFreezeHfs) != 0;
}

int32_t ORV_ExecuteCommand(int, const char*, const char*, const char*) {
    return -1;
}

// --- the disk-I/O hook and the manager's objects ------------------------------

uint32_t RegisterDiskIO(uint32_t drive, uint64_t first, uint64_t count, uint32_t result,
                        uint32_t* retry) {
    BadBlockMap::CBadBlockMaps* maps = CStubMan::BadBlockMaps();
    if (maps == nullptr) {
        if (retry != nullptr) {
            *retry = 0;
        }
        return 0;
    }
    std::lock_guard<std::recursive_mutex> hold(maps->mutex());
    if (retry != nullptr) {
        *retry = maps->mustRetry() ? 1 : 0;
    }
    // The map is looked up by the disk's number: the numbers need not be
    // dense (a dynamic disk has no map), so the count of maps bounds nothing.
    const int64_t n = drive > 127 ? int64_t(drive) - 128 : int64_t(drive);
    if (n < 0 || !maps->enabled()) {
        return 0;
    }
    BadBlockMap::CBadBlockMap* map = (*maps)[uint32_t(n)];
    if (map == nullptr) {
        return 0;
    }
    if (result != 0) {
        map->logError(int(result));
        map->setBits(first, count, true);
    } else {
        map->logSuccess();
    }
    return map->errorRunLength();
}

bool DiskIOMustRetry() {
    BadBlockMap::CBadBlockMaps* maps = CStubMan::BadBlockMaps();
    return GetDiskIOReport() != nullptr && maps != nullptr && maps->enabled() && maps->mustRetry();
}

namespace {

class MapsReport final : public IDiskIOReport {
public:
    uint32_t Report(uint32_t drive, uint64_t first, uint64_t count, uint32_t result,
                    uint32_t* retry) override {
        return RegisterDiskIO(drive, first, count, result, retry);
    }
    bool MustRetry() override { return DiskIOMustRetry(); }
};

}  // namespace

IDiskIOReport* EngineDiskIOReport() {
    static MapsReport report;
    return &report;
}

uint32_t FindBadBlocks(uint32_t disk, uint64_t first, uint64_t last, uint64_t* foundFirst,
                       uint64_t* foundLast) {
    BadBlockMap::CBadBlockMaps* maps = CStubMan::BadBlockMaps();
    if (maps == nullptr) {
        return UINT32_MAX;
    }
    std::lock_guard<std::recursive_mutex> hold(maps->mutex());
    BadBlockMap::CBadBlockMap* map = maps->item(disk);
    if (map == nullptr) {
        return UINT32_MAX;
    }
    return map->find(first, last, foundFirst, foundLast);
}

void CStubMan::Vbf_CloseArcsList() {
    if (m_pArcList != nullptr) {
        m_pArcList->CloseArcsList();
    }
}

void CStubMan::CheckNeedReInitStub_AfterConnectOrDisconnectVHD(bool connecting) {
    if (m_reinitStub != 0 || m_writeEnable == 0) {
        return;
    }
    CComputer* comp = GetComputer();
    if (!CComputer::Valid(comp)) {
        m_lastError = 0x10022;
        return;
    }
    uint32_t dynamicDrives = 0;
    for (CBaseObj* o = comp->GetNextObj(nullptr); o != nullptr; o = comp->GetNextObj(o)) {
        auto* disk = static_cast<CDisk*>(o);
        if (CDisk::Valid(disk) && disk->IsDynamic() && (disk->GetFlags() & kDiskFlagVirtual)) {
            ++dynamicDrives;
        }
    }
    if (connecting ? dynamicDrives > 1 : dynamicDrives >= 1) {
        m_reinitStub = 1;
    }
}

// --- BitLocker -----------------------------------------------------------------

uint32_t CStubMan::AddBitlockerExternalKeyPath(CPartition* part, const void* name, bool utf16) {
    if (part == nullptr || name == nullptr ||
        (utf16 ? *static_cast<const char16_t*>(name) == 0 : *static_cast<const char*>(name) == 0)) {
        return ORV_ERROR(kBadParam);
    }
    std::string file;
    if (utf16) {
        const auto* wide = static_cast<const char16_t*>(name);
        size_t n = 0;
        while (wide[n] != 0) {
            ++n;
        }
        base::Utf16ToUtf8(wide, n, &file, base::Unpaired::kReplace);
    } else {
        file = static_cast<const char*>(name);
    }
    char path[256];
    std::snprintf(path, sizeof path, "%c:\\%s", char(part->GetLetter() & 0xFF), file.c_str());
    g_keyFilePaths.emplace_back(path);
    return 0;
}

uint32_t CStubMan::FindBitlockerExternalKeyFilePath(const base::Guid* protectors, size_t count,
                                                    char* path, size_t size) {
    if (protectors == nullptr || path == nullptr || size < 50) {
        return ORV_ERROR(kBadParam);
    }
    for (size_t i = 0; i < count; ++i) {
        const base::Guid& g = protectors[i];
        char name[64];
        std::snprintf(name, sizeof name, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X.BEK",
                      unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0],
                      g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                      g.Data4[7]);
        for (const std::string& stored : g_keyFilePaths) {
            if (std::strstr(stored.c_str(), name) != nullptr) {
                std::memset(path, 0, size);
                std::memcpy(path, stored.c_str(), std::min(std::strlen(stored.c_str()), size - 1));
                return 0;
            }
        }
    }
    return 0;
}

uint32_t CStubMan::AddBitlockerPassphrase(const char16_t*, const char*) {
    return 0;
}

uint32_t CStubMan::FindBitlockerPassphraseByVolumeName(const char16_t*, char*, size_t) {
    return api::kEngNotImplemented;
}

void CStubMan::ClearBitlockerExternalKeyPaths() {
    g_keyFilePaths.clear();
}

void CStubMan::ClearBitlockerPassphrases() {
    g_passphrases.clear();
}

CBitlockerPartPassphrase::~CBitlockerPartPassphrase() {
    if (m_passphrase != nullptr) {
        volatile char* p = m_passphrase;
        while (*p != '\0') {
            *p++ = '\0';
        }
    }
    delete[] m_passphrase;
    delete[] m_volume;
}

uint32_t CBitlockerPartPassphrase::InitBitlockerPartPassphrase(const char16_t*, const char*) {
    return api::kEngNotImplemented;
}

// --- the act catalogue -----------------------------------------------------------

void CStubMan::InitActsFeatures() {
    getActsFeatures(false);
}

void CStubMan::FreeActsFeatures() {
    freeActsFeatures();
}

namespace {

// Key 84 "Action codes flags".
constexpr size_t kActionCodesSize = 2048;

// The act feature overrides of the settings into the catalogue, when it
// exists.
void ApplyActFeatures(const t_Layout__& layout) {
    ActsFeaturesImpl* catalogue = getActsFeatures(true);
    const char* text = layout.text(layout::kOffActionCodes);
    if (catalogue != nullptr && text[0] != '\0') {
        catalogue->loadFromString(text);
    }
}

// The catalogue's overrides into the settings' field, cut to fit it.
void StoreActFeatures(t_Layout__* layout) {
    ActsFeaturesImpl* catalogue = getActsFeatures(true);
    if (catalogue == nullptr) {
        return;
    }
    char* text = catalogue->saveToString();
    if (text == nullptr) {
        return;
    }
    char* field = reinterpret_cast<char*>(layout->raw + layout::kOffActionCodes);
    std::snprintf(field, kActionCodesSize, "%s", text);
    std::free(text);
}

}  // namespace

t_Layout__* CStubMan::GetLayout(uint32_t* result, bool force) {
    const bool loads = force || !IsLayoutLoaded();
    t_Layout__* layout = CModelRoot::GetLayout(result, force);
    if (loads) {
        ApplyActFeatures(*layout);
    }
    return layout;
}

uint32_t CStubMan::SaveLayout(const t_Layout__* record) {
    if (record == nullptr) {
        StoreActFeatures(&m_Layout);
        return CModelRoot::SaveLayout(nullptr);
    }
    auto given = std::make_unique<t_Layout__>();
    std::memcpy(given->raw, record->raw, sizeof given->raw);
    StoreActFeatures(given.get());
    return CModelRoot::SaveLayout(given.get());
}

uint32_t CStubMan::RestoreLayout() {
    uint32_t result = 0;
    GetLayout(&result, true);
    return result;
}

uint32_t CStubMan::GetMailLog(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    if (length < 8) {
        return ORV_ERROR(kTooSmall);
    }
    Store<uint64_t>(record, 0, uint64_t(uintptr_t(m_pMailLog)));
    return 0;
}

uint32_t CStubMan::GetActsFeatures(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    if (length < 8) {
        return ORV_ERROR(kTooSmall);
    }
    Store<uint64_t>(record, 0, uint64_t(uintptr_t(getActsFeatures(false))));
    return 0;
}

// --- memory that crosses the engine boundary -----------------------------------------

uint8_t* stub1MemAllocate(size_t size) {
    return new (std::nothrow) uint8_t[size]();
}

char16_t* stub1Utf8Str2Utf16(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t units = std::strlen(text) + 1;
    auto* out = new (std::nothrow) char16_t[units]();
    if (out != nullptr) {
        utf8stoutf16s(reinterpret_cast<uint16_t*>(out), text, units);
    }
    return out;
}
