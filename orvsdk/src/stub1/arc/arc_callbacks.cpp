/*
 * Answers the archive engine's volume callbacks and reports the progress of disc burning.
 * insertDiskCallback is the entry for volumes: it keeps the low byte of the code, drops progress
 * codes, and then either names the next volume, looks for a lost one, or hands out a file object
 * through the result pointer. generalCdbCB is the entry for burn events and has its own code
 * numbers, so the same number means different things in the two functions. Questions to the user
 * go through the CritAns hook, which may be null, and plain messages go through CStub1Teletype.
 * Where a callback yields a status, 0 means success and other values are engine error codes.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/arc_file.h"
#include "archive/na_file.h"
#include "archive/na_lib.h"
#include "archive/null_file.h"
#include "core/api/result_codes.h"
#include "macxio/bio_sysinfo.h"
#include "macxio/model_layers.h"
#include "runtime/engine_state.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_rwblock.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/cdb_burn.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/teletype.h"

namespace {

// Questions to the caller.
constexpr int32_t kAskQuestion = 8;
constexpr int32_t kAskNextVolume = 256;
constexpr int32_t kAskBadSignature = 259;
constexpr int32_t kAskInsertDisc = 269;
constexpr int32_t kAskMediaChange = 258;
constexpr int32_t kAskMediaErase = 270;

// Message lines.
constexpr uint32_t kMsgSessionOpening = 725;
constexpr uint32_t kMsgSessionClosing = 726;
constexpr uint32_t kMsgWritingCache = 727;
constexpr uint32_t kMsgBackupToFile = 733;
constexpr uint32_t kMsgFormIso = 734;
constexpr uint32_t kMsgProcessingFile = 735;
constexpr uint32_t kMsgFullErase = 755;
constexpr uint32_t kMsgQuickErase = 756;
constexpr uint32_t kMsgAborted = 757;
constexpr uint32_t kMsgMediaOpened = 762;
constexpr uint32_t kMsgUsedBurner = 763;
constexpr uint32_t kMsgRemainedToBurn = 767;
constexpr uint32_t kMsgFileOpenError = 163;

// The context arrives as an untyped pointer, so it is checked for null, then for a live object,
// then for the kind. Anything else becomes nullptr, which the callers handle as "no archive" and
// not as an error.
CNewArchive* ArchiveOf(void* context) {
    auto* a = static_cast<CNewArchive*>(context);
    return a != nullptr && CBaseObj::Valid(a) && a->GetKind() == kObjNewArchive ? a : nullptr;
}

bool IsNetRef(const imgref_* ref) {
    return imgRef_IsFileNameSmb(ref) != 0 || imgRef_IsFileNameFtp(ref) != 0 ||
           imgRef_IsFileNameSFtp(ref) != 0;
}

// Without a manager the first model root is searched. An identifier that resolves to an object
// other than a partition gives nullptr, so the static_cast is reached by partitions alone.
CPartition* PartitionOf(CModelRoot* manager, const ObjID_tag* id) {
    if (manager == nullptr) {
        manager = CModelRoot::FirstRoot();
    }
    if (manager == nullptr || id == nullptr) {
        return nullptr;
    }
    CBaseObj* obj = manager->GetObjByID(id, 1, 0, nullptr);
    return obj != nullptr && obj->IsPartObj() ? static_cast<CPartition*>(obj) : nullptr;
}

// Asks with the location record, taking back a replacement.
int32_t AskPath(int32_t question, _PATH_PARAMS** record) {
    // With no handler installed the answer is 0. NextVolumeToWrite reads that as a refusal, while
    // VolumeToRead goes on to its own search.
    if (CritAns == nullptr) {
        return 0;
    }
    // The handler may overwrite the pointer, so the old one is remembered. If it comes back null
    // the old record is put back, and if it comes back different the old record is freed. In each
    // case the caller ends up owning exactly one record, the one in *record.
    _PATH_PARAMS* given = *record;
    const int32_t answer = CritAns(question, reinterpret_cast<int32_t*>(record));
    if (*record == nullptr) {
        *record = given;
    } else if (*record != given) {
        std::free(given);
    }
    return answer;
}

void FreePath(_PATH_PARAMS* record) {
    if (record != nullptr) {
        // The record can hold network credentials, so it is wiped before its memory is given back.
        // Unlike a plain memset, explicit_bzero is not dropped as a dead store.
        explicit_bzero(record, sizeof(_PATH_PARAMS));
        std::free(record);
    }
}

// The handler gets the address of the local copy, so anything it writes there is lost and only its
// return value counts. Without a handler the answer is 0.
int32_t AskValue(int32_t question, int32_t value) {
    return CritAns != nullptr ? CritAns(question, &value) : 0;
}

// Codes 0 and 12: where the next volume of a backup goes.
uint32_t NextVolumeToWrite(uint32_t code, imgref_* ref, CNewArchive* archive) {
    if (ref == nullptr) {
        return api::kEngBadParam;
    }
    if (archive == nullptr) {
        // Nobody to ask: the last character of the name counts up.
        const char* name = imgRef_GetFileName(ref);
        // An empty name has no last character: strlen minus one would point in front of the text.
        if (name == nullptr || name[0] == '\0') {
            return api::kEngBadParam;
        }
        // The name is changed in place inside the reference, for example "vol1" to "vol2". Its
        // length stays the same, so the texts behind it and the record length need no change.
        char* last = const_cast<char*>(name) + std::strlen(name) - 1;
        ++*last;
        return 0;
    }
    if (archive->IsBurnToCD()) {
        const char* name = imgRef_GetFileName(ref);
        if (name == nullptr) {
            return api::kEngBadParam;
        }
        uint32_t disc = 0;
        if (const uint32_t rc = CDB_GetNextSplitName(const_cast<char*>(name), &disc); rc != 0) {
            return rc;
        }
        const ARCHIV_GUID* session = naGetSessionGuid();
        // The first eight bytes of the session GUID make up the two hexadecimal halves of the
        // label. Without a session both halves are zero.
        uint64_t g = 0;
        if (session != nullptr) {
            std::memcpy(&g, session, sizeof g);
        }
        // Two groups of eight hex digits, two colons and at most ten decimal digits make 28
        // characters, so 32 bytes are enough with the closing zero. The disc number is counted
        // from zero here and printed from one: disc 1 ends the label with ":2".
        char label[32];
        std::snprintf(label, sizeof label, "%08x:%08x:%u", uint32_t(g >> 32), uint32_t(g),
                      disc + 1);
        // The label is the first text; it is as long as the old one or the
        // record has the room the container gave it.
        char* at = reinterpret_cast<char*>(ref) + imgref_::kOffTexts;
        const char* old = imgRefLabel(ref);
        if (old != nullptr && std::strlen(old) >= std::strlen(label)) {
            std::memset(at, 0, std::strlen(old));
            std::memcpy(at, label, std::strlen(label));
        }
        return 0;
    }
    // The flag goes in as a proposal and GetNextSplitName may change it. For new media it is set
    // back to 1 below, so that case reaches the question whatever the split logic decided.
    int ask = code == kArcCbNewMedia ? 1 : 0;
    if (const uint32_t rc = archive->GetNextSplitName(ref, &ask, code == kArcCbNextPart ? 1 : 0);
        rc != 0) {
        return rc;
    }
    if (code == kArcCbNewMedia) {
        ask = 1;
    }
    if (ask == 0) {
        return 0;
    }
    // From here on this function owns the record, and each way out must pass through FreePath.
    _PATH_PARAMS* pp = getPathParams(ref, archive->GetStubMan());
    if (pp == nullptr) {
        return api::kEngNoMemory;
    }
    const bool net = IsNetRef(ref);
    // The handler sees the credentials in use inside the record and can replace them there along
    // with the path.
    if (net) {
        std::memcpy(pp->raw + _PATH_PARAMS::kOffCredentials, archive->GetNetCredentials(),
                    sizeof(_NetCredentials));
    }
    // An answer of 0 means that no new place was given, and the writer is told that there is no
    // space.
    if (AskPath(kAskNextVolume, &pp) == 0) {
        FreePath(pp);
        return api::kEngNoSpace;
    }
    const uint32_t rc = changeRef(ref, pp, archive->GetStubMan());
    // The network test is repeated because changeRef may have moved the volume, for example from a
    // local folder to a share. The credentials are taken back only when the new place is a network
    // one.
    if (rc == 0 && IsNetRef(ref)) {
        _NetCredentials back;
        std::memcpy(&back, pp->raw + _PATH_PARAMS::kOffCredentials, sizeof back);
        archive->SetNetCredentials(&back);
        std::memset(&back, 0, sizeof back);
    }
    FreePath(pp);
    return rc;
}

// Codes 2 and 13: a volume (or the base archive) to read was not found.
uint32_t VolumeToRead(uint32_t code, imgref_* ref, CNewArchive* archive) {
    if (ref == nullptr) {
        return api::kEngBadParam;
    }
    CModelRoot* manager = archive != nullptr ? archive->GetStubMan() : nullptr;
    _PATH_PARAMS* pp = getPathParams(ref, manager);
    if (pp == nullptr) {
        return api::kEngNoMemory;
    }
    const uint32_t type = pp->u32(_PATH_PARAMS::kOffType);
    // Ejecting and asking for a disc makes sense only for a CD or DVD whose label is known. Other
    // locations go straight to the search further down.
    if ((type == kRefLocCd || type == kRefLocDvd) && pp->u8(_PATH_PARAMS::kOffLabel) != 0) {
        if (const char* name = imgRef_GetFileName(ref)) {
            ArcStub1EjectCD(name);
        }
        const int32_t answer = AskPath(kAskInsertDisc, &pp);
        FreePath(pp);
        // An answer of -1 ends the operation, any other nonzero answer returns success with the
        // reference unchanged, and 0 falls through to the search.
        if (answer == -1) {
            return kBioErrAborted;
        }
        if (answer != 0) {
            return 0;
        }
    } else {
        FreePath(pp);
    }
    // Only information built before counts: building it now would open the
    // archive again from inside its own open.
    const _GET_ARCHIVE_INFO* info = archive != nullptr ? archive->GetCachedInfo() : nullptr;
    if (code == kArcCbFindBase && info != nullptr) {
        // The parent is kept as a 64-bit number in the information record, so the archive behind
        // it may be gone by now. The Present test must therefore stay in front of the first call
        // through this pointer.
        auto* parent = reinterpret_cast<CArchive*>(info->u64(_GET_ARCHIVE_INFO::kOffParent));
        // Only an archive the engine still lists is looked at.
        CArcList* list = CArcList::Engine();
        if (parent != nullptr && list != nullptr && list->Present(parent) &&
            parent->GetKind() == kObjNewArchive) {
            const imgref_* known = parent->GetArchiveRef();
            // The known reference has to fit into the given one and must differ from it. An
            // identical reference is the one that was just not found, so returning it would gain
            // nothing.
            if (known != nullptr && known->length <= ref->length &&
                std::memcmp(known, ref, known->length) != 0) {
                // The memset also clears the length field, so the length is read first. The copy
                // then brings in the length of the known reference.
                const uint16_t room = ref->length;
                std::memset(ref, 0, room);
                std::memcpy(ref, known, known->length);
                return 0;
            }
        }
    }
    return ArcStub1GetFileToRead(ref, manager, archive, nullptr);
}

}  // namespace

uint32_t insertDiskCallback(uint32_t code, void* arg, void* context, void* result, void* extra) {
    code &= 0xFF;
    if (code > kArcCbFindBase) {
        return 0;
    }
    // Progress codes carry a percentage in place of the context.
    if (code == kArcCbBeforeWrite || code == kArcCbAfterRead || code == 3) {
        return 0;
    }
    // The context may be read as an object only after the progress codes have left: a percentage
    // passed to ArchiveOf would be taken for an address.
    CNewArchive* archive = ArchiveOf(context);
    // This reading of the argument holds for the codes that work on a reference. The bad signature
    // and free space cases cast the same argument to their own types and must not use ref.
    auto* ref = static_cast<imgref_*>(arg);
    switch (code) {
        case kArcCbNextPart:
        case kArcCbNewMedia:
            return NextVolumeToWrite(code, ref, archive);
        case 1:
            return uint32_t(AskValue(kAskQuestion, 0));
        case kArcCbFindPart:
        case kArcCbFindBase:
            return VolumeToRead(code, ref, archive);
        case kArcCbCreateFile: {
            auto** out = static_cast<CNAFile**>(result);
            const uint32_t flags = extra != nullptr ? *static_cast<uint32_t*>(extra) : 0;
            uint32_t error = 0;
            CNAFile* file = CreateArcFileInternal(ref, archive, flags, &error);
            if (out != nullptr) {
                *out = file;
            }
            if (file == nullptr) {
                // CreateArcFileInternal can return nullptr with an error of 0, as it does for a
                // whole disk. The fallback code keeps that from looking like success.
                return error != 0 ? error : 0x2001Au;
            }
            return 0;
        }
        case kArcCbCreateMediaFile: {
            auto** out = static_cast<CNAFile**>(result);
            uint8_t burner = 0;
            uint32_t speed = 0;
            // Without an archive or its backup record, burner and speed both stay 0.
            if (archive != nullptr && archive->GetBackupInfo() != nullptr) {
                burner = archive->GetBackupInfo()->u8(_BACKUP_INFO::kOffCdBurner);
                speed = archive->GetBackupInfo()->u32(_BACKUP_INFO::kOffBurnSpeed);
            }
            CNAFile* file = CDB_CreateFile(burner, speed);
            if (out != nullptr) {
                *out = file;
            }
            if (file == nullptr) {
                return 0x2001A;
            }
            if (archive != nullptr) {
                file->SetFileSize(archive->GetBytesToWrite());
            }
            return 0;
        }
        case kArcCbBadSignature: {
            const auto* block = static_cast<const imgblk_*>(arg);
            if (block == nullptr) {
                return 0;
            }
            // First sector and end of the block, as two 64-bit values.
            uint64_t range[2];
            // A block that starts at sector 100 and has 8 units is passed as 100 and 108, so the
            // second value lies one past the last sector.
            range[0] = block->Start();
            range[1] = range[0] + block->units;
            return uint32_t(CritAns != nullptr
                                ? CritAns(kAskBadSignature, reinterpret_cast<int32_t*>(range))
                                : 0);
        }
        case kArcCbPartStarted:
            stub1NewSubOperation();
            return 0;
        case kArcCbPartOpened:
            // In direct access mode neither a new sub-operation is started nor a file name shown.
            if (g_sbIsDirectAccess == 0) {
                stub1NewSubOperation();
                const char* name = ref != nullptr ? imgRef_GetFileName(ref) : nullptr;
                CStub1Teletype(1, kMsgProcessingFile,
                               CArchive::arcFilterCredentials(name != nullptr ? name : ""));
            }
            return 0;
        case kArcCbFreeSpace: {
            auto* q = static_cast<arcfreespace_*>(arg);
            if (q == nullptr) {
                return api::kEngBadParam;
            }
            CPartition* part =
                q->ref != nullptr
                    ? PartitionOf(archive != nullptr ? archive->GetStubMan() : nullptr,
                                  &q->ref->holder)
                    : nullptr;
            // If the partition is not found, freeBytes keeps the value the caller put there and
            // the result is still 0.
            if (part != nullptr) {
                const uint64_t size = part->GetSize();
                const uint64_t used = part->GetUsedSize();
                // With 1000 sectors, 400 of them used, and 512 bytes per sector the result is 600
                // * 512 = 307200. A used count above the size gives 0 and not a huge wrapped
                // number.
                q->freeBytes = (size > used ? size - used : 0) * part->GetSectorSize();
            }
            return 0;
        }
        default:
            return 0;
    }
}

// Refuses to supply a password: the arguments are not touched and the answer is 0 for each
// request.
uint32_t getPasswordCallback(uint8_t*, uint32_t, void*) {
    return 0;
}

int32_t generalCdbCB(uint32_t code, void*, void* first, void* second, const char* text) {
    // The meaning of first and second depends on the event. Where they point to 32-bit numbers, a
    // null pointer reads as 0, so an event without data is still handled.
    auto value = [](void* p) { return p != nullptr ? *static_cast<const uint32_t*>(p) : 0u; };
    const char* shown = CArchive::arcFilterCredentials(text != nullptr ? text : "");
    switch (code) {
        case 0:
            CStub1Teletype(1, kMsgSessionOpening);
            return 0;
        case 1: {
            const auto* burner = static_cast<const _CDB_ENGINE_BURNER_INFO*>(first);
            if (burner != nullptr) {
                CStub1Teletype(1, kMsgUsedBurner, burner->product, burner->vendor);
            }
            return 0;
        }
        case 2:
            // The division turns a count of 2048-byte blocks into megabytes: 358400 blocks are 700
            // MB.
            CStub1Teletype(1, kMsgMediaOpened, shown, value(first), value(second) / 512);
            return 0;
        case 6:
            CStub1Teletype(1, kMsgBackupToFile, shown);
            return 0;
        case 7:
            CStub1Teletype(1, kMsgWritingCache);
            return 0;
        case 9:
            CStub1Teletype(1, kMsgSessionClosing);
            return 0;
        case 10:
            // A nonzero first value selects the media change question, otherwise the erase
            // question is asked with the second value. Without a handler the answer is 0, which
            // the burn code takes as a refusal.
            return value(first) != 0 ? AskValue(kAskMediaChange, int32_t(value(first)))
                                     : AskValue(kAskMediaErase, int32_t(value(second)));
        case 11:
            CStub1Teletype(1, value(first) != 0 ? kMsgFullErase : kMsgQuickErase);
            return 0;
        case 12:
            CStub1Teletype(1, kMsgFormIso, shown);
            return 0;
        case 13:
            if (g_pOperStat != nullptr) {
                char line[1024];
                std::snprintf(line, sizeof line, "%s", shown);
                CStub1Teletype(1, kMsgFileOpenError, line);
            }
            return 0;
        case 14:
            if (value(first) != 0) {
                stub1NewSubOperation();
                CStub1Teletype(1, kMsgRemainedToBurn, value(first));
            }
            return 0;
        case 15: {
            const float percent = float(value(first));
            // The mere presence of second, not its value, decides whether the percentage belongs
            // to the whole operation or to the current sub-operation.
            if (second != nullptr) {
                stub1SetOperPercent(percent, 0, 100);
            } else {
                stub1SetSubOperPercent(percent);
            }
            CModelRoot* root = CModelRoot::FirstRoot();
            IBreakPoll* breaks = root != nullptr ? root->Layers().Breaks() : nullptr;
            // Progress events double as the polling point for a user break: 1 reports that one is
            // pending. Without a model root or break poll the burn goes on.
            return breaks != nullptr && breaks->CheckBreak() != 0 ? 1 : 0;
        }
        case 16:
            CStub1Teletype(1, kMsgAborted);
            return 0;
        default:
            return 0;
    }
}

// Picks the file class by the medium of the reference; the caller owns the object it gets. A
// nullptr result does not imply an error code: a whole disk gives nullptr with the error still 0.
CNAFile* CreateArcFileInternal(const imgref_* ref, CArchive* archive, uint32_t flags,
                               uint32_t* error) {
    uint32_t dummy = 0;
    uint32_t* err = error != nullptr ? error : &dummy;
    *err = 0;
    if (ref == nullptr) {
        *err = api::kEngBadParam;
        return nullptr;
    }
    CModelRoot* manager = archive != nullptr ? archive->GetStubMan() : nullptr;
    switch (ref->media) {
        case kRefLocDisk:
            // A whole disk is reached through its block device, not a file.
            return nullptr;
        case kRefLocNull:
            return CreateNullFile();
        case kRefLocPartition: {
            CPartition* part = PartitionOf(manager, &ref->holder);
            if (part == nullptr) {
                *err = api::kEngPartNotFound;
                return nullptr;
            }
            auto* file = new (std::nothrow) OrvCArcVozdFile;
            if (file == nullptr) {
                *err = api::kEngNoMemory;
                return nullptr;
            }
            if (file->Create(part, int(flags)) != 0) {
                // The partition's own last error says more than a general one, so it is preferred,
                // and kEngCannotOpen is used when the partition has none.
                delete file;
                *err = part->GetLastError() != 0 ? part->GetLastError() : api::kEngCannotOpen;
                return nullptr;
            }
            return file;
        }
        default: {
            CNAFile* file = CreateArcFile();
            if (file == nullptr) {
                *err = 0x2001A;
                return nullptr;
            }
            // The smb fields are read only when the stored kind says that they are the ones filled
            // in, and they are handed over only for an SMB name. The file is returned unopened.
            if (archive != nullptr && imgRef_IsFileNameSmb(ref) != 0 &&
                archive->GetNetCredentials()->kind == kNetCredentialsSmb) {
                const _NetCredentials* c = archive->GetNetCredentials();
                file->SmbSetCredentials(c->smb.smbUser, c->smb.smbPassword);
            }
            return file;
        }
    }
}

// Ejects the drive whose mount folder contains the file: "/mnt/cdrom/a.vbf" is cut to "/mnt/cdrom"
// before the drive lookup. A backslash is tried only if the path has no slash, and a name without
// either ejects nothing.
void ArcStub1EjectCD(const char* path) {
    if (path == nullptr) {
        return;
    }
    char folder[1025];
    std::snprintf(folder, sizeof folder, "%s", path);
    char* cut = std::strrchr(folder, '/');
    if (cut == nullptr) {
        cut = std::strrchr(folder, '\\');
    }
    if (cut == nullptr) {
        return;
    }
    *cut = '\0';
    uint32_t number = 0;
    // Only a drive that is found is ejected: a failed lookup names none.
    if (GetCDROMNumberByMountPath(folder, &number) == 0) {
        EjectCDROM(number);
    }
}
