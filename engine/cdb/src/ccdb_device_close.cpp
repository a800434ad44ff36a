// Closing sessions, formatting, blanking, cache flushing and the tray.
// A closing sequence goes on after a failed step (the medium is better
// closed as far as it goes) but reports the first failure it met.
#include <cstring>

#include "cdb/src/ccdb_device.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr const char* kSource = "cdb/src/Ccdb_Device";

constexpr unsigned int kFlagSao = 0x01;
constexpr unsigned int kFlagMulti = 0x04;

// 16 blocks of zeros, written over the start of a DVD+RW to erase it.
const unsigned char g__UCHAR__ZeroPacket[32768] = {};

bool CdMedia(int type) {
    return (type >= CDB_DISC_CDROM && type <= CDB_DISC_CDRW) ||
           (type >= CDB_DISC_DDCDROM && type <= CDB_DISC_DDCDRW);
}

void Keep(int* first, int status) {
    if (*first == 0 && status != 0) {
        *first = status;
    }
}

}  // namespace

int Ccdb_Device::CloseSession() {
    const int type = m_intSessionDiscType;
    const char* message = nullptr;
    int status = 0;
    if (CdMedia(type) && (m_ulongWriteFlags & kFlagSao)) {
        CDB_LOG_AT(kSource, "CloseSession",
                   "EXITing with failure, last write mode is SAO. Not an error!.\n");
        CDB_LOG_AT(kSource, "CloseSession",
                   "No need to close session in SAO mode, breaking execution with failure, error "
                   "code %d(0x%04X).\n",
                   CDB_WRONG_STATE, Hx(CDB_WRONG_STATE));
        status = CDB_WRONG_STATE;
    } else if (type == CDB_DISC_DVDPLUSR || type == CDB_DISC_DVDPLUSR_DL) {
        status = CloseSessionForDVDPLUSROrDVDPLUSRDL(static_cast<_CDB_DISC_TYPE>(type));
        message =
            "DVD+R or DVD+R DL close session failed, breaking execution with failure, error code "
            "%d(0x%04X).\n";
    } else if ((type == CDB_DISC_DVDROM || type == CDB_DISC_DVDR ||
                type == CDB_DISC_DVDRW_RESTRICTED || type == CDB_DISC_DVDRW_SEQUENTIAL) &&
               (m_ulongWriteFlags & kFlagMulti)) {
        if (type == CDB_DISC_DVDROM || type == CDB_DISC_DVDR) {
            status = CloseSessionForMultiSessionDVDR();
            message =
                "DVD-R close session failed, breaking execution with failure, error code "
                "%d(0x%04X).\n";
        } else {
            status = CloseSessionForMultiSessionDVDRW();
            message =
                "DVD-RW close session failed, breaking execution with failure, error code "
                "%d(0x%04X).\n";
        }
    } else if (type >= CDB_DISC_DVDROM && type <= CDB_DISC_DVDRW_SEQUENTIAL) {
        status = CloseSessionForDVD();
        message =
            "DVD close session failed, breaking execution with failure, error code %d(0x%04X).\n";
    } else if (std::strstr(m_charVendorId, "HP") != nullptr &&
               std::strstr(m_charProductId, "9100") != nullptr) {
        // This drive closes only synchronously.
        status = CloseTrackSession(0, 0, 1, 0, 0);
        if (status != 0) {
            message =
                "CloseTrackSession failed, breaking execution with failure, error code "
                "%d(0x%04X).\n";
        } else {
            status = WaitForReady(320, 5000);
            message =
                "WaitForReady finished, breaking execution with failure, error code "
                "%d(0x%04X).\n";
        }
    } else {
        status = CloseTrackSession(1, 0, 1, 0, 0);
        if (status != 0) {
            CDB_LOG_AT(kSource, "CloseSession",
                       "Syncronous close session finished with failure, error code %d(0x%04X).\n",
                       status, Hx(status));
            CDB_LOG_AT(kSource, "CloseSession", "Sync close session.\n");
            // The second try decides: a session closed by neither is a
            // failure, whatever the wait says after it.
            status = CloseTrackSession(0, 0, 1, 0, 0);
            message =
                "CloseTrackSession failed, breaking execution with failure, error code "
                "%d(0x%04X).\n";
        }
        if (status == 0) {
            status = WaitForReady(320, 5000);
            message =
                "WaitForReady finished, breaking execution with failure, error code "
                "%d(0x%04X).\n";
        }
    }
    if (status == CDB_WRONG_STATE) {
        CDB_LOG_AT(kSource, "CloseSession", "Updating error code to no error.\n");
        return 0;
    }
    if (status != 0) {
        if (message) {
            CDB_LOG_AT(kSource, "CloseSession", message, status, Hx(status));
        }
        CDB_LOG_AT(kSource, "CloseSession", "Exiting  with failure, error code %d(0x%04X).\n",
                   status, Hx(status));
    }
    return status;
}

