/*
 * Builds SCSI command blocks for an optical drive and runs them one at a time under a lock held by
 * each object. A command method fills a 6-, 10- or 12-byte CDB, with multi-byte fields in
 * big-endian order, and passes it to ExecuteCDB, whose last argument is 1 for data sent to the
 * drive and 0 for data received or no data. The constructor uses these same methods to identify
 * the drive, so the handle and lock must exist before its first command. ExecuteCDB refuses to run
 * once m_ulongInitStatus is nonzero. The sense data of the latest attempt stays in m_senseData,
 * where ReadCapacity looks at it after a failure.
 */
#include "cdb/src/ccdb_device.h"

#include <atomic>
#include <cstring>

#include "cdb/src/cdb_private.h"

namespace {

constexpr const char* kSource = "cdb/src/Ccdb_Device";

// Shared by every device in the process, and atomic so that it can be replaced while another
// thread is waiting inside a command.
std::atomic<Ccdb_Device::SleepFunction> g_sleep{nullptr};

constexpr unsigned char kPeripheralOptical = 0x05;
// These two opcodes have names because ExecuteCDB also compares against them when it sorts out
// failures.
constexpr unsigned char kOpWrite10 = 0x2A;
constexpr unsigned char kOpReserveTrack = 0x53;

const char* YesNo(unsigned int bit) {
    return bit ? "Yes" : "No";
}

}  // namespace

// Minutes from 90 up stand for the negative addresses of the lead-in unless force is 1. For
// example 0:02:00 is 150 frames and gives 0, while 99:59:74 is 449999 frames and gives -151. With
// force 1 the same 99:59:74 gives 449849. The fields are not range checked, so a second of 60 or
// more simply carries into the sum.
int MSFToLBA(unsigned char minute, unsigned char second, unsigned char frame, int force) {
    int value = minute * 4500 + second * 75 + frame;
    if (minute < 90 || force == 1) {
        return value - 150;
    }
    return value - 450150;
}

// Inverse of MSFToLBA without force. Addresses from -150 up are shifted by the pre-gap, and those
// from -45150 to -151 wrap to minutes 90 to 99: -151 becomes 449999 frames, which is 99:59:74. The
// largest accepted value is 450149 frames, minute 100, so each part fits in a byte.
int LBAToMSF(int lba, unsigned char msf[3]) {
    int value;
    if (lba >= -150 && lba <= 449999) {
        value = lba + 150;
    } else if (lba >= -45150 && lba <= -151) {
        value = lba + 450150;
    } else {
        msf[0] = msf[1] = msf[2] = 0xFF;
        CDB_LOG_AT(kSource, "LBAToMSF", "EXITing with failure, convertion is incorrect #1\n");
        return 0;
    }
    msf[0] = static_cast<unsigned char>(value / 4500);
    msf[1] = static_cast<unsigned char>(value % 4500 / 75);
    msf[2] = static_cast<unsigned char>(value % 75);
    // From 404850 on, the minute reaches 90 and collides with the wrapped negative range: both
    // 404850 and -45150 give 90:00:00. The result is therefore reported as a failure, yet msf
    // already holds the computed time and not FF:FF:FF.
    if (lba >= 404850) {
        CDB_LOG_AT(kSource, "LBAToMSF", "EXITing with failure, convertion is incorrect #2\n");
        return 0;
    }
    return 1;
}

void Ccdb_Device::SetSleepFunction(SleepFunction sleep) {
    g_sleep.store(sleep);
}

void Ccdb_Device::Sleep(unsigned int milliseconds) {
    // The pointer is loaded once into a local, so a concurrent SetSleepFunction(nullptr) cannot
    // turn it null between the test and the call.
    if (SleepFunction f = g_sleep.load()) {
        f(milliseconds);
    } else {
        OsWrap_Sleep(milliseconds);
    }
}

