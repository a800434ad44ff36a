// The act dispatcher: the acts it serves itself, and the routing of every
// other code by its range to the method that serves it. The record checks
// here are those callers rely on, whatever the method does.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "act_catalogue.h"
#include "act_record.h"
#include "arcdir/arcdir_table.h"
#include "core/api/result_codes.h"
#include "macxio/bio.h"
#include "macxio/bio_lookups.h"
#include "macxio/bio_sysinfo.h"
#include "mail_logger.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/part.h"
#include "stub1/vd_arc.h"
#include "stub1man.h"
#include "stub_action.h"
#include "winfix/nt_searcher.h"
#include "winfix/vsr_files.h"
#include "zodure/zodure.h"

namespace {

using actrec::In;
using actrec::Load;
using actrec::Store;

constexpr uint32_t kBadParam = api::kEngBadParam;
constexpr uint32_t kBadOpCode = api::kEngBadOpCode;
constexpr uint32_t kNotImplemented = api::kEngNotImplemented;
constexpr uint32_t kTooSmall = api::kEngParamTooSmall;
constexpr uint32_t kFailed = kBioErrFailed;

// The caller's element of act 534 is the search item packed: its fields up
// to the presence word as they lie in memory, the folder list's address at
// 724.
constexpr size_t kNtItemSize = kNtSearchItemSize;
constexpr size_t kNtItemFolders = kNtSearchItemFolders;
static_assert(offsetof(_NT_SEARCH_ITEM, WinFlags) + 4 == kNtItemFolders);

ObjID_tag IdAt(const void* record, size_t off) {
    return Load<ObjID_tag>(record, off);
}

template <class T>
T* ObjectAt(const void* record, size_t off) {
    CBaseObj* obj = CBaseObj::FromHandle(Load<uint64_t>(record, off));
    return T::Valid(obj) ? static_cast<T*>(obj) : nullptr;
}

// A record of at least `min` bytes.
bool AtLeast(const void* record, size_t length, size_t min) {
    return record != nullptr && length >= min;
}

bool Exactly(const void* record, size_t length, size_t size) {
    return record != nullptr && length == size;
}

// The sector-archive acts, served by the archive layer.
bool IsSectorArchiveAct(int32_t code) {
    return In(code, {272, 273, 274, 278, 279, 280, 281, 282, 283, 292, 294, 297, 306,
                     307, 312, 318, 319, 320, 321, 324, 326, 328, 337, 345, 347});
}

}  // namespace

