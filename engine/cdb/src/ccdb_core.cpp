#include "cdb/src/ccdb_core.h"

#include <cstring>

#include "cdb/src/cdb_private.h"

namespace {

constexpr const char* kSource = "cdb/src/Ccdb_Core";
constexpr unsigned int kFileProbeSize = 34816;  // 17 blocks of 2048 bytes

bool IsSync(const unsigned char* p) {
    static const unsigned char kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    return std::memcmp(p, kSync, sizeof kSync) == 0;
}

bool IsRandomWritable(int type) {
    return type == CDB_DISC_DVDRAM || type == CDB_DISC_DVDPLUSRW || type == CDB_DISC_BDRE;
}

}  // namespace

Ccdb_Core::Ccdb_Core(int cacheObjects) : Ccdb_CacheManager(cacheObjects) {
    std::strcpy(m_charFileName, "FILENAME.BIN");
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_Core::Ccdb_Core(): EXITing with failure, parent object (cache manager) was "
            "not initialized properly, status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return;
    }
    int status = OsWrap_CreateEvent(&m_startEvent);
    if (status == 0) {
        status = OsWrap_CreateEvent(&m_doneEvent);
        if (status != 0) {
            OsWrap_DestroyEvent(&m_startEvent);
        }
    }
    if (status != 0) {
        m_ulongInitStatus = static_cast<unsigned int>(status);
        CDB_LOG(
            "Ccdb_Core::Ccdb_Core(): EXITing with failure, OsWrap_CreateEvent( %p ) failed, "
            "status %ld ( 0x%X )\n",
            static_cast<void*>(&m_startEvent), Ld(status), Hx(status));
        return;
    }

    for (int number = 0; number < kMaxDevices; ++number) {
        auto* device = new Ccdb_Device(number);
        if (device == nullptr) {
            CDB_LOG(
                "Ccdb_Core::Ccdb_Core(): WARNING! new Ccdb_Device( %ld ) failed, status %ld ( "
                "0x%X )\n",
                Ld(number), Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
            continue;
        }
        if (device->GetInitStatus() != 0) {
            delete device;
            continue;
        }
        m_pCcdbDeviceDevices[m_intDriveCount++] = device;
    }
    m_intCurrentDrive = 0;
    for (int i = 0; i < m_intDriveCount; ++i) {
        Ccdb_Device* d = m_pCcdbDeviceDevices[i];
        CDB_LOG(
            "Ccdb_Core::Ccdb_Core(): Device %ld from %ld, Vendor Id <%s>, Product Id <%s>, "
            "Burner flags 0x%08X, Internal number %ld\n",
            Ld(i + 1), Ld(m_intDriveCount), d->GetVendorId(), d->GetProductId(),
            d->GetBurnerFlags(), Ld(d->GetDeviceNumber()));
    }
    OsWrap_CreateCriticalSection(&m_writeLock);
    m_intWriteLockCreated = 1;
    m_ucharDataMode = 1;
}

Ccdb_Core::~Ccdb_Core() {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_Core::~Ccdb_Core(): EXITing with failure, was not initialized properly, "
            "status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return;
    }
    OsWrap_DestroyEvent(&m_startEvent);
    OsWrap_DestroyEvent(&m_doneEvent);
    if (m_queueSemaphore.semaphore) {
        OsWrap_DestroySemaphore(&m_queueSemaphore);
    }
    for (auto& device : m_pCcdbDeviceDevices) {
        delete device;
        device = nullptr;
    }
    OsWrap_FreeMemory(m_pintAudioTracks);
    m_pintAudioTracks = nullptr;
    if (m_intWriteLockCreated) {
        OsWrap_DestroyCriticalSection(&m_writeLock);
    }
}

Ccdb_Device* Ccdb_Core::GetDevice(unsigned char drive) const {
    if (drive == 0 || drive > m_intDriveCount) {
        return nullptr;
    }
    return m_pCcdbDeviceDevices[drive - 1];
}

int Ccdb_Core::Check(const char* operation, unsigned char drive, bool busyCheck) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_Core::%s(): EXITing with failure, was not initialized properly, status %ld ( "
            "0x%X )\n",
            operation, Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    if (busyCheck && m_intBusy) {
        CDB_LOG(
            "Ccdb_Core::%s(): EXITing with failure, session is opened already, status %ld ( "
            "0x%X )\n",
            operation, Ld(CDB_WRONG_STATE), Hx(CDB_WRONG_STATE));
        return CDB_WRONG_STATE;
    }
    if (GetDevice(drive) == nullptr) {
        CDB_LOG(
            "Ccdb_Core::%s(): EXITing with failure, drive %ld is out of range %ld, status %ld "
            "( 0x%X )\n",
            operation, Ld(drive), Ld(m_intDriveCount), Ld(CDB_BAD_DRIVE), Hx(CDB_BAD_DRIVE));
        return CDB_BAD_DRIVE;
    }
    return 0;
}

