// The file-level backup acts 560 to 566, the bag readers of the act logger
// and the script writer, the store of a backup act inside a step, and the
// file-level part of the archive deletion act.
#include "entry/fbact/fb_acts.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "arcdir/arcdir_table.h"
#include "core/api/result_codes.h"
#include "entry/fb_script_testing.h"
#include "entry/fbact/fb_services.h"
#include "entry/fbact/fb_volumes.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "fb/fb_backup_api.h"
#include "fb/fb_bag.h"
#include "fb/fb_engine.h"
#include "fb/fb_log.h"
#include "fb/fb_progress.h"
#include "fb/fb_rwblock.h"
#include "fb/fbpath.h"
#include "macxio/bio.h"
#include "runtime/engine_state.h"
#include "stub1/base_obj.h"
#include "stub1/teletype.h"
#include "vozd/src/manager/vozd_api.h"
#include "zodure/layout_ini.h"

namespace {

constexpr uint32_t kBadParam = api::kEngBadParam;

fb_script_testing::ParamsSource g_paramsSource = nullptr;

// A bag pointer given inside a step: 8 bytes.
FB::IPropertyBag* BagOfPointerRecord(const void* record, size_t length) {
    if (record == nullptr || length != 8) {
        return nullptr;
    }
    uint64_t p = 0;
    std::memcpy(&p, record, 8);
    return reinterpret_cast<FB::IPropertyBag*>(uintptr_t(p));
}

// Message 869: "Operation was interrupted by user".
constexpr uint32_t kMsgInterrupted = 869;
// Question 278 hands the caller the run's operation log.
constexpr int32_t kCritQuestionLog = 278;
// Bit 27 of the 64-bit option word: "Analyse sector backup for FB increment".
constexpr int kLayoutAnalyseSectorBit = 27;

// The caller takes the log's reference through question 278; with no
// caller to take it (or the engine answering for itself) it is released.
void HandLogToCaller(FB::ILogEnum* log) {
    if (log == nullptr) {
        return;
    }
    if (ExternCritAns != nullptr && CStubMan::IsDefaultCritAns() == 0 && CritAns != nullptr) {
        CritAns(kCritQuestionLog, reinterpret_cast<int32_t*>(log));
        return;
    }
    log->Release();
}

void HandBackupLog(FB::IFileBackup* backup) {
    FB::ILogEnum* log = nullptr;
    if (backup->GetLogEnum(&log) == 0) {
        HandLogToCaller(log);
    } else if (log != nullptr) {
        log->Release();
    }
}

// The backup's row in the archive directory, by its location when the
// settings force an overwrite, else by its archive id.
void RegisterFBArchive(const FB::FB_ARCH_INFO& info, bool byLocation) {
    namespace AD = ArchiveDirectory;
    AD::FieldList row;
    row << info;
    AD::IArchiveTable* table = AD::getArchiveTable();
    if (table == nullptr) {
        return;
    }
    AD::ARC_GUID guid;
    const bool hasId = row >> guid;
    if (!byLocation && !hasId) {
        return;
    }
    const FB::String location = FB::FBCleanUserCredential(info.location);
    AD::IsArcLocation sameLocation(location.c_str());
    AD::IsArcGUID sameId(guid);
    AD::PredicateList predicates;
    predicates.push_back(byLocation ? static_cast<AD::IPredicat*>(&sameLocation) : &sameId);
    AD::ITransaction* t = table->transaction_();
    if (t == nullptr) {
        return;
    }
    if (table->ins_or_upd_(predicates, row, row) != 0) {
        t->rollback();
        return;
    }
    t->commit();
}

// A deleted backup leaves the directory too.
void UnregisterFBArchive(const FB::FB_ARCH_INFO& info) {
    namespace AD = ArchiveDirectory;
    AD::IArchiveTable* table = AD::getArchiveTable();
    AD::ARC_GUID guid;
    if (table == nullptr ||
        !FB::CFileLevelBackupInfoHelper(const_cast<FB::FB_ARCH_INFO*>(&info)).Guid(guid)) {
        return;
    }
    AD::IsArcGUID sameId(guid);
    AD::PredicateList predicates;
    predicates.push_back(&sameId);
    AD::ITransaction* t = table->transaction_();
    if (t == nullptr) {
        return;
    }
    if (table->delete_(predicates) != 0) {
        t->rollback();
        return;
    }
    t->commit();
}

// The run's bag over the engine's settings: its own entries win. An
// engine kept alive by a caller still holds an earlier run's settings, and
// a plain copy that keeps them would run the new task with the old archive
// path and constraints. Entries the bag lacks stay as the caller set them.
uint32_t MergeIntoSettings(FB::IPropertyBag* bag, FB::IPropertyBag* settings) {
    FB::CSmartPtr<FB::ISerial> from;
    FB::CSmartPtr<FB::ISerial> into;
    if (from.QueryFrom(bag, FB::IID_ISerial) != 0 ||
        into.QueryFrom(settings, FB::IID_ISerial) != 0) {
        return bag->CopyDataTo(settings);
    }
    uint8_t* stream = nullptr;
    uint32_t length = 0;
    if (uint32_t r = from->SaveToStream(&stream, &length); r != 0) {
        return r;
    }
    const uint32_t r = into->LoadFromStream(stream, length);
    from->FreeStream(stream);
    return r;
}

// The bag of act 561 or 562: its stream (one reference for the caller).
uint32_t BagOfRecord(const void* record, size_t length, FB::IPropertyBag** out) {
    return CStubMan::GetPropertyBagFromStream(record, length, out);
}

}  // namespace

