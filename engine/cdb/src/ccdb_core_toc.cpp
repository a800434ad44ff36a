// Tables of contents and track reads: what the drive reports of the inserted
// disc, flattened into one record with an entry per track.
#include <algorithm>
#include <cstring>

#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb_private.h"

namespace {

// Turns a drive's answers about the inserted disc into a flat table of tracks, reads raw blocks of
// a track and finds out which raw reads the drive supports. GetTOCInfo checks that the core is
// idle and the unit ready, then goes to the DVD or the CD reader. The CD reader can also look at
// the disc itself for the mode of a data track and for the last block that really belongs to a
// track, using the same block loop as ReadTrack. That loop follows the track number in the Q
// sub-channel, so it depends on the sub-channel conversion. The record's entries are counted from
// 0, while the track argument of ReadTrack counts them from 1.
constexpr const char* kSource = "cdb/src/Ccdb_Core";
constexpr unsigned int kTocBufferSize = 16384;
constexpr unsigned int kProbeBlocks = 300;
constexpr unsigned int kRawBlock = 2352;
// A raw block of 2352 bytes and the longest sub-channel, 96 bytes.
constexpr unsigned int kReadBuffer = 2448;
constexpr int kMaxEntries = 100;
// Blocks in a row that name another track before a track read gives up.
constexpr int kForeignLimit = 9;

// The closing log line of a failed call; the status itself is returned by the caller.
void Fail(const char* function, int status) {
    CDB_LOG_AT(kSource, function, "Exiting  with failure, error code %d(0x%04X).\n", status,
               Hx(status));
}

// The binary time of an address; outside the disc's times FF:FF:FF.
void TimeOf(int address, unsigned char time[4]) {
    LBAToMSF(address, time);
    time[3] = 0;
}

int AddressOf(const unsigned char* msf) {
    // 75 frames to a second, 4500 to a minute, with address 0 at 00:02:00. Times from minute 90 on
    // stand for the addresses before the disc's start: 99:59:74 is 449999 frames and gives -151.
    int frames = msf[0] * 4500 + msf[1] * 75 + msf[2];
    return msf[0] >= 90 ? frames - 450150 : frames - 150;
}

// Owns one allocation of the OS wrapper.
struct Allocation {
    // The memory starts out zeroed. A failed allocation leaves data null, which the user has to
    // test before the first access.
    explicit Allocation(size_t size)
        : data(static_cast<unsigned char*>(OsWrap_AllocateMemory(size))) {
        if (data) {
            std::memset(data, 0, size);
        }
    }
    ~Allocation() { OsWrap_FreeMemory(data); }
    // A copy would free the same memory a second time.
    Allocation(const Allocation&) = delete;
    Allocation& operator=(const Allocation&) = delete;
    unsigned char* data;
};

// The track number (BCD) of a block's Q sub-channel when its ADR is 1, else
// -1.
int QTrack(const unsigned char* q) {
    // The ADR is in the low four bits here, the control bits in the high ones. Blocks with another
    // ADR carry things such as a catalogue number instead of a track number. With 41 12 as the
    // first two bytes the result is 12.
    if ((q[0] & 0x0F) != 1) {
        return -1;
    }
    return Ccdb_Core::FromBCD(q[1]);
}

}  // namespace

// Each of the 96 raw bytes holds one bit of every channel, P in the highest bit and W in the
// lowest. Eight raw bytes in a row therefore give one byte of each channel, the first raw byte
// supplying its highest bit. For Q, channel 1, the bit is 0x40: if only raw bytes 1 and 7 of a
// group have it set, the result is 0x41.
void Ccdb_Core::DeinterleaveRawPWSubChannel(const _CDB_RAW_PW_SUBCHANNEL* in,
                                            _CDB_PW_SUBCHANNEL* out, unsigned int count) {
    for (unsigned int k = 0; k < count; ++k) {
        const unsigned char* raw = in[k].bytes;
        _CDB_PW_SUBCHANNEL result = {};
        for (int c = 0; c < 8; ++c) {
            for (int i = 0; i < 12; ++i) {
                unsigned char value = 0;
                for (int b = 0; b < 8; ++b) {
                    value =
                        static_cast<unsigned char>(value << 1 | ((raw[8 * i + b] >> (7 - c)) & 1));
                }
                result.channels[c][i] = value;
            }
        }
        // Through a copy, so that in and out may be the same records.
        out[k] = result;
    }
}