int Ccdb_Core::GetBurnerInfo(unsigned char drive, _CDB_BURNER_INFO* info) {
    int status = Check("GetBurnerInfo", drive, false);
    if (status != 0) {
        return status;
    }
    if (info == nullptr) {
        return CDB_INVALID;
    }
    Ccdb_Device* device = GetDevice(drive);
    std::memset(info, 0, sizeof *info);
    info->burnerFlags = device->GetBurnerFlags();
    std::strncpy(info->vendor, device->GetVendorId(), sizeof info->vendor - 1);
    std::strncpy(info->product, device->GetProductId(), sizeof info->product - 1);
    return 0;
}

int Ccdb_Core::GetSpeeds(unsigned char drive, unsigned short* currentRead,
                         unsigned short* maximumRead, unsigned short* currentWrite,
                         unsigned short* maximumWrite) {
    int status = Check("GetSpeeds", drive, true);
    if (status != 0) {
        return status;
    }
    unsigned short values[4] = {};
    m_intBusy = 1;
    status = GetDevice(drive)->GetSpeeds(&values[0], &values[1], &values[2], &values[3]);
    m_intBusy = 0;
    unsigned short* outs[4] = {currentRead, maximumRead, currentWrite, maximumWrite};
    for (int i = 0; i < 4; ++i) {
        if (outs[i]) {
            *outs[i] = values[i];
        }
    }
    return status;
}

int Ccdb_Core::SetSpeeds(unsigned char drive, unsigned short readSpeed, unsigned short writeSpeed) {
    int status = Check("SetSpeeds", drive, true);
    if (status != 0) {
        return status;
    }
    m_intBusy = 1;
    status = GetDevice(drive)->SetSpeeds(readSpeed, writeSpeed);
    m_intBusy = 0;
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Core::SetSpeeds(): WARNING! SetSpeeds( %ld, %ld ) failed, status %ld ( 0x%X "
            ")\n",
            Ld(readSpeed), Ld(writeSpeed), Ld(status), Hx(status));
    }
    return status;
}