uint32_t CStubMan::ActCodes(int32_t code, void* record, size_t length) {
    // In virtual mode an act that changes disks runs against this step's
    // model and is kept to be replayed by the apply.
    _STUBACTION* pending = nullptr;
    if (CBaseObj::m_writeEnable == 0 && IsActCodePhysical(code)) {
        pending = StoreStubAct(code, record, length);
        if (pending == nullptr && GetLastError() != 0) {
            return GetLastError();
        }
        // The stored copy names its objects by identifier before the act
        // can change the model: every act, whether its handler does it too.
        PrepareStubActForCommit(pending);
    }
    BrkClear();
    const bool isVirtual = CBaseObj::m_writeEnable == 0;
    if (m_pMailLog != nullptr) {
        m_pMailLog->setManager(this);
        m_pMailLog->logActionStart(code, record, uint32_t(length), isVirtual);
    }
    LogStubAct(code, record, length, 0, 0);
    uint32_t r = 0;
    if (code == 17) {
        // A record asks the system for each partition's name and mount
        // more than once; they hold for the act.
        const BioLookupScope lookups;
        r = ReadDiskInfo(record, length);
    } else if (code == 129) {
        r = FindPartition(record, length);
    } else if (code == 174) {
        const BioLookupScope lookups;
        r = ReadPartitionInfo(record, length);
    } else if (code == 382) {
        r = (record == nullptr || length < sizeof(PCHandle__)) ? kBadOpCode : BuildPCHandle(record);
    } else if (IsSectorArchiveAct(code)) {
        r = Vbf_ActArc(code, record, length, pending);
    } else if (const ActRow* row = FindActRow(code); row != nullptr && row->serve != nullptr) {
        r = row->serve(*this, code, record, length, pending);
    } else if (code >= 0 && code <= 127) {
        r = ActDiskCodes(code, record, length, pending);
    } else if (code >= 128 && code <= 255) {
        r = ActPartCodes(code, record, length, pending);
    } else if (code >= 256 && code <= 511) {
        r = ActNewCodes(code, record, length, pending);
    } else if (code >= 512 && code <= 767) {
        r = ActUpdatedCodes(code, record, length, pending);
    } else if (code >= 768 && code <= 799) {
        r = ActBootmanCodes(code, record, length, pending);
    } else if (code >= 800 && code <= 831) {
        r = ActP2VWizardCodes(code, record, length);
    } else if (code >= 832 && code <= 895) {
        r = ActVDCodes(code, record, length, pending);
    } else if (code >= 896 && code <= 927) {
        r = ActJobsCodes(code, record, length, pending);
    } else if (code >= 928 && code <= 943) {
        r = ActZuvCodes(code, record, length, pending);
    } else {
        r = kBadOpCode;
    }
    if (pending != nullptr) {
        pending->result = r;
    }
    LogStubAct(code, nullptr, 0, r, 1);
    // An apply may have rebuilt the engine, and this manager with it.
    if (m_pMailLog != nullptr) {
        m_pMailLog->setManager(code == 262 || code == 298 ? CStubMan::m_pMan : this);
        m_pMailLog->logActionEnd(code, record, uint32_t(length), isVirtual, r);
    }
    return r;
}

// Act 17: the disk information record.
uint32_t CStubMan::ReadDiskInfo(void* record, size_t length) {
    if (!AtLeast(record, length, sizeof(_DISK_INFO))) {
        return kBadOpCode;
    }
    ObjID_tag id = IdAt(record, _DISK_INFO::kOffId);
    uint32_t e = 0;
    auto* disk =
        GetStubObj<CDisk>(this, Load<uint64_t>(record, _DISK_INFO::kOffSelf), &id, &e, 0, nullptr);
    if (disk == nullptr) {
        return e != 0 ? e : 0x11009;
    }
    return disk->GetInfo(static_cast<_DISK_INFO*>(record));
}

// Act 174: the partition information record; a second object named only
// by its identifier gets its handle first.
uint32_t CStubMan::ReadPartitionInfo(void* record, size_t length) {
    if (!AtLeast(record, length, sizeof(_PARTITION_INFO))) {
        return kBadOpCode;
    }
    using P = _PARTITION_INFO;
    constexpr size_t kOffOtherId = P::kOffReference + offsetof(_OBJ_REF, id);
    if (Load<uint64_t>(record, P::kOffReference) == 0) {
        ObjID_tag other = IdAt(record, kOffOtherId);
        CBaseObj* obj = GetObjByID(&other, 0, 0, nullptr);
        Store<uint64_t>(record, P::kOffReference, obj ? obj->GetHandle() : 0);
    }
    ObjID_tag id = IdAt(record, P::kOffId);
    uint32_t e = 0;
    auto* part =
        GetStubObj<CPartition>(this, Load<uint64_t>(record, P::kOffSelf), &id, &e, 0, nullptr);
    if (part == nullptr) {
        return e != 0 ? e : 0x10005;
    }
    return part->GetInfo(static_cast<_PARTITION_INFO*>(record), 0, 1, 1);
}

