#include "stub_entry.h"

#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "arcdir/arcdir_table.h"
#include "archive/na_lib.h"
#include "archive/rwbuf.h"
#include "core/api/result_codes.h"
#include "enginedev/cached_rwblock.h"
#include "enginedev/orvrwblk.h"
#include "entry/vdarc/vdarc_directory.h"
#include "fsfile/vozd_fileio.h"
#include "fsprogress/progress_bridge.h"
#include "job/job_supp_jdb.h"
#include "macxio/bio.h"
#include "macxio/bio_init.h"
#include "macxio/bio_lock.h"
#include "macxio/bio_sysinfo.h"
#include "mail_logger.h"
#include "restart/restart_saver.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/arc_list.h"
#include "stub1/cdb_burn.h"
#include "stub1/comp.h"
#include "stub1/dedup/dedup_service.h"
#include "stub1/engine_services.h"
#include "stub1/extended.h"
#include "stub1/log_file.h"
#include "stub1/oper_statistic.h"
#include "stub1/p2v/p2v_db.h"
#include "stub1/stub_file_info.h"
#include "stub1/vd_arc.h"
#include "stub1man.h"
#include "stub_break.h"
#include "support_services.h"
#include "vdarc/vdarc_services.h"
#include "vozd/src/manager/vozd_api.h"
#include "winfix/vsr_files.h"
#include "zodure/layout_ini.h"
#include "zodure/zodure.h"

int32_t g_vozdInited = 0;
int32_t g_cdbInited = 0;
// The disk layer, started by the first start and kept across a failed one:
// a later start reuses it, stubDone closes it.
int32_t g_i86Inited = 0;

namespace {

bool gs_bFirstCall = false;
uint32_t gs_errFirstCall = 0;

constexpr const char* kModule = "orvsdk/src/stub1/stub1man";
constexpr size_t kLayoutSize = sizeof(t_Layout__);

// Settings the start applies to other layers.
constexpr uint64_t kBitDisableFDiskLog = uint64_t{1} << 38;
constexpr uint64_t kBitNoBuffering = uint64_t{1} << 29;
constexpr size_t kOffWriteCacheSize = 13528;
constexpr size_t kOffP2VDatabasePath = 11399;
constexpr size_t kDriveLetters = 26;  // act 520: one byte per letter A to Z

uint64_t Options() {
    return CStubMan::m_Layout.u64(layout::kOffOptions64);
}

// "restart.log" in the working directory of the first start.
bool RestartLogExists() {
    auto file = std::make_unique<_STUB_FILE_INFO>();
    std::memset(file.get(), 0, sizeof *file);
    std::snprintf(file->path, sizeof file->path, "%s%s",
                  g_currentDirectory ? g_currentDirectory : "", g_RestartLogName);
    return VSR_IsFileExists(nullptr, file.get(), false);
}

void DestroyLog(CLogFile*& log) {
    CLogFile* l = log;
    log = nullptr;
    delete l;
}

// Act 325: the logs folder, always terminated inside the record.
uint32_t GetLogsFolder(void* record, uint64_t length) {
    if (record == nullptr || length < 256) {
        return 0x1101A;
    }
    char folder[kLogPathSize] = {};
    ObjID_tag id{};
    if (CLogFileBasic::GetLogsLocation(nullptr, &id, folder) != 0) {
        std::strncpy(folder, CStubMan::GetLayoutLogsDir(), sizeof folder - 1);
    }
    size_t n = std::min<size_t>(std::strlen(folder), size_t(length) - 1);
    auto* out = static_cast<char*>(record);
    std::memcpy(out, folder, n);
    std::memset(out + n, 0, size_t(length) - n);
    return 0;
}

CStubMan* ResolveMan(uint64_t handle, uint32_t* error) {
    CStubMan* man = stubGetMan(handle);
    if (man == nullptr) {
        *error = handle != 0 ? api::kEngNoStubManager : api::kEngNotInitialised;
    }
    return man;
}

// The layers the engine builds its disk model on.
IModelLayers& EngineModelLayers() {
    static ModelLayerSet layers = [] {
        ModelLayerSet set;
        BIO_ModelLayer& platform = BIO_ModelLayer::Get();
        set.disks = &platform;
        set.volumes = &platform;
        set.systemVolumes = &platform;
        set.coreStorage = &platform;
        set.devices = &EngineModelDevices::Get();
        set.sinks = &EngineProgressSinks::Get();
        set.breaks = &EngineBreakPoll();
        set.restartSavers = &OrvRestartSavers();
        return set;
    }();
    return layers;
}

}  // namespace