// Opens the drive, creates the lock, then checks the device type and collects the recording
// abilities. Nothing is thrown or returned from here: a failure is kept in m_ulongInitStatus, and
// ExecuteCDB hands that status back for any later command.
Ccdb_Device::Ccdb_Device(int number) : m_intDeviceNumber(number) {
    // The state becomes 0 only at the very end, so an early return leaves a nonzero state and the
    // destructor will not touch the device handle.
    m_intDeviceState = CDB_WRONG_STATE;
    int status = OsWrap_CreateDevice(&m_deviceHandle, number);
    if (status != 0) {
        // There is no handle and no lock at this point, so this exit stores the status without the
        // cleanup that the later ones need.
        m_ulongInitStatus = static_cast<unsigned int>(status);
        m_intDeviceState = status;
        return;
    }
    // Must come before the first command, since ExecuteCDB takes this lock.
    OsWrap_CreateCriticalSection(&m_commandLock);
    m_intLockCreated = 1;
    std::memset(&m_senseData, 0, sizeof m_senseData);

    // Common exit for failures after the handle and lock exist. Both are destroyed here, and
    // clearing m_intLockCreated together with setting a nonzero state keeps the destructor from
    // destroying them a second time.
    auto fail = [this](int result) {
        OsWrap_DestroyDevice(&m_deviceHandle);
        OsWrap_DestroyCriticalSection(&m_commandLock);
        m_intLockCreated = 0;
        m_ulongInitStatus = static_cast<unsigned int>(result);
        m_intDeviceState = result;
    };

    unsigned char inquiry[128] = {};
    status = Inquiry(inquiry, sizeof inquiry);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::Ccdb_Device(): EXITing with failure, Inquiry( %p, %ld ) failed, "
            "status %ld ( 0x%X )\n",
            static_cast<void*>(inquiry), Ld(sizeof inquiry), Ld(status), Hx(status));
        fail(status);
        return;
    }
    // The low five bits hold the peripheral device type and the upper three hold something else,
    // so they are masked off before the comparison.
    unsigned char type = inquiry[0] & 0x1F;
    if (type != kPeripheralOptical) {
        CDB_LOG(
            "Ccdb_Device::Ccdb_Device(): EXITing with failure, device type 0x%02X instead of "
            "0x%02X, status %ld ( 0x%X )\n",
            type, kPeripheralOptical, Ld(CDB_BAD_DRIVE), Hx(CDB_BAD_DRIVE));
        fail(CDB_BAD_DRIVE);
        return;
    }
    // The inquiry fields have fixed widths and no terminator. The strings stay terminated because
    // their 1024-byte arrays were zeroed and at most 16 bytes are copied in. Padding spaces sent
    // by the drive are kept.
    std::memcpy(m_charVendorId, inquiry + 8, 8);
    std::memcpy(m_charProductId, inquiry + 16, 16);
    std::memcpy(m_charProductRevision, inquiry + 32, 4);
    CDB_LOG(
        "Ccdb_Device::Ccdb_Device(): Device %ld, VendorId <%s>, ProductId <%s>, "
        "ProductRevisionLevel <%s>\n",
        Ld(number), m_charVendorId, m_charProductId, m_charProductRevision);

    Ccdb_MemoryManager modeSense(1024);
    unsigned char* mode = modeSense.GetPUCHARData();
    if (mode == nullptr) {
        fail(CDB_NO_MEMORY);
        return;
    }
    // Page control 0 asks for the current values of page 0x2A. Unlike the feature probes below, a
    // failure here makes the whole construction fail.
    status = ModeSense10(mode, 1024, 0x2A, 0);
    if (status != 0) {
        fail(status);
        return;
    }
    // The page follows the 8-byte mode parameter header.
    const unsigned char* page = mode + 8;
    DumpCapabilitiesPage(page);
    // Byte 3 of the page holds the write abilities, one bit for each kind of medium. A value of
    // 0x13, for instance, sets the CD-R, CD-RW, DVD-R and DVD-RW flags.
    if (page[3] & 0x01) {
        m_ulongBurnerFlags |= CDB_BURNER_CDR;
    }
    if (page[3] & 0x02) {
        m_ulongBurnerFlags |= CDB_BURNER_CDRW;
    }
    // The page has a single bit for DVD-R writing, and it switches on the DVD-RW flag as well.
    if (page[3] & 0x10) {
        m_ulongBurnerFlags |= CDB_BURNER_DVDR | CDB_BURNER_DVDRW;
    }
    if (page[3] & 0x20) {
        m_ulongBurnerFlags |= CDB_BURNER_DVDRAM;
    }

    // The capabilities page has no bits for these formats, so the drive is asked feature by
    // feature. A failed probe is logged and leaves its flag clear, but the device remains usable.
    ProbeFeature(0x002A, 1024, "DVD+RW", CDB_BURNER_DVDPLUSRW);
    ProbeFeature(0x002B, 1024, "DVD+R", CDB_BURNER_DVDPLUSR);
    ProbeFeature(0x0041, 1024, "BD Write", CDB_BURNER_BDR | CDB_BURNER_BDRE);
    // Passes no flags because the answer for this feature goes into m_ucharCdrwSubtypes instead.
    ProbeFeature(0x0037, 16, "CD-RW Media Write Support", 0);

    m_intUnderrunProtection = (page[4] & 0x80) ? 1 : 0;
    m_ushortCurrentWriteSpeed = 176;
    m_ulongFreeBlocks = 0;
    m_intSessionDiscType = 0;
    m_intLeadInStart = 0;
    m_ucharSessionContent = 1;
    OsWrap_ReleaseDevice(&m_deviceHandle);
    // From here on the destructor treats the handle as open and will send a command through it.
    m_intDeviceState = 0;
}