namespace fb_script_testing {
void setParamsSource(ParamsSource source) {
    g_paramsSource = source;
}
}  // namespace fb_script_testing

void FBActsPrepare() {
    RegisterFBServices();
    RegisterFBVolumes();
}

uint32_t CStubMan::GetPropertyBagFromStream(const void* record, size_t length,
                                            FB::IPropertyBag** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if (record == nullptr || length > UINT32_MAX) {
        return api::kFbInvalidArg;
    }
    FB::CSmartPtr<FB::IPropertyBag> bag;
    if (uint32_t r = FB::CreatePropertyBag(&bag); r != 0) {
        return r;
    }
    FB::CSmartPtr<FB::ISerial> serial;
    if (uint32_t r = serial.QueryFrom(bag.get(), FB::IID_ISerial); r != 0) {
        return r;
    }
    if (uint32_t r = serial->LoadFromStream(static_cast<const uint8_t*>(record), uint32_t(length));
        r != 0) {
        return r;
    }
    *out = bag.Detach();
    return 0;
}

uint32_t CStubMan::GetFBParamsForScript(const void* record, size_t length, char** text) {
    if (text == nullptr) {
        return kBadParam;
    }
    *text = nullptr;
    if (g_paramsSource != nullptr) {
        return g_paramsSource(record, length, text);
    }
    FB::CSmartPtr<FB::IPropertyBag> bag;
    if (uint32_t r = GetPropertyBagFromStream(record, length, &bag); r != 0) {
        return r;
    }
    FB::CSmartPtr<FB::ISerial> serial;
    if (uint32_t r = serial.QueryFrom(bag.get(), FB::IID_ISerial); r != 0) {
        return r;
    }
    char* saved = nullptr;
    if (uint32_t r = serial->SaveToTextStream(&saved); r != 0) {
        return r;
    }
    // The text holds passwords only enciphered; the copy is the caller's
    // to free with free().
    *text = strdup(saved);
    serial->FreeStream(saved);
    return *text != nullptr ? 0 : api::kEngNoMemory;
}

