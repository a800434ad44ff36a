// Write sessions of a drive: opening one on the medium, the write
// parameters page, cue sheets for session-at-once writing and the staging
// of writes into larger ones.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cdb/src/ccdb_device.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr const char* kSource = "cdb/src/Ccdb_Device";

// These are bits of the writeFlags argument. OpenSession keeps them in m_ulongWriteFlags and may
// clear the SAO and test bits there, so later steps must read the member and not the value the
// caller passed.
constexpr unsigned int kFlagSao = 0x01;
constexpr unsigned int kFlagTest = 0x02;
constexpr unsigned int kFlagMulti = 0x04;
constexpr unsigned int kFlagRaw = 0x10;
constexpr unsigned int kFlagRawSub = 0x20;
constexpr unsigned int kFlagFastest = 0x40;
constexpr unsigned int kFlagOpc = 0x80;
constexpr unsigned int kFlagWholeDisc = 0x800;

// A full audio sheet of 99 tracks takes one lead-in entry, 198 track entries and one lead-out
// entry, 200 in all, so it fits in 203. Raising kMaxTracks means raising this too, because
// ContinueWithOpenedSession sizes its stack buffer from it.
constexpr unsigned int kCueEntries = 203;
constexpr unsigned int kMaxTracks = 99;

const char* YesNo(unsigned int bit) {
    return bit ? "Yes" : "No";
}

// Bytes of a reply whose first two bytes count what follows them, bounded
// by the buffer.
unsigned int ReplyBytes(const unsigned char* reply, unsigned int buffer) {
    const unsigned int total = GetBE16(reply) + 2u;
    return total < buffer ? total : buffer;
}

// These media can be written at any address and need formatting first. OpenSession uses this both
// to decide on formatting and to allow the whole-disc mode that starts at block 0.
bool RandomWritable(int type) {
    return type == CDB_DISC_DVDRAM || type == CDB_DISC_DVDPLUSRW || type == CDB_DISC_BDRE;
}

// Writes one 8-byte cue sheet entry, in the column order DumpCueSheet prints. Byte 4, the SCMS
// column, is always 0 here. The caller must have 8 bytes of room at e.
void PutEntry(unsigned char* e, unsigned char control, unsigned char track, unsigned char index,
              unsigned char form, const unsigned char msf[3]) {
    e[0] = control;
    e[1] = track;
    e[2] = index;
    e[3] = form;
    e[4] = 0;
    e[5] = msf[0];
    e[6] = msf[1];
    e[7] = msf[2];
}

}  // namespace