// Asks for one feature and interprets the reply. The reply is an 8-byte header followed by the
// feature descriptor, whose own first 4 bytes are again a header, so the feature's data begins at
// answer[12]. The length argument is the size of the reply buffer and has to cover the bytes read
// below.
void Ccdb_Device::ProbeFeature(unsigned short feature, unsigned int length, const char* name,
                               unsigned int flags) {
    Ccdb_MemoryManager buffer(static_cast<int>(length));
    unsigned char* answer = buffer.GetPUCHARData();
    if (answer == nullptr || GetConfiguration(answer, length, 2, feature) != 0) {
        CDB_LOG("Ccdb_Device::Ccdb_Device(): WARNING! GetConfiguration( %s ) failed\n", name);
        return;
    }
    // The length field does not count its own 4 bytes. A reply of header alone therefore reads 4,
    // and one with an 8-byte descriptor reads 12, or 16 bytes in total.
    uint32_t size = GetBE32(answer);
    if (feature == 0x0041) {
        // 28 is the remaining 4 bytes of the header plus a 24-byte descriptor. The presence of a
        // descriptor that long is enough here; its contents are not examined.
        if (size >= 28) {
            m_ulongBurnerFlags |= flags;
        }
        return;
    }
    if (feature == 0x0037) {
        // A size of 12 means 16 bytes arrived, so index 13 lies within both the reply and the
        // 16-byte buffer used for this feature. A shorter reply records no subtypes.
        m_ucharCdrwSubtypes = size >= 12 ? answer[13] : 0;
        return;
    }
    // Below 12 the byte at answer[12] may not have been sent. Otherwise its lowest bit tells
    // whether the drive can write the format, as opposed to only reading it.
    if (size < 12) {
        CDB_LOG(
            "Ccdb_Device::Ccdb_Device(): WARNING! %ld UCHARs of %s response is less then "
            "expected %ld UCHARs\n",
            static_cast<long>(size), name, 12L);
    } else if (!(answer[12] & 0x01)) {
        CDB_LOG("Ccdb_Device::Ccdb_Device(): WARNING! %s recording is not supported ( %ld )\n",
                name, static_cast<long>(answer[12] & 0x01));
    } else {
        m_ulongBurnerFlags |= flags;
    }
}

Ccdb_Device::~Ccdb_Device() {
    // Only a fully constructed device still has its handle; the failure paths of the constructor
    // have already dealt with theirs.
    if (m_intDeviceState == 0) {
        // Lets the user open the tray again in case a session locked it. This goes through
        // ExecuteCDB, so it must run before both the handle and the lock are destroyed. A failure
        // is only logged, as a destructor has no caller to tell.
        int status = PreventAllowMediumRemoval(0);
        if (status != 0) {
            CDB_LOG(
                "Ccdb_Device::~Ccdb_Device(): WARNING! PreventAllowMediumRemoval( CDB_NO ) "
                "failed, status %ld ( 0x%X )\n",
                Ld(status), Hx(status));
        }
        OsWrap_DestroyDevice(&m_deviceHandle);
    }
    if (m_intLockCreated) {
        OsWrap_DestroyCriticalSection(&m_commandLock);
    }
    OsWrap_FreeMemory(m_pvoidStagingAllocation);
}

void Ccdb_Device::Release() {
    OsWrap_ReleaseDevice(&m_deviceHandle);
}