uint32_t CStubMan::SerializeFBInfo(_STUBACTION* pending) {
    if (pending == nullptr) {
        return kBadParam;
    }
    FB::IPropertyBag* bag = BagOfPointerRecord(pending->params, size_t(pending->paramsLength));
    if (bag == nullptr) {
        return kBadParam;
    }
    FB::CSmartPtr<FB::ISerial> serial;
    if (serial.QueryFrom(bag, FB::IID_ISerial) != 0) {
        return kBadParam;
    }
    uint8_t* stream = nullptr;
    uint32_t streamLength = 0;
    if (serial->SaveToStream(&stream, &streamLength) != 0 || stream == nullptr) {
        return api::kEngNoMemory;
    }
    auto* copy = new (std::nothrow) uint8_t[streamLength != 0 ? streamLength : 1];
    if (copy == nullptr) {
        serial->FreeStream(stream);
        return api::kEngNoMemory;
    }
    std::memcpy(copy, stream, streamLength);
    serial->FreeStream(stream);
    DeleteStubAct(pending->actCode, pending->params);
    pending->params = copy;
    pending->paramsLength = streamLength;
    return 0;
}

uint32_t CStubMan::ActFBCodes(int32_t code, void* record, size_t length) {
    switch (code) {
        case 560: {
            if (record == nullptr || length != kFBCreateBagRecordSize) {
                return kBadParam;
            }
            FB::IPropertyBag* bag = nullptr;
            const uint32_t r = FB::CreatePropertyBag(&bag);
            const uint64_t p = uint64_t(uintptr_t(bag));
            std::memcpy(record, &p, sizeof p);
            return r;
        }
        case 561:
            return DoFileBackup(record, length);
        case 562:
            return DoFileRestore(record, length);
        case 563: {
            if (record == nullptr || length != kFBHolderRecordSize) {
                return kBadParam;
            }
            const uint32_t r = GetFBInfo(static_cast<FB::FB_ARCH_INFOHOLDER*>(record));
            return r == api::kFbPasswordProtected ? kArcErrWrongPassword : r;
        }
        case 564: {
            if (record == nullptr || length != kFBHolderRecordSize) {
                return kBadParam;
            }
            auto* holder = static_cast<FB::FB_ARCH_INFOHOLDER*>(record);
            if ((holder->flags & (FB::kFBHolderInfo | FB::kFBHolderEmpty)) != 0) {
                FB::FreeFBArchInfo(static_cast<FB::FB_ARCH_INFO*>(holder->Result()));
                holder->SetResult(nullptr);
            } else if ((holder->flags & FB::kFBHolderBlock) != 0) {
                auto* block = static_cast<api::IDeviceRWBlock*>(holder->Result());
                if (block != nullptr) {
                    VOZDInformRWBlockDestroy(block);
                    block->Destroy();
                }
                holder->SetResult(nullptr);
            } else {
                return kBadParam;
            }
            holder->flags = 0;
            return 0;
        }
        case 565: {
            if (record == nullptr || length != sizeof(FB_BAG_FROM_TEXT)) {
                return kBadParam;
            }
            auto* request = static_cast<FB_BAG_FROM_TEXT*>(record);
            if (request->Text() == nullptr) {
                return kBadParam;
            }
            FB::CSmartPtr<FB::IPropertyBag> bag;
            if (uint32_t r = FB::CreatePropertyBag(&bag); r != 0) {
                return r;
            }
            FB::CSmartPtr<FB::ISerial> serial;
            if (uint32_t r = serial.QueryFrom(bag.get(), FB::IID_ISerial); r != 0) {
                return r;
            }
            if (uint32_t r = serial->LoadFromTextStream(request->Text()); r != 0) {
                return r;
            }
            if (request->findLatestIncrement != 0) {
                if (uint32_t r = bag->Write(FB::FB_PROPERTY_FIND_LATEST_INCREMENT, FB::Variant(1u));
                    r != 0) {
                    return r;
                }
            }
            request->bag = uint64_t(uintptr_t(bag.Detach()));
            return 0;
        }
        case 566:
            return api::kFbNotImplemented;
        default:
            return api::kEngBadOpCode;
    }
}