void CStubMan::InitArchiveDirectory(bool reload) {
    ArchiveDirectory::IArchiveTable* table = ArchiveDirectory::getArchiveTable();
    if (table == nullptr) {
        return;
    }
    if (reload) {
        table->flush();
    } else {
        table->setLocation(m_Layout.text(kOffLayoutArcDirLocation));
        table->setName(m_Layout.text(kOffLayoutArcDirName));
    }
    table->load();
    // The virtual-drive archives register their rows through it.
    VDArcDirectory_Set(table);
}

void CStubMan::FreeArchiveDirectory() {
    VDArcDirectory_Set(nullptr);
    if (ArchiveDirectory::IArchiveTable* table = ArchiveDirectory::getArchiveTable()) {
        table->save();
    }
    ArchiveDirectory::doneArchiveTable();
}

uint32_t stubFirstCall() {
    if (gs_bFirstCall) {
        return gs_errFirstCall;
    }
    gs_bFirstCall = true;
    std::setlocale(LC_ALL, "");
    // Numbers are always written with a decimal point, whatever locale
    // the caller runs in.
    if (std::setlocale(LC_NUMERIC, "en_US.utf-8") == nullptr) {
        std::setlocale(LC_NUMERIC, "C");
    }
    CStubMan::SetFirstMan(nullptr);
    CStubMan::m_bBreakEnable = 1;
    CStubMan::m_DoActionLog = 1;
    CStubMan::m_reinitStub = 0;
    CStubMan::m_DoRestartLog = 0;
    CStubMan::m_NoRestartWork = 0;
    CStubMan::m_NoCHS = 0;
    CStubMan::m_ReadOnlyWork = 0;
    CStubMan::ZUV_ClearNotification();
    CStubMan::ZUV_ClearReporting();
    CStubMan::FreeMailLogger();
    std::memset(CStubMan::m_Layout.raw, 0, kLayoutSize);
    // Made before the settings load, which applies its overrides.
    CStubMan::InitActsFeatures();
    CStubMan::GetLayout();
    LoadChainSettings();
    if (Options() & kBitNoBuffering) {
        naSetNoBufferingMode(1);
    }
    SetFileWriteCacheSize(CStubMan::m_Layout.u8(kOffWriteCacheSize));
    if (g_P2VDB == nullptr) {
        g_P2VDB = CreateP2vDbOverXml(CStubMan::m_Layout.text(kOffP2VDatabasePath), nullptr);
    }
    if (g_VDList == nullptr) {
        g_VDList = CreateExtDriveList();
    }
    VDArcServices_Register();
    gs_errFirstCall = 0;
    return 0;
}