// Tests in a fixed order, initialization, open session, drive number, and returns the first
// failure, which it has already logged. After a 0 the caller can use GetDevice(drive) without a
// null test.
int Ccdb_Core::CheckIdle(const char* function, unsigned char drive) {
    int status = 0;
    if (m_ulongInitStatus != 0) {
        status = static_cast<int>(m_ulongInitStatus);
        CDB_LOG_AT(kSource, function,
                   "EXITing with failure, was not initialized properly, status %ld ( 0x%X )\n",
                   Ld(status), Hx(status));
    } else if (m_intBusy) {
        status = CDB_WRONG_STATE;
        CDB_LOG_AT(kSource, function,
                   "EXITing with failure, session is opened already, status %ld ( 0x%X )\n",
                   Ld(status), Hx(status));
    } else if (GetDevice(drive) == nullptr) {
        status = CDB_BAD_DRIVE;
        CDB_LOG_AT(kSource, function,
                   "EXITing with failure, drive %ld is out of range %ld, status %ld ( 0x%X )\n",
                   Ld(drive), Ld(m_intDriveCount), Ld(status), Hx(status));
    }
    return status;
}

// The branches form a chain: each call runs only if the ones before it left status at 0, so the
// device is not touched after a failed check. CD tables are read with flags 0, without reading any
// track data.
int Ccdb_Core::GetTOCInfo(unsigned char drive, _CDB_TOC_INFO* toc) {
    int status = CheckIdle("GetTOCInfo", drive);
    if (status != 0) {
        // Logged by the check.
    } else if (toc == nullptr) {
        status = CDB_INVALID;
    } else if ((status = GetDevice(drive)->TestUnitReady()) != 0) {
        CDB_LOG_AT(kSource, "GetTOCInfo",
                   "EXITing with failure, TestUnitReady() failed, status %ld ( 0x%X )\n",
                   Ld(status), Hx(status));
    } else if (GetDevice(drive)->IsDvd()) {
        status = ReadTOCForDVD(drive, toc);
    } else {
        status = ReadTOCForCD(drive, toc, 0);
    }
    if (status != 0) {
        Fail("GetTOCInfo", status);
    }
    return status;
}