int Ccdb_Core::GetMediaInfo(unsigned char drive, _CDB_MEDIA_INFO* info) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG_AT(kSource, "GetMediaInfo",
                   "EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
                   Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    if (m_intBusy) {
        CDB_LOG_AT(kSource, "GetMediaInfo",
                   "EXITing with failure, session is opened already, status %ld ( 0x%X )\n",
                   Ld(CDB_WRONG_STATE), Hx(CDB_WRONG_STATE));
        return CDB_WRONG_STATE;
    }
    Ccdb_Device* device = GetDevice(drive);
    if (device == nullptr) {
        CDB_LOG_AT(kSource, "GetMediaInfo",
                   "EXITing with failure, drive %ld is out of range %ld, status %ld ( 0x%X )\n",
                   Ld(drive), Ld(m_intDriveCount), Ld(CDB_BAD_DRIVE), Hx(CDB_BAD_DRIVE));
        return CDB_BAD_DRIVE;
    }
    if (info == nullptr) {
        return CDB_INVALID;
    }
    m_intBusy = 1;
    int status = device->TestUnitReady();
    if (status != 0) {
        CDB_LOG_AT(kSource, "GetMediaInfo",
                   "EXITing with failure, TestUnitReady() failed, status %ld ( 0x%X )\n",
                   Ld(status), Hx(status));
        m_intBusy = 0;
        return status;
    }
    std::memset(info, 0, sizeof *info);
    const int type = device->GetInsertedDiscType();
    info->discType = static_cast<uint32_t>(type);
    unsigned char protection = 0;
    status = device->GetProtectionSystemType(&protection);
    if (status == 0) {
        info->dvdStructure = protection;
    } else {
        CDB_LOG_AT(kSource, "GetMediaInfo",
                   "WARNING! GetProtectionSystemType( %p ) failed, status %ld ( 0x%X )\n",
                   static_cast<void*>(&protection), Ld(status), Hx(status));
    }

    Ccdb_MemoryManager buffer(1024);
    unsigned char* b = buffer.GetPUCHARData();
    if (b == nullptr) {
        m_intBusy = 0;
        return CDB_NO_MEMORY;
    }
    if (device->ReadCapacity(b, 128) == 0) {
        const uint32_t last = GetBE32(b);
        info->usedBlocks = last == 0 ? 0 : last + 1;
        info->blockLength = GetBE32(b + 4);
    }
    std::memset(b, 0, 1024);
    if (device->ReadFormatCapacity(b, 1024) == 0 && (b[8] & 0x03) == 1) {
        info->formattableBlocks = GetBE32(b + 4);
    }
    info->appendable = 0;
    info->blank = 0;
    info->lastPossibleLeadOut = -1;
    std::memset(b, 0, 1024);
    status = device->ReadDiscInfo(b, 1024);
    if (status == 0) {
        const unsigned char discStatus = b[2] & 0x03;
        info->blank = discStatus == 0 ? 1 : 0;
        info->appendable = discStatus <= 1 ? 1 : 0;
        switch (type) {
            case CDB_DISC_DVDR:
            case CDB_DISC_DVDRAM:
            case CDB_DISC_DVDRW_RESTRICTED:
            case CDB_DISC_DVDRW_SEQUENTIAL:
            case CDB_DISC_DVDPLUSRW:
            case CDB_DISC_DVDPLUSR:
            case CDB_DISC_BDR:
            case CDB_DISC_BDRE:
                info->lastPossibleLeadOut = static_cast<int32_t>(GetBE32(b + 20));
                break;
            case CDB_DISC_CDR:
            case CDB_DISC_CDRW:
            case CDB_DISC_DDCDR:
            case CDB_DISC_DDCDRW: {
                const int64_t value = int64_t{b[20]} * 16200000 + b[21] * 4500 + b[22] * 75 + b[23];
                if (value != 0) {
                    info->lastPossibleLeadOut = static_cast<int32_t>(value);
                }
                break;
            }
            default:
                break;
        }
        info->subtypeUsable = 1;
    } else {
        CDB_LOG_AT(kSource, "GetMediaInfo",
                   "WARNING! ReadDiscInfo failed with failure, error code %d(0x%04X).\n", status,
                   Hx(status));
        info->subtypeUsable = 1;
    }
    if (type == CDB_DISC_CDRW) {
        unsigned char atip[32] = {};
        status = device->ReadTOCForCD(atip, sizeof atip, 1, 4, 0);
        if (status == 0) {
            info->subtypeUsable = device->IsCdrwSubtypeSupported((atip[6] >> 3) & 0x07);
        } else {
            CDB_LOG_AT(kSource, "GetMediaInfo",
                       "WARNING! ReadTOCForCD CDB_TOC_FORMAT_ATIP failed with failure, error code "
                       "%d(0x%04X).\n",
                       status, Hx(status));
        }
    }
    if (!IsRandomWritable(type)) {
        m_intBusy = 0;
        return 0;
    }
    return ProbeUsedSpace(drive, device, info);
}

// DVD-RAM, DVD+RW and BD-RE report their whole capacity: the used space is
// what the file system on them says.
int Ccdb_Core::ProbeUsedSpace(unsigned char drive, Ccdb_Device* device, _CDB_MEDIA_INFO* info) {
    int status = 0;
    {
        Ccdb_MemoryManager block(2048);
        unsigned char* b = block.GetPUCHARData();
        status = b ? device->Read10(b, 2048, 16, 1) : CDB_NO_MEMORY;
        if (status != 0) {
            CDB_LOG_AT(kSource, "GetMediaInfo",
                       "Reading of 1 LBA failed, breaking execution with failure, error code "
                       "%d(0x%04X).\n",
                       status, Hx(status));
        } else if (std::memcmp(b + 1, "CD001", 5) == 0) {
            info->usedBlocks = GetLE32(b + 80);
            m_intBusy = 0;
            return 0;
        }
    }
    if (status == 0) {
        Ccdb_MemoryManager track(4096);
        unsigned char* t = track.GetPUCHARData();
        status = t ? device->ReadTrackInfo(t, 4096, 1, 1) : CDB_NO_MEMORY;
        if (status != 0) {
            CDB_LOG_AT(kSource, "GetMediaInfo",
                       "Reading of PVD failed, breaking execution with failure, error code "
                       "%d(0x%04X).\n",
                       status, Hx(status));
        } else if (GetBE32(t + 24) == 0) {
            info->usedBlocks = 0;
        }
    }
    if (status == 0) {
        m_intBusy = 0;
        int udf = 0;
        status = TrackHoldsUdf(drive, &udf);
        if (status != 0) {
            CDB_LOG_AT(kSource, "GetMediaInfo",
                       "cdbGetTrackInfo failed, breaking execution with failure, error code "
                       "%d(0x%04X).\n",
                       status, Hx(status));
        } else if (!udf) {
            status = CDB_NO_DEVICE;
            CDB_LOG_AT(kSource, "GetMediaInfo",
                       "This is not UDF filesystem, breaking execution with failure, error code "
                       "%d(0x%04X).\n",
                       status, Hx(status));
        }
    }
    if (status == 0) {
        Ccdb_MemoryManager udfArea(32768);
        unsigned char* u = udfArea.GetPUCHARData();
        if (u == nullptr) {
            status = CDB_NO_MEMORY;
            CDB_LOG_AT(kSource, "GetMediaInfo",
                       "Memory allocation failed, breaking execution with failure, error code "
                       "%d(0x%04X).\n",
                       status, Hx(status));
        } else if ((status = device->Read10(u, 32768, 32, 16)) != 0) {
            CDB_LOG_AT(kSource, "GetMediaInfo",
                       "Read10 of UDF structures failed, breaking execution with failure, error "
                       "code %d(0x%04X).\n",
                       status, Hx(status));
        }
        if (status != 0) {
            CDB_LOG_AT(kSource, "GetMediaInfo",
                       "UDF reading failed, breaking execution with failure, error code "
                       "%d(0x%04X).\n",
                       status, Hx(status));
        } else {
            for (int i = 0; i < 16; ++i) {
                const unsigned char* d = u + i * 2048;
                if (d[0] == 5 && d[1] == 0) {
                    info->usedBlocks = GetLE32(d + 192);
                    break;
                }
            }
            m_intBusy = 0;
            return 0;
        }
    }
    CDB_LOG_AT(kSource, "GetMediaInfo", "Failed to find used spac size for +RW or RAM disc.\n");
    m_intBusy = 0;
    CDB_LOG_AT(kSource, "GetMediaInfo", "Exiting  with failure, error code %d(0x%04X).\n", status,
               Hx(status));
    return status;
}