int Ccdb_Device::CloseSessionForDVDPLUSROrDVDPLUSRDL(_CDB_DISC_TYPE type) {
    int first = 0;
    int status = CloseTrackSession(1, 1, 0, 0, m_ucharLastTrackNumber);
    if (status != 0) {
        CDB_LOG_AT(kSource, "CloseSessionForDVDPLUSROrDVDPLUSRDL",
                   "CloseTrackSession async finished with failure, error code %d(0x%04X).\n",
                   status, Hx(status));
        Keep(&first, status);
    }
    Keep(&first, WaitForReady(80, 5000));
    const char* message;
    if (m_ulongWriteFlags & kFlagMulti) {
        // Close the session; the disc stays appendable.
        status = CloseTrackSession(1, 0, 1, 0, 0);
        message =
            "CloseTrackSession async for multisession DVD-DL finished with failure, error code "
            "%d(0x%04X).\n";
    } else if (type == CDB_DISC_DVDPLUSR_DL) {
        status = CloseTrackSession(1, 0, 1, 1, 0);
        message =
            "CloseTrackSession async for DVD-DL finished with failure, error code %d(0x%04X).\n";
    } else {
        status = CloseTrackSession(1, 1, 0, 1, 0);
        message = "CloseTrackSession async finished with failure, error code %d(0x%04X).\n";
    }
    if (status != 0) {
        CDB_LOG_AT(kSource, "CloseSessionForDVDPLUSROrDVDPLUSRDL", message, status, Hx(status));
        Keep(&first, status);
    }
    status = WaitForReady(80, 5000);
    if (status != 0) {
        CDB_LOG_AT(kSource, "CloseSessionForDVDPLUSROrDVDPLUSRDL",
                   "WaitForReady finished with failure, error code %d(0x%04X).\n", status,
                   Hx(status));
        Keep(&first, status);
    }
    if (first != 0) {
        CDB_LOG_AT(kSource, "CloseSessionForDVDPLUSROrDVDPLUSRDL",
                   "Exiting  with failure, error code %d(0x%04X).\n", first, Hx(first));
    }
    return first;
}

int Ccdb_Device::CloseSessionForMultiSessionDVDR() {
    int first = 0;
    const unsigned char track = m_ucharLastTrackNumber;
    Keep(&first, CloseTrackSession(1, 1, 0, 0, track));
    Keep(&first, WaitForReady(80, 5000));
    Keep(&first, CloseTrackSession(1, 1, 0, 0, static_cast<unsigned char>(track + 1)));
    Keep(&first, WaitForReady(80, 5000));
    Keep(&first, CloseTrackSession(1, 0, 1, 0, static_cast<unsigned char>(track + 3)));
    Keep(&first, WaitForReady(80, 5000));
    if (first != 0) {
        CDB_LOG_AT(kSource, "CloseSessionForMultiSessionDVDR",
                   "Exiting  with failure, error code %d(0x%04X).\n", first, Hx(first));
    }
    return first;
}