// Makes the checks itself, so it does not depend on GetTOCInfo having run. Flag 0x1 reads the
// first block of each data track for its mode, flag 0x2 looks for the real end of each track.
// Without 0x1 dataMode stays 0, and blockSize is then 2352.
int Ccdb_Core::ReadTOCForCD(unsigned char drive, _CDB_TOC_INFO* toc, unsigned int flags) {
    const char* fn = "ReadTOCForCD";
    int status = 0;
    if (m_ulongInitStatus != 0) {
        status = static_cast<int>(m_ulongInitStatus);
        CDB_LOG_AT(kSource, fn,
                   "Core was not initialized properly, breaking execution with failure, error "
                   "code %d(0x%04X).\n",
                   status, Hx(status));
        Fail(fn, status);
        return status;
    }
    if (m_intBusy) {
        status = CDB_WRONG_STATE;
        CDB_LOG_AT(kSource, fn,
                   "Session is opened already, breaking execution with failure, error code "
                   "%d(0x%04X).\n",
                   status, Hx(status));
        Fail(fn, status);
        return status;
    }
    Ccdb_Device* device = GetDevice(drive);
    if (device == nullptr) {
        status = CDB_BAD_DRIVE;
        CDB_LOG_AT(kSource, fn, "Drive %ld is out of range %ld.\n", Ld(drive), Ld(m_intDriveCount));
        CDB_LOG_AT(kSource, fn, "Error, breaking execution with failure, error code %d(0x%04X).\n",
                   status, Hx(status));
        Fail(fn, status);
        return status;
    }
    if (toc == nullptr) {
        Fail(fn, CDB_INVALID);
        return CDB_INVALID;
    }
    if ((status = device->TestUnitReady()) != 0) {
        CDB_LOG_AT(kSource, fn,
                   "TestUnitReady() failed, breaking execution with failure, error code "
                   "%d(0x%04X).\n",
                   status, Hx(status));
        Fail(fn, status);
        return status;
    }
    // Cleared only after the checks, so a call refused by them leaves the caller's record as it
    // was. A later failure leaves filled at 0.
    std::memset(toc, 0, sizeof *toc);
    Allocation buffer(kTocBufferSize);
    Allocation probe(static_cast<size_t>(kProbeBlocks) * kRawBlock);
    if (buffer.data == nullptr || probe.data == nullptr) {
        CDB_LOG_AT(kSource, fn, "Failed to allocate %d bytes, aborting.\n",
                   buffer.data == nullptr ? static_cast<int>(kTocBufferSize)
                                          : static_cast<int>(kProbeBlocks * kRawBlock));
        Fail(fn, CDB_NO_MEMORY);
        return CDB_NO_MEMORY;
    }
    if ((status = device->ReadTOCForCD(buffer.data, kTocBufferSize, 1, 2, 0)) != 0) {
        CDB_LOG_AT(kSource, fn,
                   "ReadTOC() failed, breaking execution with failure, error code %d(0x%04X).\n",
                   status, Hx(status));
        Fail(fn, status);
        return status;
    }
    const unsigned int length = GetBE16(buffer.data);
    // The length does not count its own two bytes but does count the two session numbers after it.
    if (length <= 5) {
        CDB_LOG_AT(kSource, fn, "TOC size %ld UCHARs, expected at least %ld UCHARs!!!\n",
                   Ld(static_cast<int>(length)), Ld(6));
        Fail(fn, CDB_INVALID);
        return CDB_INVALID;
    }
    // The drive may claim more than the buffer holds: only what arrived is
    // read.
    const unsigned int usable = std::min(length, kTocBufferSize - 2);
    // Eleven bytes for each descriptor, after the two session numbers: a length of 46 gives (46 -
    // 2) / 11 = 4.
    const unsigned int descriptors = (usable - 2) / 11;
    const unsigned char* d = buffer.data + 4;
    int leadOut = 0;
    for (unsigned int n = 0; n < descriptors; ++n, d += 11) {
        toc->sessionCount = std::max(toc->sessionCount, d[0]);
        const unsigned char point = d[3];
        // The start of a session's lead-out. It is kept for the track descriptors that come after
        // it, because the session's last track ends one block before it.
        if (point == 0xA2) {
            leadOut = AddressOf(d + 8);
            continue;
        }
        // Other special points are passed over; only track numbers make entries.
        if (point < 1 || point > 100) {
            continue;
        }
        if (toc->trackCount >= kMaxEntries) {
            CDB_LOG_AT(kSource, fn, "WARNING! More than %d tracks, the rest is left out.\n",
                       kMaxEntries);
            break;
        }
        _CDB_TOC_ENTRY& e = toc->entries[toc->trackCount];
        e.start = AddressOf(d + 8);
        e.startTime[0] = d[8];
        e.startTime[1] = d[9];
        e.startTime[2] = d[10];
        // A track ends just before its follower, provided the next descriptor names the following
        // number: with track 2 at 15000, track 1 ends at 14999. Otherwise the lead-out gives the
        // end. A pause before the follower counts into this range, which is why the end can be
        // probed below.
        const bool nextIsFollower = n + 1 < descriptors && d[11 + 3] == point + 1;
        e.end = (nextIsFollower ? AddressOf(d + 11 + 8) : leadOut) - 1;
        TimeOf(e.end, e.endTime);
        e.trackNumber = point;
        e.session = d[0];
        // In a descriptor the ADR is the high half and the control bits the low half, the reverse
        // of the Q bytes that QTrack reads. 0x14 means ADR 1 and a data track.
        const unsigned char adr = d[1] >> 4;
        const unsigned char control = d[1] & 0x0F;
        e.catalogueEntry = adr == 2;
        e.recordingCodeEntry = adr == 3;
        e.dataTrack = (control & 0x04) ? 1 : 0;
        e.audioTrack = e.dataTrack ? 0 : 1;
        // These fields keep the bit itself rather than 1, so a set fourChannel is 8 and a set
        // copyPermitted is 2.
        e.fourChannel = e.audioTrack ? (control & 0x08) : 0;
        e.preEmphasis = e.audioTrack ? (control & 0x01) : 0;
        e.copyPermitted = control & 0x02;
        // The default when the end is not probed or the probe fails.
        e.copyEnd = e.end;
        std::memcpy(e.copyEndTime, e.endTime, sizeof e.copyEndTime);
        unsigned char submode = 0;
        if ((flags & 0x1) && e.dataTrack) {
            std::memset(probe.data, 0, kRawBlock);
            // Asks for sync and headers only. Byte 15, after 12 bytes of sync and 3 of address, is
            // the mode, and byte 18 is the submode of a mode 2 block.
            status = device->ReadCD(0, e.start, 1, 0, 0, 0, 3, 1, 0, probe.data, kRawBlock);
            if (status != 0) {
                CDB_LOG_AT(kSource, fn, "WARNING! ReadCD() failed, status %ld ( 0x%X )\n",
                           Ld(status), Hx(status));
                // A failed read is only a warning: the track is taken as mode 1 and the table goes
                // on.
                e.dataMode = 1;
            } else {
                e.dataMode = probe.data[15] & 0x03;
                submode = probe.data[18];
            }
        }
        // Counted before the probe of its end, which reads it as a track of
        // the record.
        toc->trackCount++;
        if ((flags & 0x2) && e.end >= e.start) {
            // The last blocks up to the end; a short track is read whole.
            const int length = e.end - e.start + 1;
            // A track of 1000 blocks is read from offset 700 for 300 blocks, one of 120 from
            // offset 0 for 120. The count can thus not exceed what the probe buffer holds.
            int offset = std::max(0, length - static_cast<int>(kProbeBlocks));
            unsigned int count = static_cast<unsigned int>(length - offset);
            if (ReadTrackBlocks(device, toc->trackCount, e, probe.data, offset, &count, 4) == 0 &&
                count > 0) {
                // The count comes back without the blocks found to be another track's: start 0,
                // offset 700 and 288 blocks give 987.
                e.copyEnd = e.start + offset + static_cast<int>(count) - 1;
                TimeOf(e.copyEnd, e.copyEndTime);
            }
        }
        if (e.dataMode == 2) {
            // Submode bit 0x20 marks form 2, which has 2324 bytes of user data where form 1 has
            // 2048 and more error correction.
            const bool form2 = (submode & 0x20) != 0;
            e.form = form2 ? 2 : 1;
            e.blockSize = form2 ? 2324 : 2048;
        } else {
            e.blockSize = e.dataMode == 1 ? 2048 : 2352;
        }
        e.present = 1;
    }
    toc->filled = 1;
    // Not status, which may still hold the error of a mode probe that gave only a warning.
    return 0;
}