// Prepares the drive and this object for writing. It settles the disc type, adjusts the flags to
// the medium, sends the write parameters, formats a random-writable disc if needed, and records
// the next writable address and free space. ContinueWithOpenedSession depends on the flags,
// content, disc type and address stored here, so it must come after a successful call.
int Ccdb_Device::OpenSession(unsigned int writeFlags, unsigned char sessionContent) {
    // Cleared before any check, so an open that fails before the track information is read leaves
    // 0 and not the number from an earlier session.
    m_ucharLastTrackNumber = 0;
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_Device::OpenSession(): EXITing with failure, was not initialized properly, "
            "status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    // Stored before the medium is known; the DVD branch below changes this copy.
    // ContinueWithOpenedSession and the cue sheet code read it later.
    m_ulongWriteFlags = writeFlags;
    m_ucharSessionContent = sessionContent;

    int status = TestUnitReady();
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::OpenSession(): EXITing with failure, TestUnitReady() failed, status "
            "%ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }
    int type = GetInsertedDiscType();
    // An unrecognised disc is handled as a CD-R, which selects the CD defaults below. The member
    // must be set before SetWriteParameters, which picks the block type from it.
    m_intSessionDiscType = type == CDB_DISC_UNKNOWN ? CDB_DISC_CDR : type;
    type = m_intSessionDiscType;
    CDB_LOG("Ccdb_Device::OpenSession(): Inserted disc type %ld\n", Ld(type));

    if (writeFlags & kFlagFastest) {
        CDB_LOG("Ccdb_Device::OpenSession(): Setting fastest supported speeds\n");
        // 0xFFFF asks for the highest speed for both reading and writing. A refusal is only
        // logged, since the session can go on at the current speed.
        status = SetSpeeds(0xFFFF, 0xFFFF);
        if (status != 0) {
            CDB_LOG(
                "Ccdb_Device::OpenSession(): WARNING! SetSpeeds( %ld, %ld ) failed, status %ld ( "
                "0x%X )\n",
                Ld(0xFFFF), Ld(0xFFFF), Ld(status), Hx(status));
        }
    } else {
        CDB_LOG("Ccdb_Device::OpenSession(): Setting fastest speed skipped by user\n");
    }

    Ccdb_MemoryManager buffer(1024);
    unsigned char* b = buffer.GetPUCHARData();
    if (b == nullptr) {
        return CDB_NO_MEMORY;
    }
    status = ModeSense10(b, 1024, 0x2A, 0);
    // The result goes into the init status even when it is 0. After a failure, later calls to
    // OpenSession and ContinueWithOpenedSession return this same code at once.
    m_ulongInitStatus = static_cast<unsigned int>(status);
    if (status != 0) {
        // The device is disabled from now on; the session did not open.
        return status;
    }
    {
        const unsigned int got = ReplyBytes(b, 1024);
        // The page follows the 8-byte mode header, and the current write speed is at page bytes 20
        // and 21. The reply must therefore reach 8 + 22 = 30 bytes; a shorter one gives speed 0
        // instead of reading bytes the drive did not send.
        m_ushortCurrentWriteSpeed = got >= 8 + 22 ? GetBE16(b + 8 + 20) : 0;
    }
    // The test relies on the numeric order of the CDB_DISC_ constants: everything from
    // CDB_DISC_DVDROM upwards takes the DVD path. A new disc type must be numbered with this in
    // mind.
    const bool dvd = type >= CDB_DISC_DVDROM;
    if (dvd) {
        CDB_LOG(
            "Ccdb_Device::OpenSession(): DVD media ( %ld ) inserted, executing DVD related "
            "code\n",
            Ld(type));
        unsigned short read = 0;
        // Replaces the write speed taken from the mode page above; the read speed is not used.
        GetCurrentSpeedsForDVD(&read, &m_ushortCurrentWriteSpeed);
    }
    CDB_LOG("Ccdb_Device::OpenSession(): Current write speed is %ld KBps\n",
            Ld(m_ushortCurrentWriteSpeed));

    if (dvd) {
        if (m_ulongWriteFlags & kFlagRaw) {
            CDB_LOG(
                "Ccdb_Device::OpenSession(): EXITing with failure, RAW mode ( 0x%08X ) is not "
                "supported for DVD media ( %ld ), status %ld ( 0x%X )\n",
                m_ulongWriteFlags, Ld(type), Ld(CDB_INVALID), Hx(CDB_INVALID));
            return CDB_INVALID;
        }
        if (m_ulongWriteFlags & kFlagSao) {
            // With the bit gone, ContinueWithOpenedSession returns before its cue sheet step for
            // these media. The write type actually sent is chosen by disc type in the switch
            // below.
            m_ulongWriteFlags &= ~kFlagSao;
            CDB_LOG("Ccdb_Device::OpenSession(): SAO write mode for DVD replaced with TAO\n");
        }
        if (m_ulongWriteFlags & kFlagTest) {
            if (type == CDB_DISC_DVDR || type == CDB_DISC_DVDRW_RESTRICTED ||
                type == CDB_DISC_DVDRW_SEQUENTIAL) {
                CDB_LOG(
                    "Ccdb_Device::OpenSession(): Test write mode for DVD-R or DVD-RW is NOT "
                    "replaced with real\n");
            } else {
                // For these media a requested test run becomes a real write. Clearing the bit also
                // means ContinueWithOpenedSession no longer skips the power calibration on account
                // of test mode.
                m_ulongWriteFlags &= ~kFlagTest;
                CDB_LOG(
                    "Ccdb_Device::OpenSession(): Test write mode for DVD other then DVD-R or "
                    "DVD-RW replaced with real\n");
            }
        }
    }
    // Taken after the DVD adjustments, so everything below works with the effective flags and not
    // the requested ones.
    const unsigned int flags = m_ulongWriteFlags;

    m_intLeadInStart = 0;
    if ((flags & kFlagSao) && (flags & (kFlagRaw | kFlagRawSub))) {
        std::memset(b, 0, 1024);
        status = ReadDiscInfo(b, 1024);
        // The lead-in start time ends at byte 19, so at least 20 bytes must have arrived before
        // b[17] to b[19] can be used.
        if (status == 0 && ReplyBytes(b, 1024) < 20) {
            status = CDB_SHORT_IO;
        }
        if (status != 0) {
            CDB_LOG(
                "Ccdb_Device::OpenSession(): EXITing with failure, ReadDiscInfo( %p, %ld ) "
                "failed, status %ld ( 0x%X )\n",
                static_cast<void*>(b), Ld(1024), Ld(status), Hx(status));
            return status;
        }
        m_intLeadInStart = MSFToLBA(b[17], b[18], b[19], 0);
        CDB_LOG(
            "Ccdb_Device::OpenSession(): SAO RAW or SAO RAW SUB detected, Lead-in LBA ( %ld )\n",
            Ld(m_intLeadInStart));
    }

    // Write type 2 is session-at-once and 1 is track-at-once; track mode 0 is audio and 4 is data.
    // These defaults stand for CD media, and the switch overrides them by disc type.
    unsigned char writeType = (flags & kFlagSao) ? 2 : 1;
    unsigned char trackMode = sessionContent == 0 ? 0 : 4;
    int testWrite = (flags & kFlagTest) ? 1 : 0;
    int multisession = (flags & kFlagMulti) ? 1 : 0;
    int link = 0;
    const int xa = sessionContent == 2 ? 1 : 0;
    switch (type) {
        case CDB_DISC_DVDROM:
        case CDB_DISC_DVDR:
        case CDB_DISC_DVDRW_RESTRICTED:
        case CDB_DISC_DVDRW_SEQUENTIAL:
            if (flags & kFlagMulti) {
                // Write type 0 is incremental (packet) writing, which leaves room for further
                // sessions; 2 in the other branch writes the disc in one go. Both use track mode
                // 5, an incremental data track, and turn on the link size field.
                writeType = 0;
                CDB_LOG("Setting DVD-R(W) write parameters for multisession mode\n");
            } else {
                writeType = 2;
                CDB_LOG("Setting DVD-R(W) write parameters for single session mode\n");
            }
            trackMode = 5;
            link = 1;
            break;
        case CDB_DISC_DVDPLUSRW:
        case CDB_DISC_DVDPLUSR:
        case CDB_DISC_BDR:
            writeType = 2;
            testWrite = 0;
            break;
        case CDB_DISC_DVDRAM:
        case CDB_DISC_BDRE:
            writeType = 1;
            testWrite = 0;
            // Random-writable media get the multisession setting whatever the caller's flag says.
            multisession = 1;
            break;
        default:
            break;
    }
    status = SetWriteParameters(writeType, trackMode, testWrite, multisession, link, xa);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::OpenSession(): EXITing with failure, SetWriteParameters( ???, ???, "
            "???, ???, ??? ) failed, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }

    // The vendor page of JustLink-style underrun protection.
    std::memset(b, 0, 1024);
    // This whole step is optional. A drive without the page, or one that refuses the change, only
    // causes a warning, and the session still opens.
    status = ModeSense10(b, 1024, 0x30, 0);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::OpenSession(): WARNING! ModeSense10( %p, %ld, 0x%02X, 0x%02X ) "
            "failed, status %ld ( 0x%X )\n",
            static_cast<void*>(b), Ld(1024), 0x30, 0, Ld(status), Hx(status));
    } else if (ReplyBytes(b, 1024) >= 8 + 4 && ReplyBytes(b, 1024) >= b[8 + 1] + 10u) {
        // Only a page the drive sent whole goes back.
        std::memset(b, 0, 8);
        unsigned char* page = b + 8;
        page[0] = 0x30;
        // Bit 0 of page byte 2 is tested first, and bit 0 of byte 3 is set only if it is on.
        // Otherwise the page goes back with its settings as they were read.
        if (page[2] & 0x01) {
            CDB_LOG("Ccdb_Device::OpenSession(): Enabling JustLink Buffer Underrun Protection\n");
            page[3] |= 0x01;
        }
        // Adds the 8-byte mode header and the two page bytes, code and length, that the page's own
        // length does not count. A page length of 6 gives 16 bytes to send.
        const unsigned int length = page[1] + 10u;
        status = ModeSelect10(b, length);
        if (status != 0) {
            CDB_LOG(
                "Ccdb_Device::OpenSession(): WARNING! ModeSelect10( %p, %ld ) failed, status %ld "
                "( 0x%X )\n",
                static_cast<void*>(b), Ld(static_cast<int>(length)), Ld(status), Hx(status));
            CDB_LOG(
                "Ccdb_Device::OpenSession(): Enabling JustLink style buffer underrun protection "
                "failed!!!\n");
        }
    }

    unsigned char record[120] = {};
    // Address type 1 selects by track number, and 255 stands for the invisible or incomplete
    // track, the one that will be written next.
    status = ReadTrackInfo(record, sizeof record, 1, 255);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::OpenSession(): EXITing with failure, ReadTrackInfo( %p, %ld, %ld, %ld "
            ") failed, status %ld ( 0x%X )\n",
            static_cast<void*>(record), Ld(sizeof record), Ld(1), Ld(255), Ld(status), Hx(status));
        return status;
    }
    int blank = 0;
    int nwaValid = 0;
    unsigned int freeBlocks = 0;
    int nwa = 0;
    unsigned char track = 0;
    DumpAndParseTrackInfo(record, &blank, &nwaValid, &freeBlocks, &nwa, &track, nullptr);
    m_ucharLastTrackNumber = track;

    // Only the empty disc's answer (track 1, nothing free) means unformatted:
    // a volume that fills the disc leaves track 2 with nothing free, and
    // formatting would wipe it.
    if (RandomWritable(type) && freeBlocks == 0 && track == 1) {
        CDB_LOG("Ccdb_Device::OpenSession(): DVD+RW or DVD-RAM need to be formatted\n");
        if (type == CDB_DISC_DVDPLUSRW) {
            CDB_LOG("Ccdb_Device::OpenSession(): Formatting as DVD+RW\n");
            status = FormatUnitForDVDPLUSRW();
        } else {
            CDB_LOG("Ccdb_Device::OpenSession(): Formatting as DVD-RAM\n");
            status = FormatUnitForDVDRAM();
        }
        if (status != 0) {
            CDB_LOG(
                "Ccdb_Device::OpenSession(): EXITing with failure, FomatUnitForDVDPLUSRW() or "
                "FormatUnitForDVDRAM() failed, status %ld ( 0x%X )\n",
                Ld(status), Hx(status));
            return status;
        }
        std::memset(record, 0, sizeof record);
        // Formatting makes the earlier record out of date, so the track is read again by the
        // number just found. The blank state, free space and address used below then describe the
        // formatted disc.
        status = ReadTrackInfoForDVDPLUSRWRAM(record, m_ucharLastTrackNumber);
        if (status != 0) {
            CDB_LOG(
                "Ccdb_Device::OpenSession(): EXITing with failure, "
                "ReadTrackInfoForDVDPLUSRWRAM( %p ) failed #2, status %ld ( 0x%X )\n",
                static_cast<void*>(record), Ld(status), Hx(status));
            return status;
        }
        DumpAndParseTrackInfo(record, &blank, &nwaValid, &freeBlocks, &nwa, &track, nullptr);
        m_ucharLastTrackNumber = track;
    }
    if (!blank) {
        CDB_LOG(
            "Ccdb_Device::OpenSession(): EXITing with failure, track is not blank, status %ld ( "
            "0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    if (!nwaValid) {
        // An invalid address does not stop the session. The flag is stored with the address in
        // m_intNextWritableAddressValid.
        CDB_LOG("Ccdb_Device::OpenSession(): WARNING! Next Writable Address is not valid\n");
    }
    if (nwa == 0 && (flags & kFlagSao)) {
        // The first pre-gap of the cue sheet then starts at 00:00:00.
        nwa = -150;
        CDB_LOG("Ccdb_Device::OpenSession(): Zero LBA for SAO replaced with ( -150 )\n");
    }

    // Holds a capacity read failure until the end, so the address and staging members are still
    // reset before the error is returned.
    int result = 0;
    if ((flags & kFlagWholeDisc) && RandomWritable(type)) {
        unsigned char capacity[128] = {};
        status = ReadCapacity(capacity, sizeof capacity);
        if (status == 0) {
            freeBlocks = GetBE32(capacity);
        } else {
            CDB_LOG_AT(kSource, "OpenSession",
                       "Error, breaking execution with failure, error code %d(0x%04X).\n", status,
                       Hx(status));
            result = status;
        }
        // In whole-disc mode writing restarts at block 0, whatever address the track information
        // gave.
        m_intNextWritableAddress = 0;
        m_intNextWritableAddressValid = 1;
    } else {
        m_intNextWritableAddress = nwa;
        m_intNextWritableAddressValid = nwaValid;
    }
    m_ulongFreeBlocks = freeBlocks;
    // Opening a session drops the staging buffer and any blocks still in it. SetWriteBuffering
    // must therefore be called after OpenSession, and before ContinueWithOpenedSession if the
    // session size is to be rounded to the buffer.
    OsWrap_FreeMemory(m_pvoidStagingAllocation);
    m_pvoidStagingAllocation = nullptr;
    m_pucharStagingBuffer = nullptr;
    m_ulongStagedBlocks = 0;
    m_ulongStagingCapacity = 0;
    return result;
}