// Runs one command and repeats it while the drive reports a temporary condition. Returns 0 on
// success, CDB_NOT_READY when the waiting runs out, CDB_NO_MEDIA for an empty drive,
// CDB_BAD_TRACK_MODE for a write or reservation that does not suit the track, and otherwise the
// status from OsWrap_ExecuteCDB.
int Ccdb_Device::ExecuteCDB(const unsigned char* cdb, unsigned int cdbLength, void* data,
                            unsigned int dataLength, int direction) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_Device::ExecuteCDB(): EXITing with failure, was not initialized properly, "
            "status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    // Taken once for all attempts, including the sleeps between them, so that no other command
    // slips in and m_senseData keeps belonging to this one. Another thread using the same device
    // may have to wait for minutes.
    Ccdb_SpinLock hold(&m_commandLock);
    // 600 waits of 1000 ms come to ten minutes. The limit is tested before sleeping, so attempts 0
    // to 599 each sleep and the next one gives up.
    unsigned int delay = 1000;
    int limit = 600;
    auto* sense = reinterpret_cast<unsigned char*>(&m_senseData);
    for (int attempt = 0;; ++attempt) {
        // Cleared for each attempt, so that codes from an earlier failure are not taken for those
        // of an attempt that returned no sense data.
        std::memset(sense, 0, sizeof m_senseData);
        unsigned char initiator = 0;
        unsigned char target = 0;
        int status = OsWrap_ExecuteCDB(&m_deviceHandle, cdb, cdbLength, sense, sizeof m_senseData,
                                       data, dataLength, &initiator, &target, direction);
        if (status == 0) {
            return 0;
        }
        const unsigned char op = cdb[0];
        const unsigned char key = m_senseData.senseKey & 0x0F;
        const unsigned char asc = m_senseData.asc;
        const unsigned char ascq = m_senseData.ascq;
        // Sense 04/08 means that the drive is still busy with a long write, which is normal when
        // its buffer is full during burning.
        if (op == kOpWrite10 && asc == 0x04 && ascq == 0x08) {
            // A long write in progress: poll faster and longer, quietly.
            delay = 20;
            // 30000 waits of 20 ms are also ten minutes, so only the polling rate changes. The new
            // values hold for the remaining attempts of this call.
            limit = 30000;
        } else if ((op == kOpWrite10 || op == kOpReserveTrack) && asc == 0x64 && ascq == 0x00) {
            // Sense 64/00 reports an illegal mode for this track. The status is replaced here but
            // returned only at the end of the loop body, after the retry tests have declined it.
            status = CDB_BAD_TRACK_MODE;
        } else {
            CDB_LOG("Ccdb_Device::ExecuteCDB(): Command failed\n");
            CDB_LOG(
                "Ccdb_Device::ExecuteCDB(): Status: %ld ( 0x%X ), Initiator Status: 0x%02X, "
                "Target Status: 0x%02X\n",
                Ld(status), Hx(status), initiator, target);
            DumpCDB(cdb, cdbLength);
            DumpScsiSenseData(&m_senseData);
        }
        // Initiator status 0 means that the transport itself worked, and target status 2 is CHECK
        // CONDITION, the case in which the sense codes are meaningful.
        const bool checkCondition = initiator == 0 && target == 2;
        // Worth repeating are key 2, not ready, while the drive seeks, spins up or finishes a
        // write, and key 6, unit attention, for a changed medium or too little time for the
        // operation. Other codes would give the same failure again, so they fall through.
        const bool becomingReady =
            checkCondition &&
            ((key == 2 && (asc == 0x02 || (asc == 0x04 && (ascq == 0x01 || ascq == 0x08)))) ||
             (key == 6 && ((asc == 0x28 && ascq == 0x00) || asc == 0x2E)));
        if (becomingReady) {
            if (attempt >= limit) {
                CDB_LOG(
                    "Ccdb_Device::ExecuteCDB(): EXITing with failure, device not ready too "
                    "long #1, status %ld ( 0x%X )\n",
                    Ld(CDB_NOT_READY), Hx(CDB_NOT_READY));
                return CDB_NOT_READY;
            }
            Sleep(delay);
            continue;
        }
        // Target status 8 is BUSY. It comes without a check condition, so it is recognised by the
        // status alone and shares the attempt counter and limit with the case above.
        if (initiator == 0 && target == 8) {
            if (attempt >= limit) {
                CDB_LOG(
                    "Ccdb_Device::ExecuteCDB(): EXITing with failure, device not ready too "
                    "long #2, status %ld ( 0x%X )\n",
                    Ld(CDB_NOT_READY), Hx(CDB_NOT_READY));
                return CDB_NOT_READY;
            }
            Sleep(delay);
            continue;
        }
        // Tested apart from the not-ready codes above, although the key is also 2: waiting will
        // not bring a disc, so the caller hears of it at once. Qualifiers 0 to 2 cover tray closed
        // and tray open.
        if (checkCondition && key == 2 && asc == 0x3A && ascq <= 2) {
            CDB_LOG(
                "Ccdb_Device::ExecuteCDB(): EXITing with failure, no media in drive, status "
                "%ld ( 0x%X )\n",
                Ld(CDB_NO_MEDIA), Hx(CDB_NO_MEDIA));
            return CDB_NO_MEDIA;
        }
        CDB_LOG(
            "Ccdb_Device::ExecuteCDB(): EXITing with failure, general failure, status %ld ( "
            "0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }
}

// Polls in two phases, first with ReadDiscInfo and then with TestUnitReady, giving each half of
// count. With count 60 and delayMs 1000, each phase has up to 30 rounds and 30 seconds of sleep,
// plus whatever time ExecuteCDB spends on its own retries.
int Ccdb_Device::WaitForReady(int count, int delayMs) {
    const int rounds = count / 2;
    // A negative delay is raised to 0 first, because converting it to unsigned would produce a
    // wait of many days.
    const auto delay = static_cast<unsigned int>(delayMs > 0 ? delayMs : 0);
    // The disc information phase is skipped for DVD-RAM. For other types its failure is logged but
    // does not end the method; only the second phase decides the result.
    if (m_intSessionDiscType != CDB_DISC_DVDRAM) {
        Ccdb_MemoryManager buffer(1024);
        int status = 0;
        int round = 0;
        for (; round < rounds; ++round) {
            status = buffer.GetData() ? ReadDiscInfo(buffer.GetData(), 1024) : CDB_NO_MEMORY;
            if (status == 0) {
                break;
            }
            Sleep(delay);
        }
        if (rounds > 0 && round == rounds) {
            CDB_LOG("Failed to wait(ReadDiscInfo), waited for %d seconds, result is %d.\n", rounds,
                    status);
        }
    }
    int status = 0;
    int round = 0;
    for (; round < rounds; ++round) {
        status = TestUnitReady();
        if (status == 0) {
            return 0;
        }
        Sleep(delay);
    }
    if (rounds > 0 && round == rounds) {
        CDB_LOG("Failed to wait(TestUnitReady), waited for %d seconds, result is %d.\n", rounds,
                status);
    }
    CDB_LOG(
        "Ccdb_Device::WaitForReady(): EXITing with failure, TestUnitReady() failed, status "
        "%ld ( 0x%X )\n",
        Ld(status), Hx(status));
    return status;
}

// Only the three lengths used by the command methods are printed. For any other length no byte of
// the block is read.
void Ccdb_Device::DumpCDB(const unsigned char* c, unsigned int length) {
    switch (length) {
        case 6:
            CDB_LOG("CDB Length: %ld, CDB Dump: 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X\n\n",
                    Ld(6), c[0], c[1], c[2], c[3], c[4], c[5]);
            break;
        case 10:
            CDB_LOG(
                "CDB Length: %ld, CDB Dump: 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X "
                "0x%02X 0x%02X 0x%02X\n\n",
                Ld(10), c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9]);
            break;
        case 12:
            CDB_LOG(
                "CDB Length: %ld, CDB Dump: 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X "
                "0x%02X 0x%02X 0x%02X 0x%02X 0x%02X\n\n",
                Ld(12), c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11]);
            break;
        default:
            CDB_LOG("CDB Length: %ld, CDB Dump is not available\n\n", static_cast<long>(length));
            break;
    }
}