// Tests the drive and the record but neither the initialization nor an open session; GetTOCInfo
// does that before calling.
int Ccdb_Core::ReadTOCForDVD(unsigned char drive, _CDB_TOC_INFO* toc) {
    const char* fn = "ReadTOCForDVD";
    Ccdb_Device* device = GetDevice(drive);
    if (device == nullptr || toc == nullptr) {
        const int status = device == nullptr ? CDB_BAD_DRIVE : CDB_INVALID;
        Fail(fn, status);
        return status;
    }
    std::memset(toc, 0, sizeof *toc);
    Allocation info(4096);
    Allocation track(4096);
    if (info.data == nullptr || track.data == nullptr) {
        CDB_LOG_AT(kSource, fn, "Failed to allocate %d bytes, aborting.\n", 4096);
        Fail(fn, CDB_NO_MEMORY);
        return CDB_NO_MEMORY;
    }
    if (device->ReadDiscInfo(info.data, 4096) != 0) {
        // Without disc information the session count is 0, and the track queries below decide what
        // the record gets.
        std::memset(info.data, 0, 4096);
    }
    const unsigned char sessions = info.data[4];
    toc->sessionCount = sessions;
    // Provisional: each way out below sets the track count to the entries really made.
    toc->trackCount = sessions;
    // The entry of data track `number`, which is its session's number too.
    auto add = [](_CDB_TOC_ENTRY& e, unsigned int number, int start, int end) {
        e.trackNumber = static_cast<unsigned char>(number);
        e.session = static_cast<unsigned char>(number);
        e.start = start;
        e.end = end;
        TimeOf(e.start, e.startTime);
        TimeOf(e.end, e.endTime);
        e.dataTrack = 1;
        // The same value the CD reader gets from its control bit, so both kinds of disc read
        // alike.
        e.copyPermitted = 2;
        e.dataMode = 1;
        e.form = 0;
        e.blockSize = 2048;
        e.present = 1;
    };
    // This first query only decides between the two ways of filling the record; the loop below
    // asks for track 1 again.
    int status = device->ReadTrackInfo(track.data, 4096, 1, 1);
    if (status != 0) {
        // A pressed disc tells no tracks: it is one track over its capacity.
        unsigned int last = 0;
        unsigned int blockLength = 0;
        status = device->GetCapacityInfo(&last, &blockLength);
        if (status != 0) {
            CDB_LOG_AT(kSource, fn,
                       "Failed to GetCapacityInfo for DVD TOC, breaking execution with failure, "
                       "error code %d(0x%04X).\n",
                       status, Hx(status));
            last = 0;
        }
        // READ CAPACITY gives the last block, not the count.
        add(toc->entries[0], 1, 0, status == 0 ? static_cast<int>(last) : -1);
        toc->trackCount = 1;
        toc->sessionCount = std::max<unsigned char>(toc->sessionCount, 1);
        toc->filled = 1;
        toc->dvd = 1;
        if (status != 0) {
            Fail(fn, status);
        }
        return status;
    }
    // Only the entries made count: the rest were never read.
    auto finish = [toc, fn](int count, int status) {
        toc->trackCount = static_cast<unsigned char>(count);
        toc->sessionCount = static_cast<unsigned char>(count);
        toc->filled = 1;
        toc->dvd = 1;
        if (status != 0) {
            CDB_LOG_AT(kSource, fn,
                       "Failed to ReadTrackInfo for DVD TOC, breaking execution with failure, "
                       "error code %d(0x%04X).\n",
                       status, Hx(status));
            Fail(fn, status);
        }
        return status;
    };
    // Track 1 answered but no session was counted: an empty table, not an error.
    if (sessions == 0) {
        return finish(0, 0);
    }
    int next = 0;
    // Entries are packed: if track 2 of three is skipped, entries 0 and 1 hold the numbers 1 and
    // 3, so an index does not tell the track number.
    for (unsigned int i = 1; i <= sessions && next < kMaxEntries; ++i) {
        std::memset(track.data, 0, 4096);
        status = device->ReadTrackInfo(track.data, 4096, 1, i);
        if (status != 0) {
            return finish(next, status);
        }
        const unsigned int size = GetBE32(track.data + 24);
        const unsigned int free = GetBE32(track.data + 16);
        const int start = static_cast<int>(GetBE32(track.data + 8));
        int blank = 0;
        int nwaValid = 0;
        unsigned int freeBlocks = 0;
        int nextWritable = 0;
        unsigned char number = 0;
        unsigned int trackSize = 0;
        device->DumpAndParseTrackInfo(track.data, &blank, &nwaValid, &freeBlocks, &nextWritable,
                                      &number, &trackSize);
        // A size equal to the free blocks means that nothing has been written. Past this test size
        // is at least 1, so the end computed below cannot lie before the start.
        if (size == 0 || size == free || blank) {
            CDB_LOG_AT(kSource, fn,
                       "Track %d is zero sized or empty, skipping it. Total %d, free %d, blank "
                       "%d.\n",
                       static_cast<int>(i - 1), static_cast<int>(size), static_cast<int>(free),
                       blank);
            continue;
        }
        // Computed in 64 bits, as start and size are 32-bit numbers from the drive. The limit also
        // catches a start that turned negative in the int above, since the end is then past
        // 0x7FFFFFFF too.
        const long long last = static_cast<long long>(GetBE32(track.data + 8)) + size - 1;
        if (last > 0x7FFFFFFF) {
            // No disc has such addresses: the drive's answer is not one.
            return finish(next, CDB_INVALID);
        }
        add(toc->entries[next++], i, start, static_cast<int>(last));
    }
    return finish(next, 0);
}