uint32_t CStubMan::GetBackupInstanceByName(bool open, bool attachProgress, const char* path,
                                           FB::IPropertyBag* bag, FB::IFileBackup** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    FB::CSmartPtr<FB::IFileBackupEngine> engine;
    if (uint32_t r = FB::GetEngineInstance(&engine); r != 0) {
        return r;
    }
    if (bag != nullptr) {
        FB::CSmartPtr<FB::IPropertyBag> settings;
        if (uint32_t r = engine->GetSettings(&settings); r != 0) {
            return r;
        }
        if (!settings) {
            return api::kFbUnexpected;
        }
        if (uint32_t r = MergeIntoSettings(bag, settings); r != 0) {
            return r;
        }
    }
    const FB::String name(path != nullptr ? path : "", path != nullptr ? std::strlen(path) : 0);
    FB::CSmartPtr<FB::IFileBackup> backup;
    const uint32_t r =
        open ? engine->Open(name, bag != nullptr ? FB::kEngineAccessRun : FB::kEngineAccessInfo,
                            &backup)
             : engine->Create(name, &backup);
    if (r == 0 || r == api::kFbPasswordProtected) {
        if (!backup) {
            return api::kFbInvalidPointer;
        }
        if (r == 0 && attachProgress) {
            FB::CSmartPtr<FB::IProgressSink> sink(new (std::nothrow) FB::CProgressImpl());
            if (sink) {
                backup->SetProgressSink(sink);
            }
        }
        *out = backup.Detach();
        return r;
    }
    if (bag != nullptr) {
        FB::ILogEnum* log = nullptr;
        if (engine->GetLogEnum(0, &log) == 0) {
            HandLogToCaller(log);
        } else if (log != nullptr) {
            log->Release();
        }
    }
    return r;
}

uint32_t CStubMan::GetBackupInstance(bool create, FB::IPropertyBag* bag, FB::IFileBackup** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (bag == nullptr) {
        return api::kFbInvalidArg;
    }
    const FB::String path = bag->ReadString(FB::FB_PROPERTY_ARCHIVE_PATH);
    if (path.empty()) {
        return api::kFbInvalidArg;
    }
    return GetBackupInstanceByName(!create, true, path.c_str(), bag, out);
}

uint32_t CStubMan::DoFileBackup(void* record, size_t length) {
    if (CBaseObj::m_writeEnable == 0) {
        // The step keeps the act; the apply runs it.
        return 0;
    }
    FBActsPrepare();
    FB::CSmartPtr<FB::IPropertyBag> bag;
    if (uint32_t r = BagOfRecord(record, length, &bag); r != 0) {
        return r;
    }
    if (t_Layout__* layout = GetLayout()) {
        const uint32_t analyse =
            uint32_t(layout->u64(layout::kOffOptions64) >> kLayoutAnalyseSectorBit) & 1u;
        bag->Write(FB::FB_PROPERTY_ANALYSE_SECTOR_BACKUP, FB::Variant(analyse));
    }
    // Held for the whole act: the run's creation list lives in it.
    FB::CSmartPtr<FB::IFileBackupEngine> engine;
    if (uint32_t r = FB::GetEngineInstance(&engine); r != 0) {
        return r;
    }
    // An engine someone else keeps alive may still list an earlier run's
    // files: those are a finished backup, never this act's to take away.
    FB::CRunCreations* made = FB::FBCurrentRunCreations();
    if (made != nullptr) {
        made->Clear();
    }
    FB::CSmartPtr<FB::IFileBackup> backup;
    uint32_t r = GetBackupInstance(true, bag, &backup);
    if (r != 0) {
        // What the refused run made before it stopped.
        if (made != nullptr) {
            made->RemoveAll();
        }
        return r;
    }
    r = backup->Backup();
    HandBackupLog(backup);
    if (r == 0) {
        FB::FB_ARCH_INFO* info = nullptr;
        GetGeneralFBInfo(backup, &info);
        FB::FreeFBArchInfo(info);
        if (made != nullptr) {
            made->Clear();
        }
        BrkClear();
        return 0;
    }
    if (r == api::kFbAborted) {
        CStub1Teletype(0, kMsgInterrupted);
    }
    // A failed run leaves nothing of its own behind: exactly what it made,
    // newest first; never a folder found from a path.
    FB::CSmartPtr<FB::IPropertyBag> used;
    if (uint32_t e = backup->GetPropertyBag(&used); e != 0) {
        return e;
    }
    FB::CSmartPtr<FB::IInternalFileBackup> internal;
    if (internal.QueryFrom(backup.get(), FB::IID_IInternalFileBackup) == 0) {
        internal->CloseStorage();
    }
    if (made != nullptr) {
        made->RemoveAll();
    }
    return r;
}