// Splits the packed bytes into their fields: a senseKey byte of 0x25, for example, is logged as
// key 0x05 with the incorrect length bit set.
void Ccdb_Device::DumpScsiSenseData(const _CDB_SCSI_SENSE_DATA* s) {
    CDB_LOG("SCSI Sense Data Dump:\n");
    CDB_LOG("Error Code: 0x%02X, Valid: %ld\n", s->errorCode & 0x7F,
            static_cast<long>(s->errorCode >> 7));
    CDB_LOG("Segment Number: 0x%02X\n", s->segment);
    CDB_LOG("Sense Key: 0x%02X, Incorrect Length: %ld, End Of Media: %ld, File Mark: %ld\n",
            s->senseKey & 0x0F, static_cast<long>(s->senseKey >> 5 & 1),
            static_cast<long>(s->senseKey >> 6 & 1), static_cast<long>(s->senseKey >> 7 & 1));
    CDB_LOG("Information: 0x%02X 0x%02X 0x%02X 0x%02X\n", s->information[0], s->information[1],
            s->information[2], s->information[3]);
    CDB_LOG("Additional Sense Length: 0x%02X\n", s->additionalLength);
    CDB_LOG("Command Specific Information: 0x%02X 0x%02X 0x%02X 0x%02X\n", s->commandSpecific[0],
            s->commandSpecific[1], s->commandSpecific[2], s->commandSpecific[3]);
    CDB_LOG(
        "Additional Sense Code (ASC): 0x%02X, Additional Sense Code Qualifier (ASCQ): "
        "0x%02X\n",
        s->asc, s->ascq);
    CDB_LOG("Field Replaceable Unit Code: 0x%02X\n", s->fruCode);
    CDB_LOG("Sense Key Specific: 0x%02X 0x%02X 0x%02X\n", s->senseKeySpecific[0],
            s->senseKeySpecific[1], s->senseKeySpecific[2]);
}

// Logs the page without changing any state. The highest byte read is p[21], so the caller must
// supply at least 22 readable bytes.
void Ccdb_Device::DumpCapabilitiesPage(const unsigned char* p) {
    const unsigned char code = p[0] & 0x3F;
    if (code != 0x2A) {
        CDB_LOG(
            "Ccdb_Device::DumpCapabiltiesPage(): EXITing with failure, Page Code 0x%02X "
            "instead of 0x%02X\n",
            code, 0x2A);
        return;
    }
    // The length byte leaves out the first two bytes of the page, so 24 stands for a page of 26
    // bytes. A shorter page gets a warning and is still printed.
    if (p[1] < 24) {
        CDB_LOG(
            "Ccdb_Device::DumpCapabilitiesPage(): WARNING! Size is %ld UCHARs and is less "
            "then expected %ld UCHARs\n",
            static_cast<long>(p[1]), 24L);
    }
    CDB_LOG(
        "Capabilities Page Dump:\nPage Code: 0x%02X, Reserved1: 0x%02X, PSBit (Page "
        "Savable): %ld\n",
        code, p[0] >> 6 & 1, static_cast<long>(p[0] >> 7));
    CDB_LOG("Page Length: %ld\n", static_cast<long>(p[1]));
    CDB_LOG(
        "CD-R Read: %s, CD-RW Read: %s, Method 2: %s, DVD-ROM Read: %s, DVD-R Read: %s, "
        "DVD-RAM Read: %s\n",
        YesNo(p[2] & 1), YesNo(p[2] & 2), YesNo(p[2] & 4), YesNo(p[2] & 8), YesNo(p[2] & 16),
        YesNo(p[2] & 32));
    CDB_LOG(
        "CD-R Write: %s, CD-RW Write: %s, Test Write: %s, DVD-R Write: %s, DVD-RAM Write: "
        "%s\n",
        YesNo(p[3] & 1), YesNo(p[3] & 2), YesNo(p[3] & 4), YesNo(p[3] & 16), YesNo(p[3] & 32));
    CDB_LOG(
        "Audio Play: %s, Composite: %s, Digital Port 1: %s, Digital Port 2: %s, Mode 2 Form "
        "1: %s, Mode 2 Form 2: %s, Multi Session: %s, BURN-Proof: %s\n",
        YesNo(p[4] & 1), YesNo(p[4] & 2), YesNo(p[4] & 4), YesNo(p[4] & 8), YesNo(p[4] & 16),
        YesNo(p[4] & 32), YesNo(p[4] & 64), YesNo(p[4] & 128));
    CDB_LOG(
        "CD-DA Commands: %s, CD-DA Accurate: %s, R-W Supported: %s, R-W Deinterleaved: %s, "
        "C2 Pointers: %s, ISRC: %s, UPC: %s, Bar Code: %s\n",
        YesNo(p[5] & 1), YesNo(p[5] & 2), YesNo(p[5] & 4), YesNo(p[5] & 8), YesNo(p[5] & 16),
        YesNo(p[5] & 32), YesNo(p[5] & 64), YesNo(p[5] & 128));
    CDB_LOG(
        "Lock: %s, Lock State: %s, Prevent Jumper: %s, Eject: %s, Loading Mechanism Type: "
        "%ld\n",
        YesNo(p[6] & 1), YesNo(p[6] & 2), YesNo(p[6] & 4), YesNo(p[6] & 8),
        static_cast<long>(p[6] >> 5));
    CDB_LOG(
        "Separate Volume: %s, Separate Channel Mute: %s, Disc Present Reporting: %s, Side "
        "Change: %s\n",
        YesNo(p[7] & 1), YesNo(p[7] & 2), YesNo(p[7] & 4), YesNo(p[7] & 8));
    CDB_LOG(
        "Maximum Read Speed: %ld KBps, Number Of Volume Levels: %ld, Buffer Size: %ld KB, "
        "Current Read Speed: %ld KBps\n",
        static_cast<long>(GetBE16(p + 8)), static_cast<long>(GetBE16(p + 10)),
        static_cast<long>(GetBE16(p + 12)), static_cast<long>(GetBE16(p + 14)));
    CDB_LOG("Maximum Write Speed: %ld KBps, Current Write Speed: %ld KBps\n",
            static_cast<long>(GetBE16(p + 18)), static_cast<long>(GetBE16(p + 20)));
}