// Act 129: a partition of a disk by start, address or number.
uint32_t CStubMan::FindPartition(void* record, size_t length) {
    using F = _PART_FIND_INFO;
    if (record == nullptr || length < sizeof(F)) {
        return ORV_ERROR(kTooSmall);
    }
    Store<uint64_t>(record, offsetof(F, partHandle), 0);
    auto* disk = ObjectAt<CDisk>(record, offsetof(F, diskHandle));
    if (disk == nullptr) {
        return 0x10011;
    }
    F find;
    std::memcpy(&find, record, sizeof find);
    CPartition* found = nullptr;
    bool byPlace = false;
    if (find.start != 0 || (find.findFlags & kFindByStart)) {
        found = disk->GetPartByStart(find.start);
        byPlace = true;
    } else if (find.address != 0 || (find.findFlags & kFindByAddress)) {
        found = disk->GetPartByAddress(find.address);
        if (found == nullptr) {
            found = disk->GetPartByAddress(disk->GetNextCylinderStart(find.address));
        }
        byPlace = true;
    } else if (find.primary != 0) {
        found = disk->GetPrimaryPartByNumber(find.number);
    } else {
        CExtendedPartition* ext = disk->GetExtended();
        if (ext == nullptr) {
            return 0x10060;
        }
        found = ext->GetPartByNumber(find.number);
    }
    if (found == nullptr) {
        return 0x1101B;
    }
    if (byPlace) {
        Store<uint32_t>(record, offsetof(F, number), found->GetPartRelativeNumber());
    }
    Store<uint64_t>(record, offsetof(F, partHandle), found->GetHandle());
    return 0;
}

uint32_t CStubMan::ActDiskCodes(int32_t code, void* record, size_t length, _STUBACTION* pending) {
    switch (code) {
        case 23:
            return CheckDiskCopy(record, length, pending);
        default:
            return 0;
    }
}

uint32_t CStubMan::ActPartCodes(int32_t code, void* record, size_t length, _STUBACTION* pending) {
    switch (code) {
        case 153:
            return CheckPartCopy(record, length, pending);
        default:
            return 0;
    }
}

// Acts 258 to 261: the record is one manager handle, in and out; 0 stands
// for the first manager.
uint32_t CStubMan::StepAct(int32_t code, void* record, size_t length) {
    if (!AtLeast(record, length, 8)) {
        return ORV_ERROR(kTooSmall);
    }
    void* out = nullptr;
    uint32_t r = 0;
    switch (code) {
        case 258:
            r = OpenStep(&out);
            break;
        case 259:
            r = CloseStep(&out);
            break;
        case 260:
            r = GetPrevMan(&out);
            break;
        default:
            r = GetNextMan(&out);
            break;
    }
    if (r == 0) {
        auto* step = static_cast<CStubMan*>(out);
        Store<uint64_t>(record, 0, (step == nullptr || step == m_pMan) ? 0 : step->GetHandle());
    }
    return r;
}

// Acts 314 to 317: the record is the comment record itself, the object
// named by its first eight bytes.
uint32_t CStubMan::CommentAct(int32_t code, void* record, size_t length) {
    if (!AtLeast(record, length, sizeof(_OBJECT_COMMENT))) {
        return kBadOpCode;
    }
    CBaseObj* obj = CBaseObj::FromHandle(Load<uint64_t>(record, 0));
    if (obj == nullptr) {
        return kBadParam;
    }
    auto c = Load<_OBJECT_COMMENT>(record, 0);
    uint32_t r = 0;
    switch (code) {
        case 314:
            return obj->SetComment(&c);
        case 315:
            return obj->SetComment2(&c);
        case 316:
            r = obj->GetComment(&c);
            break;
        default:
            r = obj->GetComment2(&c);
            break;
    }
    std::memcpy(static_cast<uint8_t*>(record) + 8, reinterpret_cast<uint8_t*>(&c) + 8,
                sizeof c - 8);
    return r;
}

// Act 344: the archive database's place, "folder<separator>name".
uint32_t CStubMan::SetArchiveDatabasePath(void* record, size_t length) {
    if (record == nullptr || length == 0) {
        return kBadOpCode;
    }
    const auto* path = static_cast<const char*>(record);
    if (path[length - 1] != '\0') {
        return kBadOpCode;
    }
    const char* sep = std::strrchr(path, '\\');
    if (sep == nullptr) {
        sep = std::strrchr(path, '/');
    }
    if (sep == nullptr || sep[1] == '\0') {
        return kBadOpCode;
    }
    if (CBaseObj::m_writeEnable == 0) {
        return 0;
    }
    ArchiveDirectory::IArchiveTable* table = ArchiveDirectory::getArchiveTable();
    const std::string folder(path, size_t(sep - path));
    const std::string name(sep + 1);
    if (table != nullptr) {
        table->flush();
        table->setLocation(folder.c_str());
        table->setName(name.c_str());
    }
    char* location = reinterpret_cast<char*>(m_Layout.raw + kOffLayoutArcDirLocation);
    char* file = reinterpret_cast<char*>(m_Layout.raw + kOffLayoutArcDirName);
    std::snprintf(location, 256, "%s", folder.c_str());
    std::snprintf(file, 256, "%s", name.c_str());
    if (table != nullptr) {
        table->load();
    }
    return 0;
}