// Reads the drive's write parameters page (0x05), changes only the fields this class controls and
// sends the whole page back, so other settings keep the drive's values. OpenSession must have set
// m_intSessionDiscType first.
int Ccdb_Device::SetWriteParameters(unsigned char writeType, unsigned char trackMode, int testWrite,
                                    int multisession, int link, int xa) {
    Ccdb_MemoryManager buffer(1024);
    unsigned char* b = buffer.GetPUCHARData();
    if (b == nullptr) {
        return CDB_NO_MEMORY;
    }
    int status = ModeSense10(b, 1024, 0x05, 0);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::SetWriteParameter(): EXITing with failure, ModeSense10( %p, %ld, %ld, "
            "%ld ) failed #1, status %ld ( 0x%X )\n",
            static_cast<void*>(b), Ld(1024), Ld(5), Ld(0), Ld(status), Hx(status));
        return status;
    }
    unsigned char* page = b + 8;
    // The page must hold the fields changed below (up to the session
    // format, byte 8), and all of it must have come from the drive, since
    // it goes back whole.
    const unsigned int got = ReplyBytes(b, 1024);
    // For a page whose length byte is 50, the page is 52 bytes and the reply must hold at least 60
    // with the header. The mask drops the top bit of the page code byte, which is a flag and not
    // part of the code.
    if (got < 8 + 10 || (page[0] & 0x3F) != 0x05 || page[1] + 2u < 10 || page[1] + 10u > got) {
        CDB_LOG(
            "Ccdb_Device::SetWriteParameter(): EXITing with failure, ModeSense10( %p, %ld, %ld, "
            "%ld ) failed #1, status %ld ( 0x%X )\n",
            static_cast<void*>(b), Ld(1024), Ld(5), Ld(0), Ld(CDB_SHORT_IO), Hx(CDB_SHORT_IO));
        return CDB_SHORT_IO;
    }
    DumpWriteParametersPage(page);
    // Clears the mode header for MODE SELECT. The reply length was already taken from it above, so
    // this must stay after that check.
    std::memset(b, 0, 8);
    page[0] = 0x05;
    // Block type 8 is 2048-byte mode 1 data and 10 is 2048-byte mode 2 form 1 data for XA. Type 0,
    // chosen below for CD audio and for CD session-at-once, is the raw 2352-byte block.
    unsigned char blockType = xa ? 10 : 8;
    // Raw 2352-byte blocks are CD blocks: DVD and BD media write 2048-byte
    // ones at once too.
    const int type = m_intSessionDiscType;
    const bool cdMedium =
        type < CDB_DISC_DVDROM || (type >= CDB_DISC_DDCDROM && type <= CDB_DISC_DDCDRW);
    if (cdMedium && (trackMode == 0 || (writeType == 2 && trackMode != 5))) {
        blockType = 0;
    }
    // Bit 7 is kept as the drive sent it, and the other bits are rebuilt. Write type 2 with test
    // write and underrun protection on and no link gives 0x02 + 0x10 + 0x40 = 0x52.
    page[2] = static_cast<unsigned char>((page[2] & 0x80) | (writeType & 0x0F) |
                                         (testWrite ? 0x10 : 0) | (link == 1 ? 0x20 : 0) |
                                         (m_intUnderrunProtection == 1 ? 0x40 : 0));
    // The copy and fixed packet bits (0x30) keep the drive's values. Track mode 5 with
    // multisession adds 0xC5 to them; without multisession the top two bits are 0.
    page[3] = static_cast<unsigned char>((page[3] & 0x30) | (trackMode & 0x0F) |
                                         (multisession == 1 ? 0xC0 : 0));
    page[4] = static_cast<unsigned char>((page[4] & 0xF0) | blockType);
    // The link size only has meaning when the link bit was set in byte 2, so it is 0 otherwise.
    page[5] = link == 1 ? 16 : 0;
    // The XA session format is set only together with an XA block type. When raw blocks were
    // chosen above, this byte is 0 even for XA content.
    page[8] = (xa == 1 && blockType != 0) ? 0x20 : 0x00;
    // Bytes 48 to 51 are the sub-header. A shorter page does not contain them, and clearing them
    // would touch memory beyond what is sent. A page length of 50 makes exactly 52 bytes, so it is
    // cleared.
    if (page[1] + 2u >= 52) {
        std::memset(page + 48, 0, 4);
    }
    DumpWriteParametersPage(page);
    const unsigned int length = page[1] + 10u;
    status = ModeSelect10(b, length);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::SetWriteParameter(): EXITing with failure, ModeSelect10( %p, %ld ) "
            "failed, status %ld ( 0x%X )\n",
            static_cast<void*>(b), Ld(static_cast<int>(length)), Ld(status), Hx(status));
        return status;
    }
    std::memset(b, 0, 1024);
    // The page is read back so that the log shows what the drive accepted. The values are not
    // compared with those sent, but a failed read still fails the call.
    status = ModeSense10(b, 1024, 0x05, 0);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::SetWriteParameter(): EXITing with failure, ModeSense10( %p, %ld, %ld, "
            "%ld ) failed #2, status %ld ( 0x%X )\n",
            static_cast<void*>(b), Ld(1024), Ld(5), Ld(0), Ld(status), Hx(status));
        return status;
    }
    DumpWriteParametersPage(page);
    return 0;
}