uint32_t CStubMan::DoFileRestore(void* record, size_t length) {
    if (CBaseObj::m_writeEnable == 0) {
        return 0;
    }
    FBActsPrepare();
    FB::CSmartPtr<FB::IPropertyBag> bag;
    if (uint32_t r = BagOfRecord(record, length, &bag); r != 0) {
        return r;
    }
    FB::CSmartPtr<FB::IFileBackup> backup;
    if (uint32_t r = GetBackupInstance(false, bag, &backup); r != 0) {
        return r;
    }
    const uint32_t r = backup->Restore();
    HandBackupLog(backup);
    return r;
}

uint32_t CStubMan::GetFBInfo(FB::FB_ARCH_INFOHOLDER* holder) {
    if (holder == nullptr || holder->flags == 0) {
        return api::kFbInvalidArg;
    }
    if ((holder->flags & FB::kFBHolderEmpty) != 0) {
        FB::FB_ARCH_INFO* info = FB::NewFBArchInfo();
        if (info == nullptr) {
            return api::kFbNoMemory;
        }
        holder->SetResult(info);
        return 0;
    }
    if ((holder->flags & (FB::kFBHolderInfo | FB::kFBHolderBlock)) == 0) {
        return api::kFbInvalidArg;
    }
    if (holder->Path() == nullptr) {
        return api::kFbInvalidArg;
    }
    FBActsPrepare();
    FB::CSmartPtr<FB::IFileBackup> backup;
    uint32_t r = GetBackupInstanceByName(true, false, holder->Path(), nullptr, &backup);
    if (r != 0 && r != api::kFbPasswordProtected) {
        return r;
    }
    if (!backup) {
        return api::kFbInvalidPointer;
    }
    if (r == api::kFbPasswordProtected || (holder->flags & FB::kFBHolderInfo) != 0) {
        if (r == api::kFbPasswordProtected) {
            // The record then says why it holds only the identifiers.
            FB::CSmartPtr<FB::IPropertyBag> bag;
            if (backup->GetPropertyBag(&bag) == 0 && bag) {
                bag->Write(FB::FB_PROPERTY_STATE, FB::Variant(api::kFbPasswordProtected));
            }
        }
        FB::FB_ARCH_INFO* info = nullptr;
        r = GetGeneralFBInfo(backup, &info);
        if (info != nullptr) {
            holder->SetResult(info);
            holder->flags = FB::kFBHolderInfo;
        }
    } else {
        api::IDeviceRWBlock* block = nullptr;
        r = CreateFBRWBlock(backup, &block);
        if (r == 0) {
            holder->SetResult(block);
        }
    }
    return r == api::kFbPasswordProtected ? kArcErrWrongPassword : r;
}