int Ccdb_Device::CloseSessionForMultiSessionDVDRW() {
    int status = CloseTrackSession(1, 0, 1, 0, 0);
    if (status != 0) {
        CDB_LOG_AT(kSource, "CloseSessionForMultiSessionDVDRW",
                   "CloseTrackSession for multisession DVD-RW, breaking execution with failure, "
                   "error code %d(0x%04X).\n",
                   status, Hx(status));
    } else if ((status = WaitForReady(80, 5000)) != 0) {
        CDB_LOG_AT(kSource, "CloseSessionForMultiSessionDVDRW",
                   "WaitForReady failed, breaking execution with failure, error code "
                   "%d(0x%04X).\n",
                   status, Hx(status));
    }
    if (status != 0) {
        CDB_LOG_AT(kSource, "CloseSessionForMultiSessionDVDRW",
                   "Exiting  with failure, error code %d(0x%04X).\n", status, Hx(status));
    }
    return status;
}

int Ccdb_Device::CloseSessionForDVD() {
    Ccdb_MemoryManager buffer(4096);
    unsigned char* b = buffer.GetPUCHARData();
    int status = b ? ReadDiscInfo(b, 4096) : CDB_NO_MEMORY;
    if (status == 0 && GetBE16(b) + 2u < 3) {
        status = CDB_SHORT_IO;
    }
    if (status != 0) {
        CDB_LOG_AT(kSource, "CloseSessionForDVD",
                   "Error, breaking execution with failure, error code %d(0x%04X).\n", status,
                   Hx(status));
    } else if (((b[2] >> 2) & 0x03) == 0x03) {
        return 0;  // the last session is complete already
    } else if ((status = CloseTrackSession(1, 0, 1, 0, 0)) != 0) {
        CDB_LOG_AT(kSource, "CloseSessionForDVD",
                   "CloseTrackSession for DVD, breaking execution with failure, error code "
                   "%d(0x%04X).\n",
                   status, Hx(status));
    } else if ((status = WaitForReady(80, 5000)) != 0) {
        CDB_LOG_AT(kSource, "CloseSessionForDVD",
                   "WaitForReady failed, breaking execution with failure, error code "
                   "%d(0x%04X).\n",
                   status, Hx(status));
    }
    if (status != 0) {
        CDB_LOG_AT(kSource, "CloseSessionForDVD", "Exiting  with failure, error code %d(0x%04X).\n",
                   status, Hx(status));
    }
    return status;
}

int Ccdb_Device::FlushCache() {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_Device::FlushCache(): EXITing with failure, was not initialized properly, "
            "status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    // The last staged blocks: their failure is the flush's result, since
    // the disc then lacks them.
    int first = 0;
    if (m_pucharStagingBuffer != nullptr && m_ulongStagedBlocks != 0) {
        const unsigned int staged = m_ulongStagedBlocks;
        const int status =
            Write10(m_pucharStagingBuffer, staged * 2048, m_intStagingAddress, staged);
        m_ulongStagedBlocks = 0;
        if (status != 0) {
            CDB_LOG_AT(kSource, "FlushCache", "Failed to write last buffer, LBA %d, length %d.\n",
                       m_intStagingAddress, static_cast<int>(staged));
            first = status;
        }
    }
    auto has = [](const char* text, const char* part) {
        return std::strstr(text, part) != nullptr;
    };
    const char* vendor = m_charVendorId;
    const char* product = m_charProductId;
    const bool synchronous = (has(vendor, "TEAC") && has(product, "56S")) ||
                             (has(vendor, "MITSUMI") && has(product, "4802")) ||
                             (has(vendor, "Memorex") && has(product, "Twelve MAXX"));
    int status;
    if (synchronous) {
        CDB_LOG("Ccdb_Device::FlushCache(): Synchronous cache synchronization\n");
        status = SynchronizeCache(0, 0, 0);
    } else {
        CDB_LOG("Ccdb_Device::FlushCache(): Asynchronous cache synchronization\n");
        status = 1;
        if (m_intSessionDiscType == CDB_DISC_DVDR) {
            CDB_LOG("Ccdb_Device::FlushCache(): DVD-R cache synchronization\n");
            status = SynchronizeCache(1, 0, 0);
            if (status != 0) {
                CDB_LOG("Ccdb_Device::FlushCache(): DVD-R cache synchronization, second try\n");
            }
        }
        if (status != 0) {
            status = SynchronizeCache(1, 0, 0);
        }
    }
    if (status == 0) {
        status = WaitForReady(400, 5000);
    } else {
        CDB_LOG(
            "Ccdb_Device::FlushCache(): EXITing with failure, SynchronizeCache( ???, %ld, %ld ) "
            "failed, status %ld ( 0x%X )\n",
            Ld(0), Ld(0), Ld(status), Hx(status));
    }
    return first != 0 ? first : status;
}