// Reads one block at a time and puts 2352 bytes of each into buffer, which must have room for
// *count of them; the sub-channel is used here and not returned. On return *count is the number of
// blocks that count as read, also after an error. Mode 4 asks for the ready Q data, any other
// value for raw P to W, so ReadTrack checks the mode first.
int Ccdb_Core::ReadTrackBlocks(Ccdb_Device* device, unsigned char track,
                               const _CDB_TOC_ENTRY& entry, unsigned char* buffer, int startOffset,
                               unsigned int* count, unsigned int mode) {
    const char* fn = "ReadTrack";
    const unsigned int wanted = *count;
    if (wanted == 0) {
        return 0;
    }
    unsigned char block[kReadBuffer];
    int foreign = 0;
    unsigned int j = 0;
    for (;; ++j) {
        // In 64 bits, so that a large offset cannot overflow and slip past the comparison with the
        // end.
        const long long address = static_cast<long long>(entry.start) + startOffset + j;
        if (address > entry.end) {
            break;
        }
        std::memset(block, 0, sizeof block);
        // The whole 2352 bytes of any block type: sync, headers, user data
        // and the error-correction bytes for data, the samples for audio.
        const int status = device->ReadCD(0, static_cast<int>(address), 1, 0, 1, 1, 3, 1,
                                          mode == 4 ? 2 : 1, block, sizeof block);
        if (status != 0) {
            CDB_LOG_AT(kSource, fn, "EXITing with failure, ReadCD() failed, status %ld ( 0x%X )\n",
                       Ld(status), Hx(status));
            *count = j;
            return status;
        }
        std::memcpy(buffer + static_cast<size_t>(j) * kRawBlock, block, kRawBlock);
        unsigned char q[12];
        if (mode == 4) {
            std::memcpy(q, block + kRawBlock, sizeof q);
        } else {
            // The raw form needs sorting into channels first; channel 1 is Q. Its 96 bytes end
            // exactly at the end of the 2448-byte block.
            _CDB_PW_SUBCHANNEL pw;
            DeinterleaveRawPWSubChannel(
                reinterpret_cast<const _CDB_RAW_PW_SUBCHANNEL*>(block + kRawBlock), &pw, 1);
            std::memcpy(q, pw.channels[1], sizeof q);
        }
        const int number = QTrack(q);
        // A block without a track number neither adds to the run of foreign blocks nor ends it.
        if (number >= 0) {
            if (number == track) {
                foreign = 0;
            } else if (foreign > kForeignLimit) {
                break;
            } else {
                ++foreign;
            }
        }
        // Reaching the wanted count returns it in full; foreign blocks are taken off only when the
        // loop ends by a break.
        if (j + 1 >= wanted) {
            *count = j + 1;
            return 0;
        }
    }
    // Blocks of another track at the end do not belong to this one.
    *count = j - static_cast<unsigned int>(foreign);
    return 0;
}