uint32_t stubInit(uint32_t flags, const void* params) {
    PutStat = &EmptyPutStat;
    ResetPutStat();
    CritAns = &EmptyCritAns;
    // The dedup service's file-selection question hands the caller this.
    dedup::SetQuestionAllocator(&stub1MemAllocate);
    g_RestartLogName = "restart.log";
    CStubMan::KeepStubInitParams(static_cast<const _STUB_INIT_PARAMS*>(params));
    // The archives reach the job databases through these from now on.
    Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InstallArchiveCalls();
    if (g_globalLog == nullptr) {
        g_globalLog = new (std::nothrow) CLogFile("pwlog.txt", 0, 0, 0);
        PrintLogHead();
    }
    if (g_mwLog == nullptr) {
        CStubMan::GetLayout();
        if (!(Options() & kBitDisableFDiskLog)) {
            g_mwLog = new (std::nothrow) CLogFile("fdisk.txt", 0, 0, 0);
            // The start's own line: the log exists from the start on, not
            // only from the library's first trace.
            PrintLogHead(g_mwLog);
        }
    }
    if (g_bioLog == nullptr) {
        g_bioLog = new (std::nothrow) CLogFile("bioosx.txt", 1, 0, 0);
    }
    uint32_t r = stubFirstCall();
    if (r != 0) {
        return r;
    }
    CStubMan::StoreCurrentDirectory();
    // The XML action log, "maillog.xml" in the logs folder; stubDone
    // saves it.
    if (CStubMan::m_pMailLog == nullptr) {
        CStubMan::m_pMailLog = Logger::CreateMailLogger();
    }
    if ((flags & kStubInitRestartLog) && !RestartLogExists()) {
        return 0x12001;
    }
    Stub_DisableFlushLogs();
    if (!(flags & kStubInitReinit) && CStubMan::m_pMan != nullptr) {
        // A second start leaves the running engine as it is: its disk layer
        // is not started a second time under it.
        r = 0x11000;
    } else if (flags & kStubInitReinit) {
        if (CStubMan::m_pMan == nullptr) {
            r = 0x11001;
        } else {
            CStubMan* last = CStubMan::m_pMan->GetLastMan();
            while (last != nullptr && last != CStubMan::m_pMan) {
                CStubMan* prev = last->GetPrevMan();
                delete last;
                last = prev;
            }
            delete CStubMan::m_pMan;
        }
    } else if (!g_i86Inited) {
        g_progressFuncs.SetComment(nullptr, 4, 5, getMessage(760));
        uint32_t e = I86Init(127, 8192);
        if (e != 0) {
            r = 0x10000 + (e & 0xFFFF);
        } else {
            g_i86Inited = 1;
        }
    }
    if (r == 0 && !g_vozdInited) {
        g_progressFuncs.SetComment(nullptr, 4, 1, getMessage(758));
        // Image files of virtual drives are opened through it.
        VOZD_InstallEngineFileIo();
        r = MapVozError(int32_t(VOZDInit(nullptr)));
        if (r == 0) {
            g_vozdInited = 1;
        }
    }
    if (r == 0 && !g_cdbInited) {
        r = CDB_Init(nullptr, nullptr);
        if (r == 0) {
            g_cdbInited = 1;
        }
    }
    if (r == 0) {
        g_progressFuncs.SetComment(nullptr, 4, 3, getMessage(761));
        auto* man = new (std::nothrow) CStubMan(flags, &r, &EngineModelLayers());
        if (man == nullptr) {
            r = 0x1001A;
        } else if (r != 0 && (CStubMan::m_pMan != man || !(flags & kStubInitReinit))) {
            // Also the second manager of a second start: the running one
            // stays as it is.
            delete man;
        }
    }
    if (r == 0) {
        CStubMan::m_pMan->InitBadBlockMaps();
        if (!(flags & kStubInitReinit)) {
            CStubMan::InitArchiveDirectory(false);
            CStubMan::InitActsFeatures();
        }
        if (flags & kStubInitRestartLog) {
            r = CStubMan::m_pMan->DoRestartLog();
        } else if (!(flags & kStubInitReinit)) {
            // A rebuild comes from the restart work itself (or an apply):
            // it does not look again, so a stop that failed to write is
            // not asked about in a loop.
            CStubMan::m_pMan->DoRestartWork(nullptr);
        }
    }
    Stub_EnableFlushLogs();
    CStubMan::FlushLogs();
    return r;
}