// --- Commands ----------------------------------------------------------------

int Ccdb_Device::TestUnitReady() {
    unsigned char cdb[6] = {0x00};
    return ExecuteCDB(cdb, sizeof cdb, nullptr, 0, 0);
}

int Ccdb_Device::Inquiry(void* data, unsigned int length) {
    unsigned char cdb[6] = {0x12};
    // The length has a single byte in this CDB, so larger requests are capped at 255 and not
    // truncated; 256 would otherwise turn into 0. The transfer length given to ExecuteCDB remains
    // the full buffer size.
    cdb[4] = static_cast<unsigned char>(length > 255 ? 255 : length);
    return ExecuteCDB(cdb, sizeof cdb, data, length, 0);
}

// The two flags combine into the action: loadEject with start gives 0x03 and loads the tray,
// loadEject alone gives 0x02 and ejects. With immediate set the drive answers before the movement
// is finished.
int Ccdb_Device::StartStopUnit(int immediate, int loadEject, int start) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_Device::StartStopUnit(): EXITing with failure, was not initialized "
            "properly, status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    unsigned char cdb[6] = {0x1B};
    cdb[1] = immediate ? 0x01 : 0x00;
    cdb[4] = static_cast<unsigned char>((start ? 0x01 : 0) | (loadEject ? 0x02 : 0));
    return ExecuteCDB(cdb, sizeof cdb, nullptr, 0, 0);
}

int Ccdb_Device::PreventAllowMediumRemoval(int prevent) {
    CDB_LOG("Ccdb_Device::PreventAllowMediumRemoval(): ENTERed for %ld\n", Ld(prevent));
    unsigned char cdb[6] = {0x1E};
    cdb[4] = prevent ? 0x01 : 0x00;
    return ExecuteCDB(cdb, sizeof cdb, nullptr, 0, 0);
}

int Ccdb_Device::FormatUnit(void* data, unsigned int length, unsigned char formatCode,
                            int completeList, int formatData, unsigned short interleave) {
    unsigned char cdb[6] = {0x04};
    // The options share one byte with the format code. With formatData set, completeList clear and
    // code 1 the byte is 0x11.
    cdb[1] = static_cast<unsigned char>((formatData ? 0x10 : 0) | (completeList ? 0x08 : 0) |
                                        (formatCode & 0x07));
    PutBE16(cdb + 3, interleave);
    return ExecuteCDB(cdb, sizeof cdb, data, length, 1);
}

int Ccdb_Device::ReadFormatCapacity(void* data, unsigned int length) {
    unsigned char cdb[10] = {0x23};
    PutBE16(cdb + 7, length);
    return ExecuteCDB(cdb, sizeof cdb, data, length, 0);
}

// Replaces one particular failure with a made-up answer, so that callers can treat an unformatted
// rewritable disc like any other. The other failures are returned unchanged.
int Ccdb_Device::ReadCapacity(void* data, unsigned int length) {
    unsigned char cdb[10] = {0x25};
    int status = ExecuteCDB(cdb, sizeof cdb, data, length, 0);
    // The substitute answer takes 8 bytes, so with a smaller or missing buffer the original status
    // is returned.
    if (status == 0 || data == nullptr || length < 8) {
        return status;
    }
    // An unformatted rewritable disc has no capacity yet: it reads as an
    // empty disc of 2048-byte blocks.
    const unsigned char key = m_senseData.senseKey & 0x0F;
    // Evaluated before GetInsertedDiscType is called, because any further command would overwrite
    // m_senseData. Key 3 is a medium error, and both code pairs report a missing or damaged
    // format.
    const bool unformatted = key == 3 && ((m_senseData.asc == 0x31 && m_senseData.ascq == 0x00) ||
                                          (m_senseData.asc == 0x30 && m_senseData.ascq == 0x10));
    if (unformatted) {
        _CDB_DISC_TYPE type = GetInsertedDiscType();
        if (type == CDB_DISC_BDRE || type == CDB_DISC_DVDRAM) {
            auto* p = static_cast<unsigned char*>(data);
            std::memset(p, 0, 8);
            // The last four bytes are the block length in big-endian order: 00 00 08 00 is 2048.
            // The zeros before them are the last block address.
            p[6] = 0x08;
            return 0;
        }
    }
    return status;
}