int Ccdb_Core::Erase(unsigned char drive, int flags) {
    int status = Check("Erase", drive, true);
    if (status != 0) {
        return status;
    }
    Ccdb_Device* device = GetDevice(drive);
    m_intCurrentDrive = drive - 1;
    m_intBusy = 1;
    status = device->Erase(flags & 0x01);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Core::Erase(): EXITing with failure, Erase( 0x%08X ) failed, status %ld ( "
            "0x%X )\n",
            Hx(flags), Ld(status), Hx(status));
    } else if (flags & 0x02) {
        CDB_LOG("Ccdb_Core::Erase(): Ejecting the disc...\n");
        status = device->Eject();
        if (status != 0) {
            CDB_LOG(
                "Ccdb_Core::Erase(): EXITing with failure, Eject() failed, status %ld ( 0x%X "
                ")\n",
                Ld(status), Hx(status));
        }
    } else {
        CDB_LOG("Ccdb_Core::Erase(): Eject skipped by user\n");
    }
    m_intBusy = 0;
    return status;
}

int Ccdb_Core::Read(unsigned char drive, void* buffer, int bytes, int block, int blocks) {
    int status = Check("Read", drive, false);
    if (status != 0) {
        return status;
    }
    status = GetDevice(drive)->Read10(buffer, static_cast<unsigned int>(bytes), block,
                                      static_cast<unsigned int>(blocks));
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Core::Read(): EXITing with failure, Read10( %p, %ld, %ld, %ld ) failed, "
            "status %ld ( 0x%X )\n",
            buffer, Ld(bytes), Ld(block), Ld(blocks), Ld(status), Hx(status));
    }
    return status;
}

int Ccdb_Core::EjectDisc(unsigned char drive) {
    int status = Check("EjectDisc", drive, false);
    if (status != 0) {
        return status;
    }
    status = GetDevice(drive)->Eject();
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Core::EjectDisc(): EXITing with failure, l__PCcdb_Device->Eject() failed, "
            "status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
    }
    return status;
}

int Ccdb_Core::LoadDisc(unsigned char drive) {
    int status = Check("LoadDisc", drive, false);
    if (status != 0) {
        return status;
    }
    status = GetDevice(drive)->Load();
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Core::LoadDisc(): EXITing with failure, l__PCcdb_Device->Load() failed, "
            "status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
    }
    return status;
}

int Ccdb_Core::LockDisc(unsigned char drive) {
    int status = Check("LockDisc", drive, false);
    if (status != 0) {
        return status;
    }
    status = GetDevice(drive)->PreventAllowMediumRemoval(1);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Core::LockDisc(): EXITing with failure, "
            "l__PCcdb_Device->PreventAllowMediumRemoval( CDB_YES ) failed, status %ld ( 0x%X "
            ")\n",
            Ld(status), Hx(status));
    }
    return status;
}