// Second step of a session, after OpenSession: it fixes the session size, reserves the track on
// DVD-R and DVD-RW, runs power calibration if asked, and sends the cue sheet for session-at-once.
// Sizes are in blocks. Only an audio cue sheet uses entries after sizes[0].
int Ccdb_Device::ContinueWithOpenedSession(int* sizes, unsigned int count) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_Device::ContinueWithOpenedSession(): EXITing with failure, was not "
            "initialized properly, status %ld ( 0x%X )\n",
            Ld(static_cast<int>(m_ulongInitStatus)), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    if (sizes == nullptr || count == 0 || sizes[0] < 0) {
        return CDB_INVALID;
    }
    const bool sao = (m_ulongWriteFlags & kFlagSao) != 0;
    const bool audio = m_ucharSessionContent == 0;
    // An audio session's cue sheet has room for 99 tracks: refuse more
    // before anything reaches the drive.
    if (sao && audio && count > kMaxTracks) {
        return CDB_INVALID;
    }
    uint64_t size = static_cast<unsigned int>(sizes[0]);
    if (m_pucharStagingBuffer != nullptr && m_ulongStagingCapacity != 0) {
        // Write sends the staging buffer only when it is full, so the size is rounded up to whole
        // buffers. With a capacity of 32, 100 blocks become (100 + 31) / 32 * 32 = 128. The 64-bit
        // type keeps the sum from wrapping.
        size =
            (size + m_ulongStagingCapacity - 1) / m_ulongStagingCapacity * m_ulongStagingCapacity;
    }
    // Checked after rounding, because rounding can push a size that fitted past the limit.
    // CompileCueSheet later receives the value as a signed int.
    if (size > INT32_MAX) {
        return CDB_INVALID;
    }
    m_ulongSessionSize = static_cast<unsigned int>(size);

    const int type = m_intSessionDiscType;
    if (type == CDB_DISC_DVDROM || type == CDB_DISC_DVDR || type == CDB_DISC_DVDRW_RESTRICTED ||
        type == CDB_DISC_DVDRW_SEQUENTIAL) {
        CDB_LOG_AT(kSource, "ContinueWithOpenedSession", "Reserving track for DVD, size %d.\n",
                   static_cast<int>(m_ulongSessionSize));
        const int status = ReserveTrack(m_ulongSessionSize);
        if (status != 0) {
            CDB_LOG(
                "Ccdb_Device::ContinueWithOpenedSession(): EXITing with failure, ReserveTrack( "
                "%ld ) failed, status %ld ( 0x%X )\n",
                Ld(static_cast<int>(m_ulongSessionSize)), Ld(status), Hx(status));
            return status;
        }
    }
    if (m_ulongWriteFlags & kFlagTest) {
        CDB_LOG("Ccdb_Device::ContinueWithOpenedSession(): SendOPC() in test mode skipped\n");
    } else if (m_ulongWriteFlags & kFlagOpc) {
        CDB_LOG("Ccdb_Device::ContinueWithOpenedSession(): Sending OPC\n");
        const int status = SendOPC(nullptr, 0, 1);
        // A failed calibration is logged and the session continues, unlike a failed track
        // reservation.
        if (status != 0) {
            CDB_LOG(
                "Ccdb_Device::ContinueWithOpenedSession(): WARNING! SendOPC( %p, %ld, %ld ) "
                "failed, status %ld ( 0x%X )\n",
                nullptr, Ld(0), Ld(1), Ld(status), Hx(status));
        }
    } else {
        CDB_LOG("Ccdb_Device::ContinueWithOpenedSession(): Sending OPC skipped by user\n");
    }
    if (!sao) {
        return 0;
    }
    CDB_LOG("Ccdb_Device::ContinueWithOpenedSession(): CUE SHEET processing\n");
    unsigned char sheet[kCueEntries * 8] = {};
    unsigned int bytes = 0;
    // The audio sheet has entries for every track in sizes. Data sessions get a sheet with a
    // single track whose lead-out is placed at the rounded session size.
    int status = audio ? CompileAudioCueSheet(sheet, &bytes, sizes, count)
                       : CompileCueSheet(sheet, static_cast<int>(m_ulongSessionSize), &bytes,
                                         m_ucharSessionContent == 2 ? 1 : 0);
    if (status == 0) {
        DumpCueSheet(sheet, bytes);
        status = SendCueSheet(sheet, bytes);
    }
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::ContinueWithOpenedSession(): EXITing with failure, SendCueSheet( %p, "
            "%ld ) failed, status %ld ( 0x%X )\n",
            static_cast<void*>(sheet), Ld(static_cast<int>(bytes)), Ld(status), Hx(status));
    }
    return status;
}