uint32_t CStubMan::GetGeneralFBInfo(FB::IFileBackup* backup, FB::FB_ARCH_INFO** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if (backup == nullptr) {
        return api::kFbInvalidPointer;
    }
    FB::CSmartPtr<FB::IPropertyBag> bag;
    if (uint32_t r = backup->GetPropertyBag(&bag); r != 0) {
        return r;
    }
    if (!bag) {
        return api::kFbUnexpected;
    }
    FB::CSmartPtr<FB::IInternalFileBackup> internal;
    if (uint32_t r = internal.QueryFrom(backup, FB::IID_IInternalFileBackup); r != 0) {
        return r;
    }
    FB::FB_ARCH_INFO* info = FB::NewFBArchInfo();
    if (info == nullptr) {
        return api::kFbNoMemory;
    }
    info->archiveId = bag->ReadUInt64(FB::FB_PROPERTY_ARCHIVE_ID);
    info->stateCode = bag->ReadUInt(FB::FB_PROPERTY_STATE);
    info->passwordType = bag->ReadUInt(FB::FB_PROPERTY_ARCHIVE_PASSWORD_TYPE);
    if (info->stateCode == api::kFbPasswordProtected) {
        *out = info;
        return api::kFbPasswordProtected;
    }
    info->hostPart = bag->ReadString(FB::FB_PROPERTY_HOST_PART);
    info->location = bag->ReadString(FB::FB_PROPERTY_LOCATION);
    info->creationTime = bag->ReadDate(FB::FB_PROPERTY_CREATION_TIME);
    info->parentArchiveType = bag->ReadUInt(FB::FB_PROPERTY_PARENT_ARCHIVE_TYPE);
    info->parentArchivePath = bag->ReadString(FB::FB_PROPERTY_PARENT_ARCHIVE_PATH);
    info->baseKind = bag->ReadUInt(FB::FB_PROPERTY_BASE_KIND);
    info->parentLocation = bag->ReadString(FB::FB_PROPERTY_PARENT_LOCATION);
    info->parentArchiveId = bag->ReadUInt64(FB::FB_PROPERTY_PARENT_ARCHIVE_ID);
    info->baseArchiveId = bag->ReadUInt64(FB::FB_PROPERTY_BASE_ARCHIVE_ID);
    {
        FB::CSmartPtr<FB::IMetaInfoParser> meta;
        const uint32_t r = bag->GetMetaInfoParser(&meta);
        if (r != 0 || !meta) {
            FB::FreeFBArchInfo(info);
            return r != 0 ? r : api::kFbUnexpected;
        }
        info->comment = meta->Read("backupComment");
    }
    info->dataSize = bag->ReadUInt64(FB::FB_PROPERTY_DATA_SIZE);
    info->totalSize = bag->ReadUInt64(FB::FB_PROPERTY_TOTAL_SIZE);
    info->splitSize = bag->ReadUInt(FB::FB_PROPERTY_FILESPLIT_SIZE);
    bool haveLevel = false;
    const uint32_t level = bag->ReadUInt(FB::FB_PROPERTY_COMPRESS_LEVEL, &haveLevel);
    if (haveLevel) {
        info->compressionLevel = int32_t(level);
    }
    std::vector<FB::VOLUME_INFO> volumes;
    if (backup->GetStoredVolumesInfo(&volumes) == 0) {
        FB::StringList specs;
        for (const FB::VOLUME_INFO& v : volumes) {
            specs.push_back(v.volumeName);
        }
        if (!info->SetVolumes(specs)) {
            FB::FreeFBArchInfo(info);
            return api::kFbNoMemory;
        }
    }
    if (!info->SetWorkingSet(bag->ReadStringList(FB::FB_PROPERTY_WORKINGSET_CONSTRAINTS))) {
        FB::FreeFBArchInfo(info);
        return api::kFbNoMemory;
    }
    info->includeMask = bag->ReadString(FB::FB_PROPERTY_INCLUDE_MASK);
    info->excludeMask = bag->ReadString(FB::FB_PROPERTY_EXCLUDE_MASK);
    internal->CloseStorage();

    if (info->archiveId != 0) {
        RegisterFBArchive(*info, bag->ReadUInt(FB::FB_PROPERTY_FORCE_OVERWRITE) != 0);
    }
    *out = info;
    return 0;
}