int Ccdb_Device::FormatUnitForDVDPLUSRW() {
    // Format list header (FOV, Immed), one descriptor: all blocks, DVD+RW
    // basic format.
    unsigned char list[12] = {0x00, 0x82, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x26 << 2};
    const int status = FormatUnit(list, sizeof list, 1, 0, 1, 0);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::FormatUnitForDVDPLUSRW(): EXITing with failure, FormatUnit( %ld, %ld, "
            "%ld, %ld, %p, %ld ) failed, status %ld ( 0x%X )\n",
            Ld(1), Ld(0), Ld(1), Ld(0), static_cast<void*>(list), Ld(sizeof list), Ld(status),
            Hx(status));
        return status;
    }
    return WaitForReady(800, 5000);
}

int Ccdb_Device::FormatUnitForDVDRAM() {
    CDB_LOG("Ccdb_Device::FormatUnitForDVDRAM(): ENTERed\n");
    Ccdb_MemoryManager buffer(1024);
    unsigned char* b = buffer.GetPUCHARData();
    int status = b ? ReadFormatCapacity(b, 1024) : CDB_NO_MEMORY;
    // The current/maximum capacity descriptor follows the 4-byte header.
    if (status == 0 && b[3] < 8) {
        status = CDB_SHORT_IO;
    }
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::FormatUnitForDVDRAM(): EXITing with failure, ReadFormatCapacity( %p, "
            "%ld ) failed, status %ld ( 0x%X )\n",
            static_cast<void*>(b), Ld(1024), Ld(status), Hx(status));
        return status;
    }
    unsigned char list[12] = {0x00, 0x82, 0x00, 0x08};
    std::memcpy(list + 4, b + 4, 4);
    list[8] = 0x00;  // full format
    PutBE24(list + 9, 2048);
    status = FormatUnit(list, sizeof list, 1, 0, 1, 0);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::FormatUnitForDVDRAM(): EXITing with failure, FormatUnit( %p, %ld, %ld, "
            "%ld, %ld, 0x%04X ) failed, status %ld ( 0x%X )\n",
            static_cast<void*>(list), Ld(sizeof list), Ld(1), Ld(0), Ld(1), 0, Ld(status),
            Hx(status));
        return status;
    }
    return WaitForReady(800, 5000);
}

int Ccdb_Device::BlankForCDRW(int minimal, int startAddress) {
    CDB_LOG("Ccdb_Device::BlankForCDRW(): ENTERed for %ld, %ld\n", Ld(minimal), Ld(startAddress));
    const int status = Blank(minimal ? 1 : 0, startAddress, 1);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::BlankForCDRW(): EXITing with failure, Blank( %ld, %ld, %ld ) failed, "
            "status %ld ( 0x%X )\n",
            Ld(minimal), Ld(startAddress), Ld(1), Ld(status), Hx(status));
        return status;
    }
    return WaitForReady(1800, 2000);
}