// On input *count is the number of blocks wanted, on output the number read, and *startOffset is
// relative to the track's start. A null buffer is accepted only with a count of 0. The record
// comes from the caller, normally filled by GetTOCInfo for the same disc.
int Ccdb_Core::ReadTrack(unsigned char drive, unsigned char track, _CDB_TOC_INFO* toc,
                         unsigned char* buffer, int* startOffset, unsigned int* count,
                         unsigned int mode) {
    const char* fn = "ReadTrack";
    int status = CheckIdle(fn, drive);
    if (status != 0) {
        // Logged by the check.
    } else if (toc == nullptr || startOffset == nullptr || count == nullptr ||
               (buffer == nullptr && *count != 0)) {
        status = CDB_INVALID;
    } else if ((status = GetDevice(drive)->TestUnitReady()) != 0) {
        CDB_LOG_AT(kSource, fn, "TestUnitReady() failed\n");
    } else if (track < 1 || track > toc->trackCount || track > kMaxEntries) {
        status = CDB_INVALID;
    } else if (mode != 4 && mode != 8) {
        CDB_LOG_AT(kSource, fn, "Only raw PQ or raw + raw PW read modes supported (not %08X).\n",
                   mode);
        status = CDB_INVALID;
    } else {
        status = ReadTrackBlocks(GetDevice(drive), track, toc->entries[track - 1], buffer,
                                 *startOffset, count, mode);
    }
    if (status != 0) {
        Fail(fn, status);
    }
    return status;
}