// Builds a fixed sheet of four entries: lead-in, index 0 and index 1 of track 1, and lead-out. The
// buffer must hold 32 bytes. The track's data starts at block 0, so its length in blocks is also
// the lead-out address: 1000 blocks put the lead-out at 00:15:25 (1150 frames).
int Ccdb_Device::CompileCueSheet(unsigned char* cueSheet, int leadOut, unsigned int* size, int xa) {
    if (cueSheet == nullptr || size == nullptr) {
        return CDB_INVALID;
    }
    unsigned char out[3];
    if (!LBAToMSF(leadOut, out) && out[0] == 0xFF) {
        return CDB_INVALID;
    }
    const bool raw = (m_ulongWriteFlags & (kFlagRaw | kFlagRawSub)) != 0;
    unsigned char trackForm = 0x10;
    if (m_ulongWriteFlags & kFlagRaw) {
        CDB_LOG("Ccdb_Device::CompileCueSheet(): SAO RAW detected, DATA MODE 0x%02X -> 0x%02X\n",
                trackForm, 0x00);
        trackForm = 0x00;
    }
    // Tested after the plain raw flag, so if both are set the sub-channel form 0x40 wins.
    if (m_ulongWriteFlags & kFlagRawSub) {
        CDB_LOG(
            "Ccdb_Device::CompileCueSheet(): SAO RAW SUB detected, DATA MODE 0x%02X -> 0x%02X\n",
            trackForm, 0x40);
        trackForm = 0x40;
    }
    unsigned char leadInForm = 0x14;
    unsigned char leadOutForm = 0x14;
    if (raw) {
        CDB_LOG(
            "Ccdb_Device::CompileCueSheet(): SAO RAW or SAO RAW SUB detected, lead-in DATA MODE "
            "0x%02X -> 0x%02X\n",
            leadInForm, 0x41);
        leadInForm = 0x41;
        // The lead-out form changes only when a raw flag and XA are both present; the lead-in form
        // changes for either raw flag alone.
        if (xa == 1) {
            CDB_LOG(
                "Ccdb_Device::CompileCueSheet(): SAO RAW or SAO RAW SUB detected, lead-out DATA "
                "MODE 0x%02X -> 0x%02X\n",
                leadOutForm, 0x24);
            leadOutForm = 0x24;
        }
    }
    const unsigned char zero[3] = {0, 0, 0};
    // Index 1 comes two seconds after index 0, which is the 150-frame pre-gap at 75 frames a
    // second.
    const unsigned char two[3] = {0, 2, 0};
    PutEntry(cueSheet, 0x41, 0, 0, leadInForm, zero);
    PutEntry(cueSheet + 8, 0x41, 1, 0, trackForm, zero);
    PutEntry(cueSheet + 16, 0x41, 1, 1, trackForm, two);
    PutEntry(cueSheet + 24, 0x41, 0xAA, 1, leadOutForm, out);
    *size = 32;
    return 0;
}