uint32_t stubDone(void) {
    CStubMan* m = CStubMan::m_pMan;
    if (m) {
        CStubMan::FreeArchiveDirectory();
    }
    VD_Arc::VD_Arc_VDArcList_Clear(true, nullptr);
    VOZD_FreeDedupService();
    Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_FreeService();
    if (g_VDList != nullptr) {
        // Every step lets go of each connected drive, then the list goes.
        std::vector<api::IDeviceRWBlock*> drives;
        for (uint32_t i = 0; i < g_VDList->GetNumberOfDrives(); ++i) {
            drives.push_back(g_VDList->GetDrive(i));
        }
        for (CStubMan* s = m; s != nullptr && !drives.empty(); s = s->GetNextMan()) {
            if (CComputer::Valid(s->GetComputer())) {
                s->stubDisconnectVHDs(drives.size(), drives.data(), true, s->GetComputer());
            }
        }
        VDArcServices_Unregister();
        ExtDriveList* list = g_VDList;
        g_VDList = nullptr;
        list->Destroy();
    }
    if (g_P2VDB != nullptr) {
        g_P2VDB->Destroy();
        g_P2VDB = nullptr;
    }
    if (m) {
        CStubMan::SaveLayout(nullptr);
        if (CStubMan::m_pArcList) {
            CStubMan::m_pArcList->FreeArcsList();
        }
        VD_Arc::VD_Arc_VDArcList_Clear(false, nullptr);
        VD_ArcSuppSync::VD_ArcSuppSync_Lock_CloseVDArcLocks();
        CStubMan::ClearCustomLists();
        CStubMan::ClearBitlockerExternalKeyPaths();
        CStubMan::ClearBitlockerPassphrases();
        CStubMan::FreeActsFeatures();
        CStubMan::FreeMailLogger();
        m->FreeBadBlockMaps();
        m->UnThrottleDisks();
        CStubMan::ZUV_ClearNotification();
        CStubMan::ZUV_ClearReporting();
    }
    CStubMan::FreeMailLogger();
    CStubMan::FlushLogs();
    DestroyLog(g_globalLog);
    DestroyLog(g_mwLog);
    DestroyLog(g_bioLog);
    uint32_t r = 0x11001;
    if (m) {
        // Steps first, from the one after the first manager forwards.
        while (CStubMan* next = m->GetNextMan()) {
            delete next;
        }
        delete m;
        r = 0;
    }
    if (g_i86Inited) {
        I86Close();
        g_i86Inited = 0;
    }
    Destroy_RwMgm_RWBlockManager();
    Destroy_EsxRwblock_RWBlockManager();
    if (g_cdbInited) {
        CDB_Done();
        g_cdbInited = 0;
    }
    if (g_vozdInited) {
        VOZDDone(true);
        g_vozdInited = 0;
    }
    std::free(g_currentDirectory);
    g_currentDirectory = nullptr;
    gs_errFirstCall = 0;
    gs_bFirstCall = false;
    CStubMan::FreeStubInitParams();
    return r;
}

