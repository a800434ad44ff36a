/*
 * Turns paths into file system objects and keeps the state a storage needs meanwhile.
 * CGenericStorage holds the open mode, bag, map, volume details and the folders whose info is
 * applied late. CMetaStorage::BindToFSObject picks the backup root, the volume layer, a remote
 * object or a POSIX object for a path, and the enumerators and directory lookups go through it.
 * Volume devices come from g_RWBlockCache, which all meta storages share and the last one to go
 * empties. Open must run first, since it supplies the bag and map the other calls consult.
 */
#include "fb/fb_storage.h"

#include <cstring>

#include "core/api/result_codes.h"
#include "fb/fb_bag.h"
#include "fb/fb_fimap.h"
#include "fb/fb_format.h"
#include "fb/fb_infomap_enum.h"
#include "fb/fb_log.h"
#include "fb/fb_remote.h"
#include "fb/fb_unix.h"
#include "fb/fb_vozd.h"
#include "fb/fb_workset.h"
#include "fb/fbpath.h"
#include "vozd/src/manager/vozd_api.h"
#include "zodure/zodure.h"

namespace FB {

namespace {

constexpr int kMsgProcessed = 2735;
constexpr int kMsgNotRestored = 2736;
// Settings read here that have no name of their own.
constexpr uint32_t kPropNoVolumeLayer = 19;
constexpr uint32_t kPropVolumeWrite = 42;
constexpr uint32_t kPropMapRelease = 52;
const char kBackupRoot[] = "*/";

// A missing message and an empty one both give the fallback.
String messageOr(int number, const char* fallback) {
    const char* text = getMessage(number);
    return String::fromUTF8(text != nullptr && *text != 0 ? text : fallback);
}

// Live meta storages (backup and sector-archive storages included): the
// last one to go empties the block-device cache.
uint32_t g_liveStorages = 0;

}  // namespace

// One cache for the whole process, so storages that name the same volume path get the same device.
CRWBlockCache g_RWBlockCache;

// ---------------------------------------------------------------------------
// CGenericStorage

CGenericStorage::CGenericStorage() : m_header(std::make_unique<CBackupHeader>()) {
    m_msgProcessed = messageOr(kMsgProcessed, kProcessedText);
    m_msgNotRestored = messageOr(kMsgNotRestored, kNotRestoredText);
}

CGenericStorage::~CGenericStorage() = default;

uint32_t CGenericStorage::Open(const String& path, uint32_t mode, uint32_t share, IPropertyBag* bag,
                               IFIMap* map, IFIMap** outMap) {
    (void)outMap;
    // Only the first Open takes mode, share, bag and folder. Until Close, a further Open changes
    // nothing but the map, and that only when it brings one.
    if (m_open == 0) {
        m_mode = mode;
        m_share = share;
        m_bag = bag;
        m_open = 1;
        if (bag != nullptr) {
            m_noVolume = bag->ReadUInt(kPropNoVolumeLayer) != 0 ? 1 : 0;
            bool present = false;
            const int32_t level =
                static_cast<int32_t>(bag->ReadUInt(FB_PROPERTY_COMPRESS_LEVEL, &present));
            if (present) {
                // Levels from -1 to 9 are kept and others become 2, so 12 gives 2. Without the
                // property the level stays as it was.
                m_compressLevel = level < -1 || level > 9 ? 2 : level;
            }
        }
        m_folder = path;
    }
    if (map != nullptr) {
        m_rootMap = map;
    }
    return 0;
}

uint32_t CGenericStorage::Close() {
    m_mode = 0;
    m_share = 0;
    m_bag = nullptr;
    m_rootMap = nullptr;
    m_open = 0;
    return 0;
}

uint32_t CGenericStorage::GetWorkingSetEnum(IFileSystemEnum** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    CSmartPtr<CWorkingSetEnum> walk(new (std::nothrow) CWorkingSetEnum());
    if (!walk) {
        return api::kFbNoMemory;
    }
    if (uint32_t rc = walk->Initialize(m_bag, static_cast<IStorage*>(this), m_log)) {
        return rc;
    }
    return walk->QueryInterface(IID_IFileSystemEnum, reinterpret_cast<void**>(out));
}

// The caller must stamp size and fill volumeName before the call. An unknown name gives
// kFbNoMoreElements; a known one fills just the three cached fields and leaves the rest of the
// structure alone.
uint32_t CGenericStorage::GetVolCacheEntry(VOLUME_INFO* info) {
    if (info == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (info->size != kVolumeInfoStamp || info->volumeName.empty()) {
        return api::kFbInvalidArg;
    }
    const auto it = m_volCache.find(info->volumeName);
    if (it == m_volCache.end()) {
        return api::kFbNoMoreElements;
    }
    info->volumeFlags = it->second.flags;
    info->reservedQuad = it->second.reserved;
    info->maxPathLength = it->second.maxPath;
    return 0;
}

uint32_t CGenericStorage::AddVolCacheEntry(const VOLUME_INFO* info) {
    if (info == nullptr) {
        return api::kFbInvalidPointer;
    }
    if (info->size != kVolumeInfoStamp || info->volumeName.empty()) {
        return api::kFbInvalidArg;
    }
    // The first entry of a name stays.
    m_volCache.emplace(info->volumeName,
                       VolumeEntry{info->volumeFlags, info->reservedQuad, info->maxPathLength});
    return 0;
}

// Success comes with a null object here, so a caller must test the object as well as the code.
uint32_t CGenericStorage::GetPrimaryLinkObject(uint64_t fileId, IFileSystemObject** out) {
    (void)fileId;
    if (out != nullptr) {
        *out = nullptr;
    }
    return 0;
}

uint32_t CGenericStorage::GetDirectoryByPath(const String& path, IDirectory** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    // An empty path is no error: the result is 0 with a null directory.
    if (path.empty()) {
        return 0;
    }
    CSmartPtr<IFileSystemObject> object;
    const uint32_t result = BindToFSObject(path, &object);
    if (result != 0) {
        return result;
    }
    return object->QueryInterface(IID_IDirectory, reinterpret_cast<void**>(out));
}

void CGenericStorage::ClearFileInfo(FILE_INFO* info) {
    FB::ClearFileInfo(info);
}

void CGenericStorage::SetLog(CLogEnum* log) {
    m_log = log;
}

CLogEnum* CGenericStorage::GetLog() const {
    return m_log;
}

IPropertyBag* CGenericStorage::GetBag() const {
    return m_bag;
}

IFIMap* CGenericStorage::GetRootMap() const {
    return m_rootMap;
}

void CGenericStorage::AddPendingFolder(const String& targetPath, const FILE_INFO& info) {
    m_pending[targetPath] = info;
}

// Called with the path of a finished item. Writing into a folder changes its times, so the
// folder's info waits in m_pending until its count reaches 0. With a count of 3, the first two
// calls only count down and the third applies the info. Just the direct parent is counted, and a
// parent that is not pending is ignored with success.
uint32_t CGenericStorage::CountDownPendingParent(const String& targetPath) {
    if (m_pending.empty()) {
        return 0;
    }
    const String parent = FBPathGetParentPath(targetPath);
    auto it = m_pending.find(parent);
    if (it == m_pending.end()) {
        return 0;
    }
    if (it->second.descendants > 0) {
        --it->second.descendants;
    }
    if (it->second.descendants != 0) {
        return 0;
    }
    // Copied out because erase destroys the entry. The entry is gone before the info is applied,
    // so a failure is returned once and not tried again.
    const FILE_INFO info = it->second;
    m_pending.erase(it);
    return resetFileInfo(info);
}

uint32_t CGenericStorage::resetFileInfo(const FILE_INFO& info) {
    if ((info.attributes & FB_ATTR_VOLUME_ROOT) != 0) {
        return 0;
    }
    CSmartPtr<IFileSystemObject> folder;
    uint32_t result = BindToFSObject(info.path, &folder);
    if (result != 0) {
        return result;
    }
    return folder->SetInfo(&info, false);
}

// Sizes are read only when a buffer is first made; a later change of m_blockSize or m_workSize
// does not resize an existing one.
void CGenericStorage::allocBuffers() {
    if (!m_blockBuffer) {
        m_blockBuffer = std::make_unique<uint8_t[]>(m_blockSize);
    }
    if (!m_workBuffer) {
        m_workBuffer = std::make_unique<uint8_t[]>(m_workSize);
    }
    if (!m_directBuffer) {
        m_directBuffer = std::make_unique<uint8_t[]>(kDirectCopySize);
    }
}

// ---------------------------------------------------------------------------
// CMetaStorage

CMetaStorage::CMetaStorage() {
    ++g_liveStorages;
}

CMetaStorage::~CMetaStorage() {
    // Emptying the cache releases the devices, so no block taken from GetRWBlockByPath may be used
    // after the last storage is gone.
    if (g_liveStorages > 0 && --g_liveStorages == 0) {
        g_RWBlockCache._ClearCache();
    }
}

uint32_t CMetaStorage::LiveCount() {
    return g_liveStorages;
}

uint32_t CMetaStorage::ChangeRoot(const String& path) {
    m_targetRoot = path;
    return 0;
}

uint32_t CMetaStorage::GetRoot(IDirectory** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if (!m_rootMap) {
        return api::kFbUnexpected;
    }
    // An empty map means there is no backup content to show, so the root is the live target folder
    // instead of the backup's own root.
    if (m_rootMap->MapSize(false) == 0) {
        return GetDirectoryByPath(m_targetRoot, out);
    }
    return GetDirectoryByPath(String::fromUTF8(kBackupRoot), out);
}

// Lists the children of a map node. A storage that was opened with a bag gives kFbNoEnumeration
// even when it has a map.
uint32_t CMetaStorage::GetLogicalEnum(const String& path, IFileSystemEnum** out) {
    if (path.empty()) {
        return api::kFbInvalidArg;
    }
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    // Without a map there is nothing logical to list: the live objects list
    // themselves.
    if (m_bag || !m_rootMap) {
        return kFbNoEnumeration;
    }
    CSmartPtr<IFIMap> node;
    if (path == kBackupRoot) {
        node = m_rootMap.get();
    } else {
        node = m_rootMap->FindItemByPath(FBPathConvertSeparators(path, FB_SEPARATOR_SLASH));
        if (!node) {
            return api::kFbUnexpected;
        }
    }
    // The children's paths are the node's path and their names.
    const bool slashed = path.endsWith('/') || path.endsWith('\\');
    const String prefix = slashed ? path : String(path + "/");
    return CreateInstance<CInfoMapEnum>(IID_IFileSystemEnum, reinterpret_cast<void**>(out), this,
                                        node.get(), prefix);
}

uint32_t CMetaStorage::GetStringListEnum(const StringList& paths, uint32_t flags,
                                         IFileSystemEnum** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if ((flags & 1) == 0) {
        return kFbNoEnumeration;
    }
    return CreateInstance<CStrListEnumImpl>(IID_IFileSystemEnum, reinterpret_cast<void**>(out),
                                            static_cast<IStorage*>(this), paths, flags);
}

// Choices are tried in a fixed order: the backup root, then the volume layer, then remote, then
// POSIX objects. The root must be tested before the parse because it is a marker and not a real
// path.
uint32_t CMetaStorage::BindToFSObject(const String& path, IFileSystemObject** out) {
    if (path.empty()) {
        return api::kFbInvalidArg;
    }
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if (path == kBackupRoot) {
        return CreateRootDir(static_cast<IStorage*>(this), out);
    }
    FB_PATH_INFO parsed;
    if (!FBPathParse(path, &parsed)) {
        return api::kFbUnexpected;
    }
    const uint32_t kind = parsed.kind;
    const bool network = kind == FB_PATH_FTP || kind == FB_PATH_SFTP;
    if (network) {
        // This outlasts the call: after one network path, later paths of other kinds no longer try
        // the volume layer on account of this flag.
        m_useVolumeLayer = false;
    }
    // In mode 0 a volume path or the m_useVolumeLayer setting leads to the volume layer; in other
    // modes only a volume path does. m_forceVolumeLayer overrides both.
    const bool tryVolume = m_forceVolumeLayer ||
                           (m_mode == 0 && (kind == FB_PATH_VOZD || m_useVolumeLayer)) ||
                           (m_mode != 0 && kind == FB_PATH_VOZD);
    if (tryVolume) {
        uint32_t kept = api::kFbVolumeFailed;
        if (m_noVolume == 0) {
            api::IDeviceRWBlock* block = nullptr;
            kept = GetRWBlockByPath(parsed.volumeSpec, kind, m_mode == 1, false, &block);
            if (kept == 0) {
                kept =
                    CreateVOZFSObject(static_cast<IStorage*>(this), block, path, m_bag.get(), out);
                if (kept == 0) {
                    return 0;
                }
            }
        }
        // A volume path can be served by no other layer, so its failure is final. Other kinds drop
        // the volume error and go on to the remote or POSIX object below.
        if (kind == FB_PATH_VOZD) {
            return m_noVolume != 0 ? api::kFbNotSupported : kept;
        }
    }
    if (network) {
        // Connectionless: the objects keep the parsed path and refuse every
        // remote operation.
        return CreateRemoteFSObject(static_cast<IStorage*>(this), path, m_bag.get(), out);
    }
    // POSIX paths keep "/": the POSIX objects take no other separator.
    const String native =
        kind == FB_PATH_UNIX ? path : FBPathConvertSeparators(path, FB_SEPARATOR_BACKSLASH);
    // A restore target reaches nothing outside its root and follows no link
    // on the way there.
    return CreateUnixFSObject(static_cast<IStorage*>(this), native, m_targetRoot, out);
}

// Walks the map along the item's path, one component at a time. Without hide, each node that is
// stepped through gets offset 0 but the last does not: for a/b/c these are the root, a and b. With
// hide, only the last node is changed, to kFIMapNoRecord, and its parents keep their offsets.
uint32_t CMetaStorage::AddMetaInfo(const FILE_INFO* info, bool hide, uint32_t value) {
    (void)value;
    const uint32_t checked = CheckFileInfo(info);
    if (checked != 0) {
        return checked;
    }
    if (!m_rootMap) {
        return api::kFbUnexpected;
    }
    bool releasePresent = false;
    const uint32_t release = m_bag ? m_bag->ReadUInt(kPropMapRelease, &releasePresent) : 0;
    m_rootMap->LockMap(false);
    const StringList components = FBPathGetComponents2(
        FBPathConvertSeparators(info->pathInVolume, FB_SEPARATOR_SLASH), info->volumePart);
    CSmartPtr<IFIMap> node = m_rootMap.get();
    for (const String& component : components) {
        if (component.empty()) {
            continue;
        }
        if (!hide) {
            node->SetOffset(0);
        }
        CSmartPtr<IFIMap> next = node->GetItem(component);
        if (!next) {
            // The map is locked here, so this early return has to unlock it too. The argument is
            // true only when the property is present and 0; an absent property also reads as 0 but
            // gives false.
            m_rootMap->UnlockMap(releasePresent && release == 0);
            return api::kFbNoMemory;
        }
        node = next;
    }
    if (hide) {
        node->SetOffset(kFIMapNoRecord);
    }
    m_rootMap->UnlockMap(releasePresent && release == 0);
    return 0;
}

// Looks in the shared cache first and opens a device only on a miss. On a hit, kind, writable and
// exclusive play no part: the device keeps the access it was first opened with.
uint32_t CMetaStorage::GetRWBlockByPath(const String& volumePath, uint32_t kind, bool writable,
                                        bool exclusive, api::IDeviceRWBlock** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    const uint32_t writeFlag = m_bag ? m_bag->ReadUInt(kPropVolumeWrite) : 0;
    api::IDeviceRWBlock* block = nullptr;
    if (g_RWBlockCache.find(volumePath, &block)) {
        // A failed open is cached as null, so the same path fails at once until the cache is
        // cleared.
        if (block == nullptr) {
            return api::kFbVolumeFailed;
        }
        *out = block;
        return 0;
    }
    // The parsed address is only a check. A malformed path returns before insert and so leaves no
    // entry in the cache.
    if (kind == FB_PATH_VOZD) {
        FB_VOZD_PATH_INFO address;
        if (!FBPathParseVOZD(volumePath, &address)) {
            return api::kFbBadPath;
        }
    }
    const bool readOnly = writeFlag == 0 && !writable;
    const CRWBlockCache::BlockSource source = g_RWBlockCache.Source();
    // The source must be registered before the first lookup: without one the result is null, and
    // that null is cached as a failure.
    block = source != nullptr ? source(volumePath, kind, readOnly, exclusive) : nullptr;
    g_RWBlockCache.insert(volumePath, block);
    if (block == nullptr) {
        return api::kFbVolumeFailed;
    }
    *out = block;
    return 0;
}

uint32_t CMetaStorage::BindToLogicalFSObject(const String& path, IFileSystemObject** out) {
    return BindToFSObject(path, out);
}

uint32_t CMetaStorage::CopyFileToStorage(IFileSystemObject* source, IProgressSink* sink,
                                         uint32_t flags) {
    return protectedCopyFileToStorage(*m_header, source, sink, flags);
}

// The output is left unwritten, as in the two calls below, so callers must look at the code first.
uint32_t CMetaStorage::GetUniqueID(uint64_t* out) {
    (void)out;
    return api::kFbNotSupported;
}

uint32_t CMetaStorage::GetItemSize(const String& path, ICancel* cancel, uint64_t* total) {
    (void)path;
    (void)cancel;
    (void)total;
    return api::kFbNotSupported;
}

uint32_t CMetaStorage::GetFileInfo(FILE_INFO* info) {
    (void)info;
    return api::kFbNotSupported;
}

// ---------------------------------------------------------------------------
// CRWBlockCache

CRWBlockCache::~CRWBlockCache() {
    _ClearCache();
}

// The first entry of a path stays. A second block for it is neither stored nor released, so
// callers use find beforehand, as GetRWBlockByPath does.
void CRWBlockCache::insert(const String& volumePath, api::IDeviceRWBlock* block) {
    if (!m_map) {
        m_map = std::make_unique<std::map<String, Holder>>();
    }
    if (m_map->count(volumePath) != 0) {
        return;
    }
    Holder holder;
    holder.block = block;
    if (block != nullptr) {
        // A failed mount is not reported: the null handle is kept with the
        // device.
        (void)VOZDOpenVolume(block, &holder.volume);
    }
    m_map->emplace(volumePath, holder);
}

// True means the path has an entry, not that it has a device: a remembered failure gives true with
// a null block.
bool CRWBlockCache::find(const String& volumePath, api::IDeviceRWBlock** block) const {
    if (!m_map) {
        return false;
    }
    const auto it = m_map->find(volumePath);
    if (it == m_map->end()) {
        return false;
    }
    if (block != nullptr) {
        *block = it->second.block;
    }
    return true;
}

bool CRWBlockCache::mounted(const String& volumePath) const {
    if (!m_map) {
        return false;
    }
    const auto it = m_map->find(volumePath);
    return it != m_map->end() && it->second.volume != nullptr;
}

void CRWBlockCache::_ClearCache() {
    if (!m_map) {
        return;
    }
    for (auto& [path, holder] : *m_map) {
        if (holder.block == nullptr) {
            continue;
        }
        // The volume was mounted on the block, so it is closed before the block is released.
        if (holder.volume != nullptr) {
            VOZDCloseVolume(holder.volume);
        }
        if (m_release != nullptr) {
            m_release(holder.block);
        }
    }
    // This also forgets the failed paths, which can then be tried again. A second clear finds
    // nothing to release.
    m_map->clear();
}

// The release function is looked up when the cache is cleared, not when a block is inserted. Clear
// the cache before changing the pair, or blocks of the old source go to the new release.
void CRWBlockCache::SetSource(BlockSource source, BlockRelease release) {
    m_source = source;
    m_release = release;
}

// ---------------------------------------------------------------------------
// CStrListEnumImpl

CStrListEnumImpl::CStrListEnumImpl(IStorage* storage, const StringList& paths, uint32_t flags)
    : m_flags(flags), m_storage(storage), m_paths(paths) {}

CStrListEnumImpl::~CStrListEnumImpl() = default;

uint32_t CStrListEnumImpl::Reset() {
    m_cursor = 0;
    return 0;
}

// Since a failing path is tried again on the next call, a loop must stop on every non-zero result
// and not only on kFbNoMoreElements.
uint32_t CStrListEnumImpl::GetNext(IFileSystemObject** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if (m_cursor >= m_paths.size()) {
        return api::kFbNoMoreElements;
    }
    // A path that does not bind stays under the cursor.
    const uint32_t result = m_storage->BindToFSObject(m_paths[m_cursor], out);
    if (result == 0) {
        ++m_cursor;
    }
    return result;
}

uint32_t CStrListEnumImpl::Exclude(const String& path) {
    (void)path;
    return api::kFbNotSupported;
}

}  // namespace FB
