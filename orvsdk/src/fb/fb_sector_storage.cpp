/*
 * Opens an archive file through the engine services as a block device and binds paths inside it to
 * volume file and folder objects. Opening first opens the base storage on the archive's folder,
 * then finds the file, gets the device, reads the partition record and settles the root text.
 * BindToFSObject depends on that state: it needs the open base and the device, and puts the root
 * text before paths that start with a slash. A failed open, Close and the destructor share
 * closeArchive, which hands the device and archive handle back. Enumeration and the changing
 * operations answer with fixed codes.
 */
#include "fb/fb_sector_storage.h"

#include <cstring>

#include "core/api/result_codes.h"
#include "fb/fb_backup_storage_impl.h"
#include "fb/fb_bag.h"
#include "fb/fb_services.h"
#include "fb/fb_vozd.h"
#include "fb/fbpath.h"
#include "orv/acts.h"
#include "vozd/src/manager/vozd_api.h"

namespace FB {

namespace {

using PI = _PARTITION_INFO;

bool EndsWithSeparator(const String& path) {
    return path.endsWith('/') || path.endsWith('\\');
}

// The loaders build values byte by byte, lowest first, so record fields may sit at unaligned
// offsets and the host's byte order does not matter.
uint16_t Load16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t Load64(const uint8_t* p) {
    return uint64_t(Load32(p)) | (uint64_t(Load32(p + 4)) << 32);
}
void Store64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

// The live partition of the engine's disks that starts where the archived
// one started; false when any step fails (the archived values then hold).
bool FindLivePartition(const FB_SECTOR_PARTITION& archived, FB_SECTOR_PARTITION* live) {
    // Each act supplies the key for the next: the disk number gives a disk handle, that handle and
    // the start sector give a partition handle, and that gives the full record. `live` is written
    // only after the last step succeeds.
    _DISK_HANDLE_INFO disk{};
    disk.diskNumber = archived.disk;
    // A zero handle counts as a failure even when the act itself reports success.
    if (FBServiceAct(kActDiskByNumber, &disk, sizeof disk) != 0 || disk.diskHandle == 0) {
        return false;
    }
    _PART_FIND_INFO find{};
    find.primary = archived.primary ? 1 : 0;
    find.number = archived.partition;
    find.start = archived.startSector;
    find.diskHandle = disk.diskHandle;
    find.findFlags = kFindByStart;
    if (FBServiceAct(kActFindPartition, &find, sizeof find) != 0 || find.partHandle == 0) {
        return false;
    }
    _PARTITION_INFO info;
    // The record must carry its own length and the partition handle before the act runs; the act
    // fills in what is read afterwards.
    info.set_u32(PI::kOffLength, uint32_t(PI::kSize));
    info.set_u64(PI::kOffSelf, find.partHandle);
    if (FBServiceAct(kActPartitionInfo, info.raw, PI::kSize) != 0) {
        return false;
    }
    *live = FBReadPartitionRecord(info.raw);
    return true;
}

}  // namespace

FB_SECTOR_PARTITION FBReadPartitionRecord(const uint8_t* record) {
    FB_SECTOR_PARTITION p;
    // No record gives the default values, among them handle 0, which openArchive treats as a
    // partition the engine cannot locate.
    if (record == nullptr) {
        return p;
    }
    p.handle = Load64(record + PI::kOffSelf);
    p.disk = Load32(record + PI::kOffDiskIndex);
    p.partition = Load32(record + PI::kOffVolumeNumber);
    p.logical = Load32(record + PI::kOffLinuxNumber);
    p.startSector = Load64(record + PI::kOffNewStart);
    p.sectorSize = Load32(record + PI::kOffSectorSize);
    p.driveLetter = Load16(record + PI::kOffDeviceCode);
    // The partition's length in sectors (the record's size field).
    p.sectorCount = Load64(record + PI::kOffSize);
    p.primary = (Load64(record + PI::kOffPartFlags) & kPartFlagPrimary) != 0;
    return p;
}

CSectorArcStorage::CSectorArcStorage() = default;

// Calls closeArchive directly, because a virtual Close would not reach a derived class from a
// destructor anyway.
CSectorArcStorage::~CSectorArcStorage() {
    closeArchive();
    m_rootText.clear();
}

String CSectorArcStorage::RootTextOf(const FB_SECTOR_PARTITION& partition) {
    // Bit 0x100 is not part of the letter: 0x103 becomes 3, and 3 + 64 is 'C', giving "C:". A
    // value of 0x100 alone counts as no letter.
    const uint16_t letter = uint16_t(partition.driveLetter & ~0x100u);
    if (letter != 0) {
        return String::format("%c:", char((letter & 0xFF) + 64));
    }
    // Disk numbers from 128 up are counted from 128, so 129 becomes 1, while 1 stays 1.
    const uint32_t disk = partition.disk >= 128 ? partition.disk - 128 : partition.disk;
    const uint32_t logical =
        partition.primary || partition.logical < 4 ? partition.logical : partition.logical - 4;
    return String::format("voz://disk%u.part%u.partlog%u.primary%s", disk, partition.partition,
                          logical, partition.primary ? "yes" : "no");
}

// May be called at any stage and more than once: it releases only what is held and resets both
// fields. An archive handle without a block is still given back.
void CSectorArcStorage::closeArchive() {
    if (m_block != nullptr || m_archive != 0) {
        FBServiceReleaseArcRWBlock(m_block, m_archive);
    }
    m_block = nullptr;
    m_archive = 0;
    if (IsOpen()) {
        CGenericStorage::Close();
    }
}

uint32_t CSectorArcStorage::Close() {
    closeArchive();
    return 0;
}

uint32_t CSectorArcStorage::Open(const String& path, uint32_t mode, uint32_t share,
                                 IPropertyBag* bag, IFIMap* map, IFIMap** outMap) {
    (void)map;
    if (outMap != nullptr) {
        *outMap = nullptr;
    }
    // A trailing separator names a folder, and an archive has to be a file.
    if (path.empty() || EndsWithSeparator(path)) {
        return api::kFbInvalidArg;
    }
    if (IsOpen()) {
        // One archive per storage: a second open would lose the first's device.
        return api::kFbInvalidArg;
    }
    // openArchive may return from any step without tidying up, because every failure is undone
    // here, including the base storage it opened.
    const uint32_t rc = openArchive(path, mode, share, bag);
    if (rc != 0) {
        closeArchive();
    }
    return rc;
}

uint32_t CSectorArcStorage::openArchive(const String& path, uint32_t mode, uint32_t share,
                                        IPropertyBag* bag) {
    uint32_t rc =
        CGenericStorage::Open(FBPathGetParentPath(path), mode, share, bag, nullptr, nullptr);
    if (rc != 0) {
        return rc;
    }
    // The archive file is found through the live file systems.
    String archivePath = path;
    CSmartPtr<IFileSystemObject> file;
    // The qualified call skips this class's own override, which looks inside the archive and would
    // refuse, as there is no block yet.
    rc = CMetaStorage::BindToFSObject(archivePath, &file);
    if (rc != 0) {
        return rc;
    }
    // When the file is not at the given path, the folder is recomputed with the bag's relocated
    // path and the same file name is tried there once. m_folder keeps the new folder from then on.
    if (!file->Exists()) {
        const String relocated = bag ? bag->ReadString(FB_PROPERTY_RELOCATED_PATH) : String();
        const String folder = CBackupStorage::alterStoragePath(1, m_folder, relocated);
        m_folder = folder;
        archivePath = FBPathSlashify(folder, FB_SEPARATOR_SLASH) + FBPathGetLastComponent(path);
        rc = CMetaStorage::BindToFSObject(archivePath, &file);
        if (rc != 0) {
            return rc;
        }
        if (!file->Exists()) {
            return api::kFbNotFound;
        }
    }
    // The object served only to test existence and is let go before the engine opens the archive.
    file.Reset();

    FB_PATH_INFO parsed;
    if (!FBPathParse(archivePath, &parsed)) {
        return api::kFbUnexpected;
    }
    FB_VOZD_PATH_INFO volume;
    // An archive lying on a volume addressed by disk and partition is passed to the engine as
    // those two numbers plus the path within the volume. Any other archive goes by its full path
    // with zeros.
    const bool inPartition = parsed.kind == FB_PATH_VOZD;
    if (inPartition && !FBPathParseVOZD(parsed.volumeSpec, &volume)) {
        return api::kFbUnexpected;
    }
    const String opened = inPartition ? parsed.relativePath : archivePath;
    String password = bag ? bag->ReadString(FB_PROPERTY_ARCHIVE_PASSWORD) : String();
    const uint64_t archiveId = bag ? bag->ReadUInt64(FB_PROPERTY_ARCHIVE_PATH_ID) : 0;
    m_block = FBServiceGetArcRWBlock(&m_archive, archiveId, opened.c_str(), password.c_str(),
                                     inPartition ? volume.disk : 0,
                                     inPartition ? volume.partition : 0, inPartition ? 1 : 0);
    // Wiped before the result is tested, so that the failure path does not leave the password in
    // this string either.
    password.wipe();
    if (m_block == nullptr) {
        return api::kFbCannotOpenFile;
    }

    _GET_ARCHIVE_INFO info;
    // The archive handle goes in through the record, and the act returns the partition record
    // inside the same buffer at kOffObjectInfo.
    Store64(info.raw + _GET_ARCHIVE_INFO::kOffObject, m_archive);
    if (FBServiceAct(kActArchivePartitionInfo, info.raw, _GET_ARCHIVE_INFO::kSize) != 0) {
        return api::kFbCannotOpenFile;
    }
    FB_SECTOR_PARTITION partition =
        FBReadPartitionRecord(info.raw + _GET_ARCHIVE_INFO::kOffObjectInfo);
    FB_SECTOR_PARTITION live;
    // A match replaces the whole record, so the handle, letter and sizes used below come from one
    // source and are never mixed.
    if (FindLivePartition(partition, &live)) {
        partition = live;
    }

    // With a letter, or without a handle to ask about, the text is built locally. Only a partition
    // that has a handle but no letter needs the engine's locator.
    if (uint16_t(partition.driveLetter & ~0x100u) != 0 || partition.handle == 0) {
        m_rootText = RootTextOf(partition);
    } else {
        _STUB_FILE_INFO locator{};
        locator.isVozdPath = 1;
        locator.partHandle = partition.handle;
        // The engine's answer is copied through the record's own bytes; the
        // act may leave it as it was (an empty root text).
        if (FBServiceAct(kActPartitionLocator, &locator, sizeof locator) != 0) {
            return api::kFbCannotOpenFile;
        }
        // The length is bounded by the field, so a path that fills it without a terminator is not
        // read past its end.
        m_rootText = String(locator.path, strnlen(locator.path, sizeof locator.path));
    }

    if (bag != nullptr) {
        // A non-empty constraint list means that only part of the partition counts, and the bag's
        // own size is used. Otherwise 512-byte sectors times 2048 of them gives 1048576 bytes.
        const bool constrained = !bag->ReadStringList(FB_PROPERTY_WORKINGSET_CONSTRAINTS).empty();
        const uint64_t total = constrained ? bag->ReadUInt64(FB_PROPERTY_WORKINGSET_SIZE)
                                           : uint64_t(partition.sectorSize) * partition.sectorCount;
        bag->Write(FB_PROPERTY_TOTAL_SIZE, Variant(static_cast<unsigned long long>(total)));
    }
    return 0;
}

uint32_t CSectorArcStorage::ChangeRoot(const String& path) {
    (void)path;
    return api::kFbNotSupported;
}

uint32_t CSectorArcStorage::GetRoot(IDirectory** out) {
    return GetDirectoryByPath(String("/"), out);
}

uint32_t CSectorArcStorage::GetLogicalEnum(const String& path, IFileSystemEnum** out) {
    if (path.empty()) {
        return api::kFbInvalidArg;
    }
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    // The archived partition lists itself; a success without an enumerator
    // would leave the caller holding nothing.
    return kFbNoEnumeration;
}

uint32_t CSectorArcStorage::GetStringListEnum(const StringList& paths, uint32_t flags,
                                              IFileSystemEnum** out) {
    (void)paths;
    (void)flags;
    // A null `out` is tolerated here, while GetLogicalEnum refuses it with kFbInvalidPointer.
    if (out != nullptr) {
        *out = nullptr;
    }
    return kFbNoEnumeration;
}

uint32_t CSectorArcStorage::BindToFSObject(const String& path, IFileSystemObject** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if (path.empty()) {
        return api::kFbInvalidArg;
    }
    if (m_block == nullptr || !IsOpen()) {
        return api::kFbCannotOpenFile;
    }
    // With root text "C:", "/dir/a.txt" becomes "C:/dir/a.txt". A path that does not start with a
    // slash is taken as already complete.
    const String full = FBPathConvertSeparators(
        path.startsWith('/') ? String(m_rootText + path) : path, FB_SEPARATOR_SLASH);
    FB_PATH_INFO parsed;
    if (!FBPathParse(full, &parsed)) {
        return api::kFbUnexpected;
    }
    String inside = parsed.relativePath;
    // The lookup gets the path without its trailing separator, except for the root "/", which must
    // not become empty. `full` keeps the separator, since it selects the class below.
    if (inside.size() > 1 && EndsWithSeparator(inside)) {
        inside.pop_back();
    }
    VOZD::FileInfo info{};
    // Asks the volume first, so that no object is created for a path that cannot be found.
    const uint32_t found = VOZDErrorToFBError(VOZDGetObjInfo(m_block, inside.c_str(), &info));
    if (found != 0) {
        return found;
    }
    CSmartPtr<IFileSystemObject> object;
    uint32_t rc = 0;
    // The caller chooses the kind by spelling: "C:/dir/" gives a folder object and "C:/dir" a file
    // object.
    if (EndsWithSeparator(full)) {
        rc = CreateInstance<CVOZDir>(IID_IFileSystemObject, object.OutVoid(),
                                     static_cast<IStorage*>(this), m_block, parsed.volumeSpec);
    } else {
        rc = CreateInstance<CVOZFile>(IID_IFileSystemObject, object.OutVoid(),
                                      static_cast<IStorage*>(this), m_block, parsed.volumeSpec);
    }
    if (rc != 0) {
        return rc;
    }
    rc = object->SetPath(full, nullptr);
    // On failure the smart pointer drops the new object and the caller's pointer stays null; the
    // reference is handed over only after SetPath succeeds.
    if (rc != 0) {
        return rc;
    }
    *out = object.Detach();
    return 0;
}

// Logical and plain paths are the same here, so all the checks of BindToFSObject apply.
uint32_t CSectorArcStorage::BindToLogicalFSObject(const String& path, IFileSystemObject** out) {
    return BindToFSObject(path, out);
}

uint32_t CSectorArcStorage::CopyFileToStorage(IFileSystemObject* source, IProgressSink* sink,
                                              uint32_t flags) {
    (void)source;
    (void)sink;
    (void)flags;
    return api::kFbNotSupported;
}

// `out` is left unwritten, so the caller must go by the return code and not read the value.
uint32_t CSectorArcStorage::GetUniqueID(uint64_t* out) {
    (void)out;
    return api::kFbNotSupported;
}

uint32_t CSectorArcStorage::AddMetaInfo(const FILE_INFO* info, bool hide, uint32_t value) {
    (void)info;
    (void)hide;
    (void)value;
    return api::kFbNotSupported;
}

}  // namespace FB