uint32_t stubAct(uint64_t handle, uint32_t code, void* record, uint64_t length) {
    uint32_t r = stubFirstCall();
    if (r != 0) {
        return r;
    }
    switch (code) {
        case 7:
            if (record == nullptr || length < kLayoutSize) {
                return OrvError(0x1101A, kModule, __LINE__);
            }
            std::memcpy(record, CStubMan::GetLayout()->raw, kLayoutSize);
            return 0;
        case 8:
            if (record == nullptr || length < kLayoutSize) {
                return OrvError(0x1101A, kModule, __LINE__);
            }
            return CStubMan::SaveLayout(static_cast<const t_Layout__*>(record));
        case 257:
            return CStubMan::SetCritAns(record);
        case 275:
            return CStubMan::SetPutStat(record);
        case 284:
            if (record == nullptr || length < CStubMan::kVersionRecordSize) {
                return OrvError(0x1101A, kModule, __LINE__);
            }
            return CStubMan::GetVersion(record);
        case 286: {
            if (record == nullptr) {
                return 0x10060;
            }
            const char* text = getErrorDescription(int32_t(uint32_t(length)));
            if (text == nullptr) {
                text = "";
            }
            std::memcpy(record, &text, sizeof text);
            return text[0] != '\0' ? 0 : 0x10060;
        }
        case 289: {
            if (record == nullptr || length < sizeof(PROGRESS_FUNCTIONS)) {
                return OrvError(0x1101A, kModule, __LINE__);
            }
            using Entry = void (*)();
            auto* in = static_cast<const Entry*>(record);
            auto* table = reinterpret_cast<Entry*>(&g_progressFuncs);
            constexpr size_t kAskBreak =
                offsetof(PROGRESS_FUNCTIONS, AskBreakConfirmation) / sizeof(Entry);
            for (size_t i = 0; i < sizeof(PROGRESS_FUNCTIONS) / sizeof(Entry); ++i) {
                Entry e;
                std::memcpy(&e, in + i, sizeof e);
                if (e != nullptr) {
                    table[i] = e;
                } else if (i == kAskBreak) {
                    g_progressFuncs.AskBreakConfirmation = &EmptyProgressAskBreakConfirmation;
                }
            }
            return 0;
        }
        case 293: {
            if (record == nullptr || length < 31) {
                return 0x10060;
            }
            auto* out = static_cast<uint8_t*>(record);
            for (uint32_t i = 0; i < 30; ++i) {
                out[i] = (i <= 23 && IsFSMountable(i)) ? 1 : 0;
            }
            return 0;
        }
        case 296: {
            uint32_t first = 0;
            if (record == nullptr || length < 4 ||
                (std::memcpy(&first, record, 4), first != length)) {
                return 0x10060;
            }
            uint32_t e = 0;
            CStubMan* man = ResolveMan(handle, &e);
            if (man == nullptr) {
                return e;
            }
            return man->GenerateScript(record, size_t(length));
        }
        case 301:
            if (record == nullptr || length < sizeof(PROGRESS_FUNCTIONS)) {
                return OrvError(0x1101A, kModule, __LINE__);
            }
            std::memcpy(record, &g_progressFuncs, sizeof(PROGRESS_FUNCTIONS));
            return 0;
        case 310:
            // The slot is 8 bytes: a shorter record would be written past.
            if (record != nullptr && length < sizeof ExternCritAns) {
                return 0x10060;
            }
            if (record != nullptr) {
                std::memcpy(record, &ExternCritAns, sizeof ExternCritAns);
            }
            return 0;
        case 325:
            return GetLogsFolder(record, length);
        case 366:
        case 367:
            if (record == nullptr || length != 4) {
                return 0x10060;
            }
            return CStubMan::SaveLoadPersistentData(code == 366, record);
        case 518:
            return CStubMan::RestoreLayout();
        case 520: {
            // One byte per drive letter: a shorter record would be written
            // past its end.
            if (record == nullptr || length < kDriveLetters) {
                return 0x10060;
            }
            CStubMan* man = stubGetMan(handle);
            if (man == nullptr) {
                return 0x11001;
            }
            CComputer* comp = man->GetComputer();
            if (!CComputer::Valid(comp)) {
                man->SetLastError(0x10022);
                return 0;
            }
            std::memcpy(record, comp->GetMountedLetters(), kDriveLetters);
            return 0;
        }
        case 900:
            return CStubMan::JOB_Job_PrepareRun(record, size_t(length));
        default:
            break;
    }
    uint32_t e = 0;
    CStubMan* man = ResolveMan(handle, &e);
    if (man == nullptr) {
        return e;
    }
    return man->ActCodes(int32_t(code), record, size_t(length));
}