uint32_t CStubMan::CreateFBRWBlock(FB::IFileBackup* backup, api::IDeviceRWBlock** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    FB::CSmartPtr<FB::IInternalFileBackup> internal;
    if (uint32_t r = internal.QueryFrom(backup, FB::IID_IInternalFileBackup); r != 0) {
        return r;
    }
    FB::CSmartPtr<FB::IStorage> storage;
    if (uint32_t r = internal->GetStorage(&storage); r != 0) {
        return r;
    }
    auto* block = new (std::nothrow) FB::CFBRWBlock();
    if (block == nullptr) {
        return api::kFbNoMemory;
    }
    if (uint32_t r = block->Initialize(storage); r != 0) {
        block->Destroy();
        return r;
    }
    *out = block;
    return 0;
}

uint32_t CStubMan::GetFBInfo(const char* name, const char* password, void** info) {
    if (info == nullptr) {
        return api::kFbInvalidPointer;
    }
    *info = nullptr;
    if (name == nullptr || name[0] == '\0') {
        return api::kFbInvalidArg;
    }
    FBActsPrepare();
    FB::CSmartPtr<FB::IFileBackupEngine> engine;
    if (uint32_t r = FB::GetEngineInstance(&engine); r != 0) {
        return r;
    }
    if (password != nullptr) {
        // The password goes into the settings as an enciphered value, never
        // into the path a log may show.
        FB::CSmartPtr<FB::IPropertyBag> settings;
        if (uint32_t r = engine->GetSettings(&settings); r != 0) {
            return r;
        }
        if (!settings) {
            return api::kFbUnexpected;
        }
        FB::Variant secret{FB::String(password)};
        secret.SetType(FB::VT_CRYPTED_STRING);
        settings->Write(FB::FB_PROPERTY_ARCHIVE_PASSWORD, secret);
    }
    FB::FB_ARCH_INFOHOLDER holder{};
    holder.flags = FB::kFBHolderInfo;
    holder.path = uint64_t(uintptr_t(name));
    const uint32_t r = GetFBInfo(&holder);
    auto* got = static_cast<FB::FB_ARCH_INFO*>(holder.Result());
    if (r != 0) {
        FB::FreeFBArchInfo(got);
        return r;
    }
    *info = got;
    return 0;
}

uint32_t CStubMan::DoFileDelete(void* record, uint32_t length) {
    if (record == nullptr || length != 8) {
        return api::kFbInvalidArg;
    }
    const auto* info = static_cast<const FB::FB_ARCH_INFO*>(record);
    if (CBaseObj::m_writeEnable == 0) {
        // Planned only: nothing is deleted while writes are off.
        return 0;
    }
    FBActsPrepare();
    FB::CSmartPtr<FB::IFileBackupEngine> engine;
    if (uint32_t r = FB::GetEngineInstance(&engine); r != 0) {
        return r;
    }
    FB::CSmartPtr<FB::IPropertyBag> settings;
    if (uint32_t r = engine->GetSettings(&settings); r != 0) {
        return r;
    }
    if (!settings) {
        return api::kFbUnexpected;
    }
    settings->Write(FB::FB_PROPERTY_PARENT_ARCHIVE_TYPE, FB::Variant(info->parentArchiveType));
    settings->Write(FB::FB_PROPERTY_PARENT_ARCHIVE_PATH, FB::Variant(info->parentArchivePath));
    const uint32_t r = engine->Delete(info->hostPart + info->location);
    if (r == 0 && info->archiveId != 0) {
        UnregisterFBArchive(*info);
    }
    return r;
}