int Ccdb_Device::BlankForDVDPLUSRW() {
    int status = FormatUnitForDVDPLUSRW();
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::BlankForDVDPLUSRW(): EXITing with failure, FormatUnitForDVDPLUSRW() "
            "failed, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }
    status = Write10(g__UCHAR__ZeroPacket, sizeof g__UCHAR__ZeroPacket, 0, 16);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::BlankForDVDPLUSRW(): EXITing with failure, Write10() failed, status "
            "%ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }
    FlushCache();
    m_ulongWriteFlags = 0;
    status = CloseSession();
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::BlankForDVDPLUSRW(): EXITing with failure, CloseSession() failed, "
            "status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
    }
    return status;
}

int Ccdb_Device::Erase(int minimal) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_Device::Erase(): EXITing with failure, was not initialized properly, status "
            "%ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    const int type = GetInsertedDiscType();
    m_intSessionDiscType = type == CDB_DISC_UNKNOWN ? CDB_DISC_CDR : type;
    int status;
    if (m_intSessionDiscType == CDB_DISC_DVDRAM || m_intSessionDiscType == CDB_DISC_BDRE) {
        CDB_LOG("Ccdb_Device::Erase(): Erasing as DVD-RAM\n");
        status = FormatUnitForDVDRAM();
    } else if (m_intSessionDiscType == CDB_DISC_DVDPLUSRW) {
        CDB_LOG("Ccdb_Device::Erase(): Erasing as DVD+RW\n");
        status = BlankForDVDPLUSRW();
    } else {
        CDB_LOG("Ccdb_Device::Erase(): Erasing as CD-RW or DVD-RW\n");
        status = BlankForCDRW(minimal, 0);
    }
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::Erase(): EXITing with failure, BlankForDVDPLUSRW() or "
            "FormatUnitForDVDRAM() or BlankForCDRW() failed, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
    }
    return status;
}

int Ccdb_Device::Eject() {
    const int status = PreventAllowMediumRemoval(0);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::Eject(): WARNING! PreventAllowMediumRemoval( CDB_NO ) failed, status "
            "%ld ( 0x%X )\n",
            Ld(status), Hx(status));
    }
    StartStopUnit(0, 0, 1);
    return StartStopUnit(0, 1, 0);
}

int Ccdb_Device::Load() {
    const int status = StartStopUnit(1, 1, 1);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::Load(): EXITing with failure, StartStopUnit( %ld, %ld, %ld ) failed, "
            "status %ld ( 0x%X )\n",
            Ld(1), Ld(1), Ld(1), Ld(status), Hx(status));
        return status;
    }
    return WaitForReady(20, 1000);
}

int Ccdb_Device::EnableErrorRecovery(int enable) {
    Ccdb_MemoryManager buffer(1024);
    unsigned char* b = buffer.GetPUCHARData();
    if (b == nullptr) {
        return CDB_NO_MEMORY;
    }
    const int sensed = ModeSense10(b, 1024, 0x01, 2);
    m_ulongInitStatus = static_cast<unsigned int>(sensed);
    unsigned char* page = b + 8;
    // The two fields changed, and the page sent back, must be part of what
    // the drive sent.
    if (sensed == 0 && (GetBE16(b) + 2u < 8 + 4 || GetBE16(b) + 2u < page[1] + 10u)) {
        return CDB_SHORT_IO;
    }
    std::memset(b, 0, 8);
    if (!enable) {
        page[2] = 0x01;
        page[3] = 0;
    } else if (page[2] == 0x01 && page[3] == 0) {
        CDB_LOG(
            "Ccdb_Device::EnableErrorRecovery(): EXITing with failure, Retries = 0 and "
            "ErrorRecoveryParameter = 0x01 in default parameters\n");
        return CDB_NO_CHANGE;
    }
    const unsigned int length = page[1] + 10u;
    const int status = ModeSelect10(b, length);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::EnableErrorRecovery(): EXITing with failure, ModeSelect10( %p, %ld ) "
            "failed, status %ld ( 0x%X )\n",
            static_cast<void*>(b), Ld(static_cast<int>(length)), Ld(status), Hx(status));
    }
    return status;
}