// Acts 267 and 268: sectors of a disk, straight to or from the caller's
// buffer.
uint32_t CStubMan::DirectSectorAct(int32_t code, void* record, size_t length) {
    using D = _DIRECT_SECTORS_INFO;
    if (!AtLeast(record, length, sizeof(D))) {
        return kBadOpCode;
    }
    auto* disk = ObjectAt<CDisk>(record, offsetof(D, diskHandle));
    if (disk == nullptr) {
        return kBadParam;
    }
    D direct;
    std::memcpy(&direct, record, sizeof direct);
    void* buffer = reinterpret_cast<void*>(uintptr_t(direct.buffer));
    return disk->DirectReadWrite(code == 267, direct.sector, direct.count, buffer, false);
}

// Acts 330 and 331: a volume block of a partition for the caller, and its
// release.
uint32_t CStubMan::VolumeBlockAct(int32_t code, void* record, size_t length) {
    using V = _VOLUME_BLOCK_INFO;
    if (!Exactly(record, length, code == 330 ? sizeof(V) : kVolumeBlockReleaseSize)) {
        return ORV_ERROR(kTooSmall);
    }
    auto* part = ObjectAt<CPartition>(record, offsetof(V, partitionHandle));
    if (part == nullptr) {
        return kBadParam;
    }
    if (code == 331) {
        part->ReleaseVolumeRWBlock();
        return 0;
    }
    const auto mode = Load<uint8_t>(record, offsetof(V, mode));
    api::IDeviceRWBlock* block = part->GetVolumeRWBlock((mode & 1) ? -1 : 0, (mode & 2) ? -1 : 0);
    Store<uint64_t>(record, offsetof(V, block), uint64_t(uintptr_t(block)));
    if (block == nullptr) {
        return ORV_ERROR(part->GetLastError());
    }
    return 0;
}