// Places the tracks one after another from the next writable address, each with a 150-frame gap
// before it. From -150 with lengths 1000 and 2000, index 1 of track 1 is at 0, track 2 has its
// indexes at 1000 and 1150, and the lead-out is at 3150. That makes 6 entries, 48 bytes.
int Ccdb_Device::CompileAudioCueSheet(unsigned char* cueSheet, unsigned int* size,
                                      int* trackLengths, unsigned int count) {
    // Lead-in, two entries a track and the lead-out must fit the sheet.
    if (cueSheet == nullptr || size == nullptr || trackLengths == nullptr || count == 0 ||
        count > kMaxTracks) {
        return CDB_INVALID;
    }
    // This first pass only adds up the lengths. A negative length or an end address past the limit
    // is refused before any entry is written, so the caller's sheet stays untouched.
    int64_t address = m_intNextWritableAddress;
    for (unsigned int k = 0; k < count; ++k) {
        if (trackLengths[k] < 0) {
            return CDB_INVALID;
        }
        address += trackLengths[k] + 150;
    }
    if (address > 449999) {
        return CDB_INVALID;
    }
    const unsigned char zero[3] = {0, 0, 0};
    PutEntry(cueSheet, 0x01, 0, 0, 0x01, zero);
    unsigned char* e = cueSheet + 8;
    int a = m_intNextWritableAddress;
    unsigned char msf[3];
    for (unsigned int k = 0; k < count; ++k) {
        LBAToMSF(a, msf);
        PutEntry(e, 0x01, static_cast<unsigned char>(k + 1), 0, 0x00, msf);
        LBAToMSF(a + 150, msf);
        PutEntry(e + 8, 0x01, static_cast<unsigned char>(k + 1), 1, 0x00, msf);
        e += 16;
        // Moves past the gap and the track, to index 0 of the next track or, after the last one,
        // to the lead-out.
        a += trackLengths[k] + 150;
    }
    LBAToMSF(a, msf);
    PutEntry(e, 0x01, 0xAA, 1, 0x01, msf);
    *size = 16 + 16 * count;
    return 0;
}