int Ccdb_Device::Read10(void* data, unsigned int length, int lba, unsigned int blocks) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_Device::Read10(): EXITing with failure, was not initialized properly, "
            "status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    unsigned char cdb[10] = {0x28};
    // Lead-in and pre-gap addresses are negative and travel as two's complement: -150 is sent as
    // FF FF FF 6A.
    PutBE32(cdb + 2, static_cast<uint32_t>(lba));
    PutBE16(cdb + 7, blocks);
    return ExecuteCDB(cdb, sizeof cdb, data, length, 0);
}

int Ccdb_Device::Write10(const void* data, unsigned int length, int lba, unsigned int blocks) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_Device::Write10(): EXITing with failure, was not initialized properly, "
            "status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    unsigned char cdb[10] = {kOpWrite10};
    PutBE32(cdb + 2, static_cast<uint32_t>(lba));
    PutBE16(cdb + 7, blocks);
    // ExecuteCDB has one data pointer for both directions, so the const has to be cast away;
    // direction 1 marks the buffer as a source.
    return ExecuteCDB(cdb, sizeof cdb, const_cast<void*>(data), length, 1);
}

int Ccdb_Device::SynchronizeCache(int immediate, int lba, unsigned int blocks) {
    unsigned char cdb[10] = {0x35};
    // The immediate flag is bit 1 in this command, whereas StartStopUnit, CloseTrackSession and
    // Blank each keep it elsewhere.
    cdb[1] = immediate ? 0x02 : 0x00;
    PutBE32(cdb + 2, static_cast<uint32_t>(lba));
    PutBE16(cdb + 7, blocks);
    return ExecuteCDB(cdb, sizeof cdb, nullptr, 0, 0);
}

int Ccdb_Device::ReadTOCForCD(void* data, unsigned int length, int msf, unsigned char format,
                              unsigned char trackOrSession) {
    unsigned char cdb[10] = {0x43};
    cdb[1] = msf ? 0x02 : 0x00;
    cdb[2] = format & 0x0F;
    cdb[6] = trackOrSession;
    PutBE16(cdb + 7, length);
    return ExecuteCDB(cdb, sizeof cdb, data, length, 0);
}

int Ccdb_Device::GetConfiguration(void* data, unsigned int length, unsigned char requestType,
                                  unsigned short startingFeature) {
    unsigned char cdb[10] = {0x46};
    cdb[1] = requestType & 0x03;
    PutBE16(cdb + 2, startingFeature);
    PutBE16(cdb + 7, length);
    return ExecuteCDB(cdb, sizeof cdb, data, length, 0);
}

int Ccdb_Device::ReadDiscInfo(void* data, unsigned int length) {
    unsigned char cdb[10] = {0x51};
    PutBE16(cdb + 7, length);
    return ExecuteCDB(cdb, sizeof cdb, data, length, 0);
}

int Ccdb_Device::ReserveTrack(unsigned int blocks) {
    unsigned char cdb[10] = {kOpReserveTrack};
    // The block count fills bytes 5 to 8 and leaves the final control byte at zero.
    PutBE32(cdb + 5, blocks);
    return ExecuteCDB(cdb, sizeof cdb, nullptr, 0, 0);
}

int Ccdb_Device::SendOPC(void* data, unsigned int length, int doOpc) {
    unsigned char cdb[10] = {0x54};
    cdb[1] = doOpc ? 0x01 : 0x00;
    PutBE16(cdb + 7, length);
    return ExecuteCDB(cdb, sizeof cdb, data, length, 1);
}

int Ccdb_Device::ModeSelect10(void* data, unsigned int length) {
    // The 0x10 in byte 1 is the page format bit, which says that the parameter data is laid out as
    // mode pages.
    unsigned char cdb[10] = {0x55, 0x10};
    PutBE16(cdb + 7, length);
    return ExecuteCDB(cdb, sizeof cdb, data, length, 1);
}

int Ccdb_Device::ModeSense10(void* data, unsigned int length, unsigned char pageCode,
                             unsigned char pageControl) {
    // The 0x08 in byte 1 tells the drive to leave out block descriptors. The constructor depends
    // on this when it looks for the page directly behind the 8-byte header.
    unsigned char cdb[10] = {0x5A, 0x08};
    // Page control occupies the top two bits: page 0x2A gives 0x2A with control 0 and 0x6A with
    // control 1.
    cdb[2] = static_cast<unsigned char>((pageCode & 0x3F) | (pageControl & 0x03) << 6);
    PutBE16(cdb + 7, length);
    return ExecuteCDB(cdb, sizeof cdb, data, length, 0);
}