int Ccdb_Core::GetSupportedReadModes(unsigned char drive, unsigned int* modes) {
    const char* fn = "GetSupportedReadModes";
    int status = CheckIdle(fn, drive);
    if (status != 0) {
        // Logged by the check.
    } else if (modes == nullptr) {
        status = CDB_INVALID;
    } else if ((status = GetDevice(drive)->TestUnitReady()) != 0) {
        CDB_LOG_AT(kSource, fn,
                   "EXITing with failure, TestUnitReady() failed, status %ld ( 0x%X )\n",
                   Ld(status), Hx(status));
    }
    if (status != 0) {
        Fail(fn, status);
        return status;
    }
    {
        Allocation toc(sizeof(_CDB_TOC_INFO));
        if (toc.data == nullptr) {
            CDB_LOG_AT(kSource, fn, "Failed to allocate %d bytes, aborting.\n",
                       static_cast<int>(sizeof(_CDB_TOC_INFO)));
            Fail(fn, CDB_NO_MEMORY);
            return CDB_NO_MEMORY;
        }
        // The table itself is not used: the call only has to succeed before the probes start. The
        // block around it frees the memory before them.
        status = GetTOCInfo(drive, reinterpret_cast<_CDB_TOC_INFO*>(toc.data));
        if (status != 0) {
            CDB_LOG_AT(kSource, fn,
                       "EXITing with failure, GetTOCInfo() failed, status %ld ( 0x%X )\n",
                       Ld(status), Hx(status));
            Fail(fn, status);
            return status;
        }
    }
    Ccdb_Device* device = GetDevice(drive);
    struct Probe {
        int sync;
        unsigned char headers;
        int userData;
        int edcEcc;
        unsigned char subChannel;
        unsigned int adds;
    };
    // The sub-channel alone also proves the raw reads it comes with.
    static const Probe kProbes[] = {
        {1, 3, 1, 1, 0, 0x02}, {1, 3, 1, 1, 2, 0x04}, {1, 3, 1, 1, 1, 0x08},
        {0, 0, 0, 0, 2, 0x16}, {0, 0, 0, 0, 1, 0x32},
    };
    // Bit 0x1 is set without a probe. If only the first two probes succeed, the result is 0x7.
    unsigned int value = 0x1;
    // Room for the main data and the longest sub-channel.
    unsigned char block[kReadBuffer];
    for (const Probe& p : kProbes) {
        std::memset(block, 0, sizeof block);
        // Each probe reads the one block at address 0. A refusal is an answer here, not a reason
        // to stop, so the remaining probes still run.
        status = device->ReadCD(0, 0, 1, 0, p.edcEcc, p.userData, p.headers, p.sync, p.subChannel,
                                block, sizeof block);
        if (status == 0) {
            value |= p.adds;
        }
    }
    *modes = value;
    if (status != 0) {
        Fail(fn, status);
    }
    return status;
}

int Ccdb_Core::ReadDVDStructures(unsigned char drive, unsigned char* buffer, unsigned int length,
                                 unsigned int address, unsigned char layer, unsigned char format,
                                 unsigned char agid) {
    const char* fn = "ReadDVDStructures";
    int status = 0;
    if (m_ulongInitStatus != 0) {
        status = static_cast<int>(m_ulongInitStatus);
    } else if (m_intBusy) {
        status = CDB_WRONG_STATE;
    } else if (GetDevice(drive) == nullptr) {
        status = CDB_BAD_DRIVE;
    } else if (buffer == nullptr || length == 0 || length > 0xFFFF) {
        status = CDB_INVALID;
    } else if ((status = GetDevice(drive)->TestUnitReady()) != 0) {
        CDB_LOG_AT(kSource, fn, "TestUnitReady() failed.\n");
    } else if ((status = GetDevice(drive)->ReadDVDStructures(
                    buffer, length, static_cast<int>(address), layer, format, agid)) != 0) {
        CDB_LOG_AT(kSource, fn, "ReadDVDStructures() failed.\n");
    }
    if (status != 0) {
        Fail(fn, status);
    }
    return status;
}