// Only logs, and changes nothing. The pointer must be at the page itself, after the 8-byte mode
// header, and any page code other than 0x05 is refused.
void Ccdb_Device::DumpWriteParametersPage(const unsigned char* p) {
    const unsigned char code = p[0] & 0x3F;
    if (code != 0x05) {
        CDB_LOG(
            "Ccdb_Device::DumpWriteParametersPage(): EXITing with failure, Page Code 0x%02X "
            "instead of 0x%02X\n",
            code, 0x05);
        return;
    }
    const unsigned int size = p[1];
    if (size < 56) {
        CDB_LOG(
            "Ccdb_Device::DumpWriteParametersPage(): WARNING! Size of %ld UCHARs is less then "
            "expected %ld UCHARs\n",
            static_cast<long>(size), 56L);
    }
    // Bytes past the page read as 0.
    auto at = [&](unsigned int i) -> unsigned char { return i < size + 2 ? p[i] : 0; };
    CDB_LOG("Write Parameter Page Dump:\nPage Code: 0x%02X, PSBit (Page Saveable): %ld\n", code,
            static_cast<long>(p[0] >> 7));
    CDB_LOG(
        "Page Length: %ld UCHARs, Write Type: 0x%02X, Test Write: <%s> ( %ld ), Reserved2_1: "
        "0x%02X\n",
        static_cast<long>(size), at(2) & 0x0F, YesNo(at(2) & 0x10),
        static_cast<long>(at(2) >> 4 & 1), at(2) >> 7);
    CDB_LOG("BURN-Proof Buffer Underrun Protection Enabled: <%s> ( %ld )\n", YesNo(at(2) & 0x40),
            static_cast<long>(at(2) >> 6 & 1));
    CDB_LOG("Track Mode: 0x%02X, Copy Allowed: <%s> ( %ld ), FP (Is Fixed Packet): <%s> ( %ld )\n",
            at(3) & 0x0F, YesNo(at(3) & 0x10), static_cast<long>(at(3) >> 4 & 1),
            YesNo(at(3) & 0x20), static_cast<long>(at(3) >> 5 & 1));
    CDB_LOG("Next Session: 0x%02X, Data Block Type: 0x%02X, Reserved4: 0x%02X\n", at(3) >> 6,
            at(4) & 0x0F, at(4) >> 4);
    CDB_LOG("Host Application Code: 0x%02X, Session Format: 0x%02X\n", at(7) & 0x3F, at(8));
    CDB_LOG("Packet Size in UCHARs: %ld, Audio Pause Length in LBs: %ld\n",
            static_cast<long>(uint32_t{at(10)} << 24 | uint32_t{at(11)} << 16 |
                              uint32_t{at(12)} << 8 | at(13)),
            static_cast<long>(at(14) << 8 | at(15)));
    char text[3 * 32 + 1];
    // Formats a run of bytes into the shared text buffer, three characters each, so at most 32
    // bytes fit with the terminator. Every call overwrites the previous text, so one log statement
    // must not use it twice.
    auto bytes = [&](unsigned int from, unsigned int count) {
        char* t = text;
        for (unsigned int i = 0; i < count; ++i) {
            std::snprintf(t, 4, " %02X", at(from + i));
            t += 3;
        }
        *t = 0;
        return text;
    };
    CDB_LOG("Media Catalog Number:%s\n", bytes(16, 16));
    CDB_LOG("ISRC:%s\n", bytes(32, 16));
    CDB_LOG("Sub-header:%s\n", bytes(48, 4));
    CDB_LOG("Vendor Specific:%s\n", bytes(52, 4));
}

// Prints whole 8-byte entries and ignores any bytes left over. The entry count is capped at the
// size of the largest sheet, and a null sheet gives only the header and the closing line.
void Ccdb_Device::DumpCueSheet(const unsigned char* cueSheet, unsigned int size) {
    CDB_LOG("CUE SHEET Dump: %ld UCHARs\n", static_cast<long>(size));
    CDB_LOG("CTL/ADR   TNO   INDEX   DATA FORM   SCMS   AMIN   ASEC   AFRAME\n");
    CDB_LOG("---------------------------------------------------------------\n");
    if (cueSheet != nullptr) {
        const unsigned int entries = size / 8 < kCueEntries ? size / 8 : kCueEntries;
        for (unsigned int i = 0; i < entries; ++i) {
            const unsigned char* e = cueSheet + i * 8;
            CDB_LOG(
                "0x%02X      0x%02X  0x%02X    0x%02X        0x%02X   0x%02X   0x%02X   0x%02X\n",
                e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7]);
        }
    }
    CDB_LOG("---------------------------------------------------------------\n");
}