uint32_t CStubMan::ActNewCodes(int32_t code, void* record, size_t length, _STUBACTION* pending) {
    switch (code) {
        case 258:
        case 259:
        case 260:
        case 261:
            return StepAct(code, record, length);
        case 262:
        case 298:
            return ApplyStepEx(code == 298 ? 1 : 0);
        case 266:
            SetBreakOperation();
            return 0;
        case 300:
            BrokenOp.store(1);
            return 0;
        case 267:
        case 268:
            return DirectSectorAct(code, record, length);
        case 302: {
            if (!AtLeast(record, length, sizeof(_OBJ_ID_QUERY))) {
                return ORV_ERROR(kTooSmall);
            }
            ObjID_tag id = IdAt(record, offsetof(_OBJ_ID_QUERY, id));
            CBaseObj* obj = GetObjByID(&id, 0, 0, nullptr);
            Store<uint64_t>(record, offsetof(_OBJ_ID_QUERY, handle), obj ? obj->GetHandle() : 0);
            return 0;
        }
        case 313: {
            if (!AtLeast(record, length, sizeof(_OBJ_ID_QUERY))) {
                return ORV_ERROR(kTooSmall);
            }
            CBaseObj* obj =
                CBaseObj::FromHandle(Load<uint64_t>(record, offsetof(_OBJ_ID_QUERY, handle)));
            if (obj == nullptr) {
                return 0;
            }
            ObjID_tag id{};
            uint32_t r = obj->GetID(&id);
            if (r == 0) {
                Store(record, offsetof(_OBJ_ID_QUERY, id), id);
            }
            return r;
        }
        case 314:
        case 315:
        case 316:
        case 317:
            return CommentAct(code, record, length);
        case 322:
            if (!AtLeast(record, length, 16)) {
                return ORV_ERROR(kTooSmall);
            }
            if (ObjectAt<CPartition>(record, 0) != nullptr) {
                Store<uint64_t>(record, 8, 0);  // no open files are tracked here
            }
            return 0;
        case 330:
        case 331:
            return VolumeBlockAct(code, record, length);
        case 340: {
            uint32_t r = DeleteAllPartitions(record, length, pending);
            return r != 0 ? ORV_ERROR(r) : 0;
        }
        case 383:
            return AtLeast(record, length, 1904)
                       ? CreateCoreStorageLogicalVolume(record, length, pending)
                       : kBadParam;
        case 343:
            if (CBaseObj::m_writeEnable != 0) {
                if (ArchiveDirectory::IArchiveTable* table = ArchiveDirectory::getArchiveTable()) {
                    table->save();
                }
            }
            return 0;
        case 344:
            return SetArchiveDatabasePath(record, length);
        case 339:
            return Exactly(record, length, 4392) ? CreateVHD(record, false, nullptr, false, false)
                                                 : kBadParam;
        case 350: {
            if (!Exactly(record, length, 4392)) {
                return kBadParam;
            }
            const bool connect = (Load<uint8_t>(record, 4) & 0x20) == 0;
            return CreateVHD(record, connect, pending, connect, true);
        }
        case 351:
            return Exactly(record, length, 2019) ? DisconnectVHD(record, length, pending)
                                                 : kBadParam;
        case 352:
            return AtLeast(record, length, 2120) ? ConnectVHDs(record, length, pending) : kBadParam;
        case 354:
            return Exactly(record, length, 2113) ? DeleteVHDPrepare(record, length, pending)
                                                 : kBadParam;
        case 358:
        case 361:
            return AtLeast(record, length, 2887)
                       ? CreateVMConfig(record, length, code == 361 ? 1 : 0, 0)
                       : kBadParam;
        case 360:
            return AtLeast(record, length, 421) ? GetVHDCapacity(record, length, pending)
                                                : kBadParam;
        case 362:
            return AtLeast(record, length, 4228) ? CopyVHD(record, length, pending) : kBadParam;
        case 363:
            return AtLeast(record, length, 4621) ? ConvertVHD(record, length, pending) : kBadParam;
        case 368:
            return Exactly(record, length, 3975) ? MergeVHD(record, length, pending) : kBadParam;
        case 378:
            return AtLeast(record, length, 1863) ? DriveLocatorToAddress(record, length)
                                                 : kBadParam;
        case 379:
            return AtLeast(record, length, 1863) ? DriveLocatorFromAddress(record, length)
                                                 : kBadParam;
        case 372:
        case 374: {
            if (length < 4100) {
                return kBadOpCode;
            }
            if (record == nullptr) {
                return kFailed;
            }
            const bool encrypt = Load<uint32_t>(record, 4096) != 0;
            const uint32_t done = code == 372 ? EncryptDecryptPasswordEx(encrypt, record)
                                              : EncryptDecryptPassword(encrypt, record);
            // A password the form cannot carry whole is a bad parameter;
            // a text that is no cipher text fails.
            if (done != 0) {
                return 0;
            }
            return encrypt ? kBadParam : kFailed;
        }
        case 348: {
            if (record == nullptr) {
                return 0;
            }
            if (length < sizeof(_FREE_ACT_MEMORY_INFO)) {
                return ORV_ERROR(kTooSmall);
            }
            _FREE_ACT_MEMORY_INFO release;
            std::memcpy(&release, record, sizeof release);
            return FreeStubActMemory(int32_t(release.actCode),
                                     reinterpret_cast<void*>(uintptr_t(release.record)));
        }
        case 285:
        case 323:
            return 0;
        default:
            return kBadOpCode;
    }
}