int Ccdb_Core::UnLockDisc(unsigned char drive) {
    int status = Check("UnLockDisc", drive, false);
    if (status != 0) {
        return status;
    }
    status = GetDevice(drive)->PreventAllowMediumRemoval(0);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Core::UnLockDisc(): EXITing with failure, "
            "l__PCcdb_Device->PreventAllowMediumRemoval( CDB_NO ) failed, status %ld ( 0x%X "
            ")\n",
            Ld(status), Hx(status));
    }
    return status;
}

int Ccdb_Core::EnableErrorRecovery(unsigned char drive, int enable) {
    int status = Check("EnableErrorRecovery", drive, false);
    if (status != 0) {
        return status;
    }
    status = GetDevice(drive)->EnableErrorRecovery(enable);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Core::EnableErrorRecovery(): EXITing with failure, "
            "l__PCcdb_Device->EnableErrorRecovery( %ld ) failed, status %ld ( 0x%X )\n",
            Ld(enable), Ld(status), Hx(status));
    }
    return status;
}

int Ccdb_Core::IsDvd(unsigned char drive, int* result) {
    int status = Check("IsDvd", drive, false);
    if (status != 0) {
        if (result) {
            *result = 0;
        }
        return status;
    }
    if (result) {
        *result = GetDevice(drive)->IsDvd();
    }
    return 0;
}

void Ccdb_Core::ReleaseDevice(unsigned char drive) {
    if (Ccdb_Device* device = GetDevice(drive)) {
        device->Release();
    }
}

int Ccdb_Core::ReadCDText(unsigned char drive, void*) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG("Bad init status, breaking execution with failure, error code %d(0x%04X).\n",
                static_cast<int>(m_ulongInitStatus), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    Ccdb_Device* device = GetDevice(drive);
    if (device == nullptr) {
        return CDB_BAD_DRIVE;
    }
    Ccdb_MemoryManager buffer(4096);
    if (buffer.GetData() == nullptr) {
        return CDB_NO_MEMORY;
    }
    return device->ReadTOCForCD(buffer.GetData(), 4096, 0, 5, 0);
}

int Ccdb_Core::GetFileInfo(const char* path, _CDB_FILE_INFO* info) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_Core::GetFileInfo(): EXITing with failure, was not initialized properly, "
            "status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    if (path == nullptr || info == nullptr) {
        return CDB_INVALID;
    }
    _CDB_FILE_HANDLE file;
    std::memset(&file, 0, sizeof file);
    int status = OsWrap_CreateFile(&file, path, 1);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Core:GetFileInfo(): EXITing with failure, OsWrap_CreateFile( %p, <%s>, %ld ) "
            "failed, status %ld ( 0x%X )\n",
            static_cast<void*>(&file), path, Ld(1), Ld(status), Hx(status));
        return status;
    }
    auto* b = static_cast<unsigned char*>(OsWrap_AllocateMemory(kFileProbeSize));
    if (b == nullptr) {
        CDB_LOG(
            "Ccdb_Core::GetFileInfo(): EXITing with failure, OsWrap_AllocateMemory( %ld ) "
            "failed, status %ld ( 0x%X )\n",
            Ld(kFileProbeSize), Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
        OsWrap_DestroyFile(&file);
        return CDB_NO_MEMORY;
    }
    OsWrap_ZeroMemory(b, kFileProbeSize);
    status = OsWrap_ReadFile(&file, b, kFileProbeSize);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Core::GetFileInfo(): EXITing with failure, OsWrap_ReadFile( %p, %p, %ld ) "
            "failed, status %ld ( 0x%X )\n",
            static_cast<void*>(&file), static_cast<void*>(b), Ld(kFileProbeSize), Ld(status),
            Hx(status));
    } else {
        info->modeFlags = 0;
        info->blockSize = 2048;
        info->dataMode = 1;
        info->iso9660 = std::memcmp(b + 32769, "CD001", 5) == 0 ? 1 : 0;
        if (!info->iso9660) {
            CDB_LOG(
                "Ccdb_Core::GetFileInfo(): Sequence of 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X is "
                "not recognized as valid ISO9660 one\n",
                b[32769], b[32770], b[32771], b[32772], b[32773]);
        }
        if (IsSync(b)) {
            info->modeFlags = 0x11;
            info->blockSize = 2352;
            info->dataMode = b[15] & 0x03;
            if (IsSync(b + 2448)) {
                info->modeFlags = 0x31;
                info->blockSize = 2448;
            }
        }
    }
    OsWrap_FreeMemory(b);
    OsWrap_DestroyFile(&file);
    return status;
}