int Ccdb_Device::CloseTrackSession(int immediate, int function0, int function1, int function2,
                                   unsigned char track) {
    unsigned char cdb[10] = {0x5B};
    cdb[1] = immediate ? 0x01 : 0x00;
    cdb[2] =
        static_cast<unsigned char>((function0 ? 1 : 0) | (function1 ? 2 : 0) | (function2 ? 4 : 0));
    // Only the low byte of the track number field is filled, as track is a single byte.
    cdb[5] = track;
    return ExecuteCDB(cdb, sizeof cdb, nullptr, 0, 0);
}

int Ccdb_Device::ReadBufferCapacity(void* data, unsigned int length) {
    unsigned char cdb[10] = {0x5C};
    PutBE16(cdb + 7, length);
    return ExecuteCDB(cdb, sizeof cdb, data, length, 0);
}

int Ccdb_Device::SendCueSheet(void* data, unsigned int length) {
    unsigned char cdb[10] = {0x5D};
    // This command has a three-byte length in bytes 6 to 8, where most of the 10-byte commands
    // here have two bytes at 7.
    PutBE24(cdb + 6, length);
    return ExecuteCDB(cdb, sizeof cdb, data, length, 1);
}

int Ccdb_Device::Blank(unsigned char blankingType, int startAddress, int immediate) {
    unsigned char cdb[12] = {0xA1};
    // Only the lowest bit of blankingType is sent, so the types that can be requested are 0 and 1.
    cdb[1] = static_cast<unsigned char>((immediate ? 0x10 : 0) | (blankingType & 0x01));
    PutBE32(cdb + 2, static_cast<uint32_t>(startAddress));
    return ExecuteCDB(cdb, sizeof cdb, nullptr, 0, 0);
}

int Ccdb_Device::GetPerformance(unsigned char dataType, unsigned char type, int startLba,
                                unsigned short maximumDescriptors, void* data,
                                unsigned int length) {
    unsigned char cdb[12] = {0xAC};
    cdb[1] = dataType & 0x1F;
    PutBE32(cdb + 2, static_cast<uint32_t>(startLba));
    // The CDB carries a number of descriptors and not a byte length, so the caller must make data
    // large enough for that many plus the reply header.
    PutBE16(cdb + 8, maximumDescriptors);
    cdb[10] = type;
    return ExecuteCDB(cdb, sizeof cdb, data, length, 0);
}

int Ccdb_Device::ReadDVDStructures(void* data, unsigned int length, int address,
                                   unsigned char layer, unsigned char format, unsigned char agid) {
    unsigned char cdb[12] = {0xAD};
    PutBE32(cdb + 2, static_cast<uint32_t>(address));
    cdb[6] = layer;
    cdb[7] = format;
    PutBE16(cdb + 8, length);
    // The grant id sits in the top two bits, so an agid of 3 becomes 0xC0.
    cdb[10] = static_cast<unsigned char>((agid & 0x03) << 6);
    return ExecuteCDB(cdb, sizeof cdb, data, length, 0);
}

int Ccdb_Device::SetSpeedsForCD(unsigned short readSpeed, unsigned short writeSpeed) {
    unsigned char cdb[12] = {0xBB};
    PutBE16(cdb + 2, readSpeed);
    PutBE16(cdb + 4, writeSpeed);
    return ExecuteCDB(cdb, sizeof cdb, nullptr, 0, 0);
}

int Ccdb_Device::ReadCD(unsigned char sectorType, int lba, unsigned int blocks, unsigned char c2,
                        int edcEcc, int userData, unsigned char headerCodes, int sync,
                        unsigned char subChannel, void* data, unsigned int length) {
    unsigned char cdb[12] = {0xBE};
    cdb[1] = static_cast<unsigned char>((sectorType & 0x07) << 2);
    PutBE32(cdb + 2, static_cast<uint32_t>(lba));
    PutBE24(cdb + 6, blocks);
    // Selects which parts of each sector are returned. Sync, header code 3, user data and EDC/ECC
    // without C2 give 0xF8, while user data alone gives 0x10. The buffer must match the selection,
    // since the CDB does not contain its length.
    cdb[9] =
        static_cast<unsigned char>((sync ? 0x80 : 0) | (headerCodes & 0x03) << 5 |
                                   (userData ? 0x10 : 0) | (edcEcc ? 0x08 : 0) | (c2 & 0x03) << 1);
    cdb[10] = subChannel & 0x07;
    return ExecuteCDB(cdb, sizeof cdb, data, length, 0);
}

int Ccdb_Device::SendDvdStructures(void* data, unsigned int length, unsigned char format) {
    unsigned char cdb[12] = {0xBF};
    cdb[7] = format;
    PutBE16(cdb + 8, length);
    int status = ExecuteCDB(cdb, sizeof cdb, data, length, 1);
    if (status != 0) {
        // Adds the method's own name to the log; ExecuteCDB has already logged the details of the
        // failure.
        CDB_LOG_AT(kSource, "SendDvdStructures", "Exiting  with failure, error code %d(0x%04X).\n",
                   status, Hx(status));
    }
    return status;
}