// Sets how many 2048-byte blocks Write collects before sending them. The old buffer goes first,
// together with any blocks still staged, so after a refusal or a failed allocation staging is off
// and Write passes data straight to Write10. A count of 0 turns staging off.
int Ccdb_Device::SetWriteBuffering(unsigned int blocks) {
    OsWrap_FreeMemory(m_pvoidStagingAllocation);
    m_pvoidStagingAllocation = nullptr;
    m_pucharStagingBuffer = nullptr;
    m_ulongStagedBlocks = 0;
    m_ulongStagingCapacity = 0;
    if (blocks == 0) {
        return 0;
    }
    // One WRITE(10) carries at most 65535 blocks.
    if (blocks > 0xFFFF) {
        return CDB_INVALID;
    }
    // The 16 extra bytes leave room to move the start up to a 16-byte boundary without losing
    // space for blocks.
    void* memory = OsWrap_AllocateMemory(size_t{blocks} * 2048 + 16);
    if (memory == nullptr) {
        return CDB_NO_MEMORY;
    }
    m_pvoidStagingAllocation = memory;
    const auto address = reinterpret_cast<uintptr_t>(memory);
    // An address that leaves 8 modulo 16 moves up by 8. The outer modulo turns a shift of 16 into
    // 0 for an address already aligned. The unshifted pointer is kept separately because that is
    // the one to free.
    m_pucharStagingBuffer = static_cast<unsigned char*>(memory) + ((16 - address % 16) % 16);
    m_ulongStagingCapacity = blocks;
    return 0;
}

// Without a staging buffer the call goes directly to Write10. With one, blocks are copied and sent
// in full buffers, so success can mean that data is only staged and not yet sent to the drive.
int Ccdb_Device::Write(const void* data, unsigned int bytes, int address, unsigned int blocks) {
    if (data == nullptr && (blocks != 0 || bytes != 0)) {
        CDB_LOG_AT(kSource, "Write", "Exiting  with failure, error code %d(0x%04X).\n",
                   CDB_BAD_BUFFER, Hx(CDB_BAD_BUFFER));
        return CDB_BAD_BUFFER;
    }
    if (m_pucharStagingBuffer == nullptr) {
        const int status = Write10(data, bytes, address, blocks);
        if (status != 0) {
            CDB_LOG_AT(kSource, "Write", "Exiting  with failure, error code %d(0x%04X).\n", status,
                       Hx(status));
        }
        return status;
    }
    // Works back to the address of the first staged block: with 5 blocks staged, a call for
    // address 105 gives 100. Only one start address is kept, so while blocks are staged each call
    // must continue where the last one ended.
    m_intStagingAddress = address - static_cast<int>(m_ulongStagedBlocks);
    if (blocks == 0) {
        return 0;
    }
    // Staging copies whole 2048-byte blocks: the caller's buffer must hold
    // them all.
    if (uint64_t{bytes} < uint64_t{blocks} * 2048) {
        CDB_LOG_AT(kSource, "Write", "Exiting  with failure, error code %d(0x%04X).\n", CDB_INVALID,
                   Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    const auto* from = static_cast<const unsigned char*>(data);
    unsigned int left = blocks;
    // With a capacity of 32, 20 blocks staged and 50 arriving for address 120, the loop copies 12
    // and writes 32 at address 100, copies 32 and writes them at 132, then leaves 6 staged for
    // address 164.
    while (left > 0) {
        const unsigned int room = m_ulongStagingCapacity - m_ulongStagedBlocks;
        const unsigned int n = left < room ? left : room;
        std::memcpy(m_pucharStagingBuffer + size_t{m_ulongStagedBlocks} * 2048, from,
                    size_t{n} * 2048);
        m_ulongStagedBlocks += n;
        from += size_t{n} * 2048;
        left -= n;
        // Sent as soon as it is full, so after a successful write the next round has room again.
        // SetWriteBuffering limits the capacity to 65535 blocks, which keeps the byte count below
        // in 32 bits.
        if (m_ulongStagedBlocks == m_ulongStagingCapacity) {
            const int status = Write10(m_pucharStagingBuffer, m_ulongStagingCapacity * 2048,
                                       m_intStagingAddress, m_ulongStagingCapacity);
            if (status != 0) {
                CDB_LOG_AT(kSource, "Write",
                           "Error, breaking execution with failure, error code %d(0x%04X).\n",
                           status, Hx(status));
                CDB_LOG_AT(kSource, "Write", "Exiting  with failure, error code %d(0x%04X).\n",
                           status, Hx(status));
                // Returns before the staged count is reset, so the buffer stays full. The next
                // call that brings blocks finds no room, copies nothing in its first round and
                // sends this buffer again.
                return status;
            }
            m_intStagingAddress += static_cast<int>(m_ulongStagingCapacity);
            m_ulongStagedBlocks = 0;
        }
    }
    return 0;
}