// Act 534: the Windows installations of the computer, a disk or a
// partition, into an array the caller releases with act 348.
uint32_t CStubMan::FindWindowsInstallations(void* record, size_t length) {
    // The object to search is the record's last field.
    using Q = _NT_SEARCH_QUERY;
    if (!AtLeast(record, length, sizeof(Q))) {
        return kBadParam;
    }
    FreeStubActMemory(534, record);
    Store<uint64_t>(record, offsetof(Q, items), 0);
    Store<uint32_t>(record, offsetof(Q, count), 0);
    const auto handle = Load<uint64_t>(record, offsetof(Q, object));
    CBaseObj* obj = nullptr;
    if (handle != 0) {
        obj = CBaseObj::FromHandle(handle);
        if (!CBaseObj::Valid(obj)) {
            return kBadParam;
        }
    } else if (!CComputer::Valid(GetComputer())) {
        return 0x1100F;
    }
    if (obj != nullptr && !CDisk::Valid(obj) && !CPartition::Valid(obj)) {
        return 0x11006;
    }
    const auto option = [record](size_t i) {
        return int(Load<uint32_t>(record, offsetof(Q, options) + 4 * i));
    };
    NTSearcher searcher(0);
    uint32_t found = 0;
    if (obj == nullptr) {
        found = searcher.SearchForNTs(GetComputer(), 0, nullptr, option(4), option(5), option(1),
                                      option(2), option(3), option(0));
    } else if (CDisk::Valid(obj)) {
        found = searcher.SearchForNTs(static_cast<CDisk*>(obj), option(1), option(2), option(3),
                                      option(0));
    } else {
        found = searcher.SearchForNTs(static_cast<CPartition*>(obj), option(1), option(2),
                                      option(3), option(0));
    }
    if (found == 0 || searcher.items.IsEmpty()) {
        return 0;
    }
    const size_t count = searcher.items.GetCount();
    auto* array = static_cast<uint8_t*>(std::calloc(count, kNtItemSize));
    if (array == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    KeepStubActMemory(array, count * kNtItemSize);
    size_t n = 0;
    for (_NT_SEARCH_ITEM* item : searcher.items) {
        uint8_t* element = array + n++ * kNtItemSize;
        std::memcpy(element, item, kNtItemFolders);
        Store<uint64_t>(element, kNtItemFolders, uint64_t(uintptr_t(item->non_defaults)));
        // The folder list goes to the caller with the element; act 348
        // releases it.
        if (item->non_defaults != nullptr) {
            KeepStubActMemory(item->non_defaults, 1);
            item->non_defaults = nullptr;
        }
    }
    Store<uint64_t>(record, offsetof(Q, items), uint64_t(uintptr_t(array)));
    Store<uint32_t>(record, offsetof(Q, count), uint32_t(n));
    return 0;
}

uint32_t CStubMan::ActUpdatedCodes(int32_t code, void* record, size_t length,
                                   _STUBACTION* pending) {
    switch (code) {
        case 514:
            return CheckMovePartition(record, length, pending);
        case 526:
            return FlushLogs();
        case 534:
            return FindWindowsInstallations(record, length);
        case 541: {
            if (!AtLeast(record, length, sizeof(_FREE_SPACE_QUERY))) {
                return kBadParam;
            }
            // The path must end inside the record.
            auto* path = static_cast<char*>(record);
            if (std::memchr(path, '\0', sizeof(_FREE_SPACE_QUERY::path)) == nullptr) {
                return kBadParam;
            }
            Store<uint64_t>(record, offsetof(_FREE_SPACE_QUERY, freeBytes), GetFreeSpc(path));
            return 0;
        }
        case 545:
            return TruncateLog(record, length, pending);
        default:
            break;
    }
    if (code >= 560 && code <= 566) {
        return ActFBCodes(code, record, length);
    }
    return kBadOpCode;
}

uint32_t CStubMan::ActBootmanCodes(int32_t code, void* record, size_t length,
                                   _STUBACTION* pending) {
    switch (code) {
        case 769:
            return ISO_ExtractIso(record, length);
        case 770:
            return BM_Act_InstallBM(record, length, pending);
        case 771:
            return BM_Act_UnInstallBM(record, length);
        case 772:
        case 773:
            return BM_Act_BMOptions(record, length, code == 773 ? 1 : 0);
        case 776:
            return VSR_Act_PrepareFiles(record, length, pending);
        case 777:
            return VSR_Act_InstallFiles(record, length, pending);
        case 778:
            return VSR_Act_RestoreFiles(record, length, pending);
        case 779:
            return VSR_Act_InstallConfigBM(record, length, pending);
        case 780:
            return VSR_Act_InstallRecoveryResource(record, length, pending);
        case 782:
            return VSR_Act_GetEnvSize(record, length);
        case 783:
            return VSR_Act_IsEnvInstalled(record, length);
        case 784:
            return Reg_PrepareBluescrn();
        default:
            return kBadOpCode;
    }
}

uint32_t CStubMan::ActJobsCodes(int32_t code, void* record, size_t length, _STUBACTION*) {
    switch (code) {
        case 897:
            return JOB_Job_CreateUpdate(record, length);
        case 898:
            return JOB_Job_Do(record, length);
        case 899:
            return JOB_Job_RunNow(record, length);
        case 901:
            return JOB_Job_Query(record, length);
        case 902:
            return JOB_Job_DeleteQuery(record, length);
        case 903:
        case 904:
            return JOB_Job_ImportExportQuery(record, length, code == 903 ? 1 : 0);
        case 905:
            return JOB_Job_GetDbState(record, length);
        case 906:
            return JOB_JobHistory_Query(record, length);
        case 907:
            return JOB_JobHistory_DeleteQuery(record, length);
        case 908:
            return JOB_JobHistory_VerifyQuery(record, length);
        case 909:
        case 910:
            return JOB_JobHistory_ImportArchives(record, length, code == 910 ? 1 : 0);
        case 911:
            return JOB_JobUnc_CreateUpdate(record, length);
        case 912:
            return JOB_JobUnc_Query(record, length);
        case 913:
            return JOB_JobUnc_DeleteQuery(record, length);
        case 914:
            return JOB_JobUnc_Validate(record, length);
        case 915:
            return JOB_JobUnc_GetDependences(record, length);
        case 916:
            return JOB_Job_GetDbDir(record, length);
        case 917:
            return JOB_Job_ValidateDir(record, length);
        case 918:
            VD_Arc::VD_Arc_VDArcList_SetItemRefsCache(record != nullptr);
            return 0;
        case 919:
            return JOB_JobReport_Query(record, length);
        case 920:
            return JOB_JobReport_DeleteQuery(record, length);
        case 921:
        case 922:
            return JOB_JobReport_ImportExportQuery(record, length, code == 921 ? 1 : 0);
        case 923:
            return JOB_JobReport_GenerateQuery(record, length);
        default:
            return kBadOpCode;
    }
}

uint32_t CStubMan::ActZuvCodes(int32_t code, void* record, size_t length, _STUBACTION* pending) {
    constexpr size_t kOffSettingsWord = 47;
    switch (code) {
        case 929:
        case 931:
        case 938:
            return ZUV_SetAccount(record, length, uint8_t(code == 929 ? 3 : code == 931 ? 4 : 5));
        case 930:
        case 932:
        case 939:
            return ZUV_GetAccount(record, length, uint8_t(code == 930 ? 3 : code == 932 ? 4 : 5));
        case 933: {
            const auto settings = Load<uint32_t>(m_Layout.raw, kOffSettingsWord);
            return ZUV_SendTestMessage(record, length, uint8_t((settings & 0x10000) ? 4 : 3),
                                       getMessage(999));
        }
        case 934:
            return ZUV_SendTestMessage(record, length, 4, getMessage(1000));
        case 935:
            return ZUV_SetNotification(record, length, pending);
        case 936:
            return ZUV_SetReporting(record, length, pending);
        case 937:
            return ZUV_SendReport(record, length);
        case 940:
            return ZUV_CheckAccount(record, length);
        default:
            return kBadOpCode;
    }
}
