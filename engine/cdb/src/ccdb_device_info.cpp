// What the drive and the medium tell about themselves, and the speeds.
// Every reply is read within the length the drive gave for it and the
// buffer it was read into: a field beyond either counts as absent.
#include <cstring>

#include "cdb/src/ccdb_device.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr const char* kSource = "cdb/src/Ccdb_Device";
constexpr int kDefaultDvdEnd = 2298495;

// Bytes of a reply whose length field of `fieldSize` bytes counts what
// follows it, bounded by the buffer.
unsigned int ReplyBytes(const unsigned char* reply, unsigned int buffer, int fieldSize) {
    if (buffer < static_cast<unsigned int>(fieldSize)) {
        return 0;
    }
    const uint32_t length = fieldSize == 2 ? GetBE16(reply) : GetBE32(reply);
    const uint64_t total = uint64_t{length} + static_cast<unsigned int>(fieldSize);
    return total < buffer ? static_cast<unsigned int>(total) : buffer;
}

uint32_t GetLE16(const unsigned char* p) {
    return uint32_t{p[1]} << 8 | p[0];
}

_CDB_DISC_TYPE TypeOfProfile(unsigned int profile) {
    switch (profile) {
        case 0x0008:
            return CDB_DISC_CDROM;
        case 0x0009:
            return CDB_DISC_CDR;
        case 0x000A:
            return CDB_DISC_CDRW;
        case 0x0010:
            return CDB_DISC_DVDROM;
        case 0x0011:
        case 0x0015:
        case 0x0016:
            return CDB_DISC_DVDR;
        case 0x0012:
            return CDB_DISC_DVDRAM;
        case 0x0013:
            return CDB_DISC_DVDRW_RESTRICTED;
        case 0x0014:
            return CDB_DISC_DVDRW_SEQUENTIAL;
        case 0x001A:
        case 0x002A:
            return CDB_DISC_DVDPLUSRW;
        case 0x001B:
        case 0x002B:
            return CDB_DISC_DVDPLUSR;
        case 0x0020:
            return CDB_DISC_DDCDROM;
        case 0x0021:
            return CDB_DISC_DDCDR;
        case 0x0022:
            return CDB_DISC_DDCDRW;
        case 0x0041:
            return CDB_DISC_BDR;
        case 0x0043:
            return CDB_DISC_BDRE;
        default:
            return CDB_DISC_UNKNOWN;
    }
}

// The fields of a track information record the layer reads or builds.
void PutTrack(unsigned char* record, unsigned char track, unsigned char session, bool blank,
              bool nwaValid, uint32_t start, uint32_t nwa, uint32_t freeBlocks, uint32_t size) {
    record[2] = track;
    record[3] = session;
    record[6] = static_cast<unsigned char>((record[6] & ~0x40) | (blank ? 0x40 : 0));
    record[7] = static_cast<unsigned char>((record[7] & ~0x01) | (nwaValid ? 0x01 : 0));
    PutBE32(record + 8, start);
    PutBE32(record + 12, nwa);
    PutBE32(record + 16, freeBlocks);
    PutBE32(record + 24, size);
}

int BadTrackNumber(unsigned int number) {
    CDB_LOG_AT(kSource, "ReadTrackInfoForDVDPLUSRWRAM", "Track number %d is bad.\n",
               static_cast<int>(number));
    CDB_LOG_AT(kSource, "ReadTrackInfoForDVDPLUSRWRAM",
               "Exiting  with failure, error code %d(0x%04X).\n", CDB_NO_DEVICE, Hx(CDB_NO_DEVICE));
    return CDB_NO_DEVICE;
}

}  // namespace

_CDB_DISC_TYPE Ccdb_Device::GetInsertedDiscType() {
    Ccdb_MemoryManager buffer(1024);
    unsigned char* b = buffer.GetPUCHARData();
    if (b == nullptr || GetConfiguration(b, 1024, 2, 0) != 0) {
        return CDB_DISC_UNKNOWN;
    }
    // The current profile is bytes 6-7 of the feature header.
    if (ReplyBytes(b, 1024, 4) < 8) {
        return CDB_DISC_UNKNOWN;
    }
    return TypeOfProfile(GetBE16(b + 6));
}

int Ccdb_Device::IsDvd() {
    const int type = GetInsertedDiscType();
    if ((type >= CDB_DISC_CDROM && type <= CDB_DISC_CDRW) ||
        (type >= CDB_DISC_DDCDROM && type <= CDB_DISC_DDCDRW)) {
        return 0;
    }
    return 1;
}

int Ccdb_Device::GetCapacityInfo(unsigned int* lastAddress, unsigned int* blockLength) {
    unsigned char b[128] = {};
    const int status = ReadCapacity(b, sizeof b);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::GetCapacityInfo(): EXITing with failure, ReadCapacity( %p, %ld ) "
            "failed, status %ld ( 0x%X )\n",
            static_cast<void*>(b), Ld(sizeof b), Ld(status), Hx(status));
        return status;
    }
    if (lastAddress) {
        *lastAddress = GetBE32(b);
    }
    if (blockLength) {
        *blockLength = GetBE32(b + 4);
    }
    return 0;
}

int Ccdb_Device::ReadTrackInfo(void* data, unsigned int length, int addressType,
                               unsigned int number) {
    if (data == nullptr && length != 0) {
        return CDB_BAD_BUFFER;
    }
    const _CDB_DISC_TYPE type = GetInsertedDiscType();
    switch (type) {
        case CDB_DISC_DVDROM:
        case CDB_DISC_DVDR:
        case CDB_DISC_DVDRW_RESTRICTED:
        case CDB_DISC_DVDRW_SEQUENTIAL:
        case CDB_DISC_DVDPLUSR:
        case CDB_DISC_DVDPLUSR_DL:
        case CDB_DISC_BDR:
            // These media have no track 255: ask for the last track of the
            // last session.
            if (addressType == 1 && number == 255) {
                Ccdb_MemoryManager buffer(4096);
                unsigned char* info = buffer.GetPUCHARData();
                int status = info ? ReadDiscInfo(info, 4096) : CDB_NO_MEMORY;
                if (status == 0 && ReplyBytes(info, 4096, 2) < 7) {
                    status = CDB_SHORT_IO;
                }
                if (status != 0) {
                    CDB_LOG_AT(kSource, "ReadTrackInfo",
                               "Error, breaking execution with failure, error code %d(0x%04X).\n",
                               status, Hx(status));
                    CDB_LOG_AT(kSource, "ReadTrackInfo",
                               "Exiting  with failure, error code %d(0x%04X).\n", status,
                               Hx(status));
                    return status;
                }
                number = info[6];
            }
            m_ucharLastTrackNumber = static_cast<unsigned char>(number);
            break;
        case CDB_DISC_DVDRAM:
        case CDB_DISC_DVDPLUSRW:
        case CDB_DISC_BDRE: {
            // The built record is 40 bytes; a smaller buffer gets its head.
            unsigned char record[40] = {};
            const bool direct = length >= sizeof record;
            int status = ReadTrackInfoForDVDPLUSRWRAM(
                direct ? static_cast<unsigned char*>(data) : record, number);
            if (status != 0) {
                CDB_LOG_AT(kSource, "ReadTrackInfo",
                           "Error, breaking execution with failure, error code %d(0x%04X).\n",
                           status, Hx(status));
                CDB_LOG_AT(kSource, "ReadTrackInfo",
                           "Exiting  with failure, error code %d(0x%04X).\n", status, Hx(status));
                return status;
            }
            if (!direct && length) {
                std::memcpy(data, record, length);
            }
            return 0;
        }
        default:
            break;
    }
    unsigned char cdb[10] = {0x52};
    cdb[1] = addressType ? 0x01 : 0x00;
    PutBE32(cdb + 2, number);
    PutBE16(cdb + 7, length);
    const int status = ExecuteCDB(cdb, sizeof cdb, data, length, 0);
    if (status != 0) {
        CDB_LOG_AT(kSource, "ReadTrackInfo", "Exiting  with failure, error code %d(0x%04X).\n",
                   status, Hx(status));
    }
    return status;
}

int Ccdb_Device::ReadTrackInfoForDVDPLUSRWRAM(unsigned char* record, unsigned int number) {
    if (record == nullptr) {
        return CDB_BAD_BUFFER;
    }
    unsigned int last = 0;
    unsigned int blockLength = 0;
    int status = GetCapacityInfo(&last, &blockLength);
    if (status != 0) {
        CDB_LOG_AT(kSource, "ReadTrackInfoForDVDPLUSRWRAM",
                   "GetCapacityInfo failed, breaking execution with failure, error code "
                   "%d(0x%04X).\n",
                   status, Hx(status));
        return status;
    }
    std::memset(record, 0, 40);
    PutBE16(record, 40);
    record[6] = 0x01;
    const bool first = number == 1 || number == 255;
    if (last == 0) {
        if (!first) {
            return BadTrackNumber(number);
        }
        PutTrack(record, 1, 1, false, false, 0, 0, 0, 0);
        return 0;
    }

    // What is written already: an ISO 9660 volume, or a UDF partition.
    unsigned char pvd[2048] = {};
    status = Read10(pvd, sizeof pvd, 16, 1);
    bool found = false;
    uint32_t used = 0;  // blocks of the file system
    uint32_t end = 0;   // where the rest of the disc begins
    if (status == 0 && std::memcmp(pvd + 1, "CD001", 5) == 0) {
        used = end = GetLE32(pvd + 80);
        found = true;
    } else {
        if (status != 0) {
            CDB_LOG_AT(kSource, "ReadTrackInfoForDVDPLUSRWRAM",
                       "Read10 finished with failure, error code %d(0x%04X).\n", status,
                       Hx(status));
        }
        CDB_LOG_AT(kSource, "ReadTrackInfoForDVDPLUSRWRAM",
                   "PVD signature 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X is bad.\n", pvd[1], pvd[2],
                   pvd[3], pvd[4], pvd[5]);
        Ccdb_MemoryManager buffer(32768);
        unsigned char* udf = buffer.GetPUCHARData();
        if (udf == nullptr) {
            CDB_LOG_AT(kSource, "ReadTrackInfoForDVDPLUSRWRAM",
                       "Memory allocation failed, breaking execution with failure, error code "
                       "%d(0x%04X).\n",
                       CDB_NO_MEMORY, Hx(CDB_NO_MEMORY));
        } else if ((status = Read10(udf, 32768, 32, 16)) != 0) {
            CDB_LOG_AT(kSource, "ReadTrackInfoForDVDPLUSRWRAM",
                       "Read10 of UDF structures failed, breaking execution with failure, error "
                       "code %d(0x%04X).\n",
                       status, Hx(status));
        } else {
            for (int i = 0; i < 16 && !found; ++i) {
                const unsigned char* d = udf + i * 2048;
                if (GetLE16(d) == 5) {
                    // The rest of the disc begins after the partition, not
                    // at block 0 where the UDF structures are.
                    used = GetLE32(d + 192);
                    const uint64_t after = uint64_t{GetLE32(d + 188)} + used;
                    end = after > last ? last : static_cast<uint32_t>(after);
                    found = true;
                }
            }
        }
    }
    if (!found) {
        if (!first) {
            return BadTrackNumber(number);
        }
        PutTrack(record, 1, 1, true, true, 0, 0, last, 0);
        return 0;
    }
    if (number == 1) {
        PutTrack(record, 1, 1, false, false, 0, 0, 0, used);
        return 0;
    }
    if (number == 2 || number == 255) {
        // A volume size beyond the disc leaves no room, never a wrapped count.
        const uint32_t freeBlocks = end < last ? last - end : 0;
        PutTrack(record, 2, 2, true, true, end, end, freeBlocks, 0);
        return 0;
    }
    return BadTrackNumber(number);
}

void Ccdb_Device::DumpAndParseTrackInfo(const unsigned char* record, int* blank, int* nwaValid,
                                        unsigned int* freeBlocks, int* nextWritable,
                                        unsigned char* trackNumber, unsigned int* trackSize) {
    if (record == nullptr) {
        return;
    }
    // Fields past the record's own length were not sent: they read as 0.
    const unsigned int size = GetBE16(record) + 2u;
    auto byte = [&](unsigned int at) -> unsigned char { return at < size ? record[at] : 0; };
    auto be32 = [&](unsigned int at) -> uint32_t {
        return at + 4 <= size ? GetBE32(record + at) : 0;
    };
    if (blank) {
        *blank = (byte(6) >> 6) & 1;
    }
    if (nwaValid) {
        *nwaValid = byte(7) & 1;
    }
    if (freeBlocks) {
        *freeBlocks = be32(16);
    }
    if (nextWritable) {
        *nextWritable = static_cast<int>(be32(12));
    }
    if (trackNumber) {
        *trackNumber = byte(2);
    }
    if (trackSize) {
        *trackSize = be32(24);
    }
}

int Ccdb_Device::GetNextWritableAddress(int* address, int* valid) {
    if (address) {
        *address = m_intNextWritableAddress;
    }
    if (valid) {
        *valid = m_intNextWritableAddressValid;
    }
    return 0;
}

int Ccdb_Device::GetProtectionSystemType(unsigned char* type) {
    Ccdb_MemoryManager buffer(1024);
    unsigned char* b = buffer.GetPUCHARData();
    int status = b ? ReadDVDStructures(b, 1024, 0, 0, 0x01, 0) : CDB_NO_MEMORY;
    if (status == 0 && ReplyBytes(b, 1024, 2) < 5) {
        status = CDB_SHORT_IO;
    }
    if (status != 0) {
        return status;
    }
    CDB_LOG("Ccdb_Device::GetProtectionSystemType(): ProtectionSystemType is 0x%02X\n", b[4]);
    if (type) {
        *type = b[4];
    }
    return 0;
}

int Ccdb_Device::ReadDVDPLUSRDLBoundaryInformation(unsigned int* layer0Size, int* flag) {
    unsigned char b[12] = {};
    int status = ReadDVDStructures(b, sizeof b, 0, 0, 0x20, 0);
    if (status == 0 && GetBE16(b) < 10) {
        CDB_LOG_AT(kSource, "ReadDVDPLUSRDLBoundaryInformation",
                   "EXITing with failure, response size in UCHARs ( %d ) is less then expected ( "
                   "%d )\n",
                   GetBE16(b), 10);
        status = CDB_INVALID;
    }
    if (status != 0) {
        if (layer0Size) {
            *layer0Size = 0;
        }
        if (flag) {
            *flag = 0;
        }
        CDB_LOG_AT(kSource, "ReadDVDPLUSRDLBoundaryInformation",
                   "Error, breaking execution with failure, error code %d(0x%04X).\n", status,
                   Hx(status));
        CDB_LOG_AT(kSource, "ReadDVDPLUSRDLBoundaryInformation",
                   "Exiting  with failure, error code %d(0x%04X).\n", status, Hx(status));
        return status;
    }
    if (layer0Size) {
        *layer0Size = GetBE32(b + 8);
    }
    if (flag) {
        *flag = (b[4] >> 7) & 1;
    }
    return 0;
}

int Ccdb_Device::SendDVDPLUSRDLBoundaryInformation(unsigned int layer0Size) {
    unsigned char b[12] = {};
    PutBE16(b, 10);
    PutBE32(b + 8, layer0Size);
    const int status = SendDvdStructures(b, sizeof b, 0x20);
    if (status != 0) {
        CDB_LOG_AT(kSource, "SendDVDPLUSRDLBoundaryInformation",
                   "Exiting  with failure, error code %d(0x%04X).\n", status, Hx(status));
    }
    return status;
}

int Ccdb_Device::IsCdrwSubtypeSupported(unsigned char subtype) {
    if (!(m_ulongBurnerFlags & CDB_BURNER_CDRW)) {
        return 0;
    }
    if (m_ucharCdrwSubtypes != 0) {
        return subtype < 8 ? (m_ucharCdrwSubtypes >> subtype) & 1 : 0;
    }
    if (subtype == 0) {
        return 1;
    }
    if (subtype > 2) {
        return 0;
    }
    unsigned char b[8] = {};
    if (GetConfiguration(b, sizeof b, 2, 0x0027) == 0 && GetBE32(b) >= 4) {
        const uint32_t profile = GetBE32(b + 4);
        if (profile > 10 || (subtype == 1 && profile >= 4)) {
            return 1;
        }
    }
    CDB_LOG("Ccdb_Device::Ccdb_Device(): WARNING! GetConfiguration( CD-RW CAV Write ) failed\n");
    return 0;
}

int Ccdb_Device::GetBufferCapacity(unsigned int* size, unsigned int* freeSpace) {
    unsigned char b[12] = {};
    const int status = ReadBufferCapacity(b, sizeof b);
    unsigned int length = 0;
    unsigned int blank = 0;
    if (status == 0) {
        const unsigned int got = ReplyBytes(b, sizeof b, 2);
        length = got >= 8 ? GetBE32(b + 4) : 0;
        blank = got >= 12 ? GetBE32(b + 8) : 0;
    }
    CDB_LOG("Buffer capacity is %d, free %d.\n", static_cast<int>(length), static_cast<int>(blank));
    if (status != 0) {
        CDB_LOG_AT(kSource, "GetBufferCapacity",
                   "Error, breaking execution with failure, error code %d(0x%04X).\n", status,
                   Hx(status));
        CDB_LOG_AT(kSource, "GetBufferCapacity", "Exiting  with failure, error code %d(0x%04X).\n",
                   status, Hx(status));
    }
    if (size) {
        *size = length;
    }
    if (freeSpace) {
        *freeSpace = blank;
    }
    return status;
}

int Ccdb_Device::GetSpeeds(unsigned short* currentRead, unsigned short* maximumRead,
                           unsigned short* currentWrite, unsigned short* maximumWrite) {
    Ccdb_MemoryManager buffer(1024);
    unsigned char* b = buffer.GetPUCHARData();
    const int status = b ? ModeSense10(b, 1024, 0x2A, 0) : CDB_NO_MEMORY;
    if (status != 0) {
        return status;
    }
    const unsigned int got = ReplyBytes(b, 1024, 2);
    const unsigned char* page = b + 8;
    DumpCapabilitiesPage(page);
    auto speed = [&](unsigned int at) -> unsigned short {
        return 8 + at + 2 <= got ? GetBE16(page + at) : 0;
    };
    unsigned short values[4] = {speed(14), speed(8), speed(20), speed(18)};

    const int type = GetInsertedDiscType();
    if (type >= CDB_DISC_DVDROM) {
        CDB_LOG(
            "Ccdb_Device::GetSpeeds(): DVD media ( %ld ) inserted, executing DVD related code\n",
            Ld(type));
        GetCurrentSpeedsForDVD(&values[0], &values[2]);
        int s = SetSpeedsForDVD(0xFFFF, 0xFFFF);
        if (s != 0) {
            CDB_LOG(
                "Ccdb_Device::GetSpeeds(): WARNING! SetSpeedsForDVD( %ld, %ld ) as fastest "
                "failed, status %ld ( 0x%X )\n",
                Ld(0xFFFF), Ld(0xFFFF), Ld(s), Hx(s));
        }
        GetCurrentSpeedsForDVD(&values[1], &values[3]);
        // Put the drive back to where it was.
        s = SetSpeedsForDVD(values[0], values[2]);
        if (s != 0) {
            CDB_LOG(
                "Ccdb_Device::GetSpeeds(): WARNING! SetSpeedsForDVD( %ld, %ld ) as stored "
                "failed, status %ld ( 0x%X )\n",
                Ld(values[0]), Ld(values[2]), Ld(s), Hx(s));
        }
    }
    if (currentRead) {
        *currentRead = values[0];
    }
    if (maximumRead) {
        *maximumRead = values[1];
    }
    if (currentWrite) {
        *currentWrite = values[2];
    }
    if (maximumWrite) {
        *maximumWrite = values[3];
    }
    return 0;
}

int Ccdb_Device::GetCurrentSpeedsForDVD(unsigned short* read, unsigned short* write) {
    // The end performance (bytes 20-23) must lie within what came back.
    constexpr unsigned int kNeed = 20;
    Ccdb_MemoryManager buffer(1024);
    unsigned char* b = buffer.GetPUCHARData();
    if (b == nullptr) {
        return 0;
    }
    for (int pass = 0; pass < 2; ++pass) {
        const bool reading = pass == 0;
        const unsigned char dataType = reading ? 0x10 : 0x14;
        const char* what = reading ? "read" : "write";
        std::memset(b, 0, 1024);
        const int status = GetPerformance(dataType, 0, 0, 1, b, 1024);
        if (status != 0) {
            CDB_LOG(
                "Ccdb_Device::GetCurrentSpeedsForDVD(): WARNING! GetPerformance( 0x%02X, 0x%02X, "
                "%ld, 0x%04X, %p, %ld ) for current %s speed failed, status %ld ( 0x%X )\n",
                dataType, 0, Ld(0), 1, static_cast<void*>(b), Ld(1024), what, Ld(status),
                Hx(status));
            continue;
        }
        const uint32_t length = GetBE32(b);
        if (length < kNeed) {
            CDB_LOG(
                "Ccdb_Device::GetCurrentSpeedsForDVD(): WARNING! Current %s speed returned %ld "
                "UCHARs instead of expected at least %ld UCHARs\n",
                what, static_cast<long>(length), static_cast<long>(kNeed));
            continue;
        }
        const uint32_t start = GetBE32(b + 12);
        const uint32_t end = GetBE32(b + 20);
        CDB_LOG(
            "Ccdb_Device::GetCurrentSpeedsForDVD(): Current %s speed in KBps: %ld, "
            "StartPerformance: %ld, EndPerformance: %ld\n",
            what, static_cast<long>(end & 0xFFFF), static_cast<long>(start),
            static_cast<long>(end));
        unsigned short* out = reading ? read : write;
        if (out) {
            *out = static_cast<unsigned short>(end);
        }
    }
    return 0;
}

int Ccdb_Device::SetSpeeds(unsigned short read, unsigned short write) {
    const int status = SetSpeedsForCD(read, write);
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::SetSpeeds(): WARNING! SetSpeedsForCD( %ld, %ld ) failed, status %ld ( "
            "0x%X )\n",
            Ld(read), Ld(write), Ld(status), Hx(status));
    }
    const int type = GetInsertedDiscType();
    if (type >= CDB_DISC_DVDROM) {
        CDB_LOG(
            "Ccdb_Device::SetSpeeds(): DVD media ( %ld ) inserted, executing DVD related code\n",
            Ld(type));
        const int dvd = SetSpeedsForDVD(read, write);
        if (dvd == 0) {
            return 0;
        }
        CDB_LOG(
            "Ccdb_Device::SetSpeeds(): WARNING! SetSpeedsForDVD( %ld, %ld ) failed, status %ld ( "
            "0x%X )\n",
            Ld(read), Ld(write), Ld(dvd), Hx(dvd));
    }
    if (status != 0) {
        CDB_LOG("Ccdb_Device::SetSpeeds(): EXITing with failure, status %ld ( 0x%X )\n", Ld(status),
                Hx(status));
    }
    return status;
}

int Ccdb_Device::SetSpeedsForDVD(unsigned short read, unsigned short write) {
    int end = kDefaultDvdEnd;
    Ccdb_MemoryManager buffer(1024);
    unsigned char* b = buffer.GetPUCHARData();
    const int status = b ? GetPerformance(0x00, 3, 0, 1, b, 1024) : CDB_NO_MEMORY;
    if (status != 0) {
        CDB_LOG(
            "Ccdb_Device::SetSpeedsForDVD(): WARNING! GetPerformance( 0x%02X, 0x%02X, %ld, %ld, "
            "%p, %ld ) failed, using default DVD capacity, status %ld ( 0x%X )\n",
            0, 3, Ld(0), Ld(1), static_cast<void*>(b), Ld(1024), Ld(status), Hx(status));
    } else if (GetBE32(b) < 16) {
        CDB_LOG(
            "Ccdb_Device::SetSpeedsForDVD(): WARNING! Current write speed returned %ld UCHARs "
            "instead of expected at least %ld UCHARs\n",
            static_cast<long>(GetBE32(b)), 16L);
    } else {
        end = static_cast<int>(GetBE32(b + 12));
        CDB_LOG("Ccdb_Device::SetSpeedsForDVD(): Ending LBA: %ld\n", Ld(end));
    }
    const int result = SetStreaming(read, write, end);
    if (result != 0) {
        CDB_LOG(
            "Ccdb_Device::SetSpeedsForDVD(): EXITing with failure, SetStreaming( %ld, %ld, %ld ) "
            "failed, status %ld ( 0x%X )\n",
            Ld(read), Ld(write), Ld(end), Ld(result), Hx(result));
    }
    return result;
}

int Ccdb_Device::SetStreaming(unsigned int readSize, unsigned int writeSize, int endLba) {
    // One performance descriptor: sizes in KB over times of 1000 ms.
    unsigned char d[28] = {};
    PutBE32(d + 8, static_cast<uint32_t>(endLba));
    PutBE32(d + 12, readSize);
    PutBE32(d + 16, 1000);
    PutBE32(d + 20, writeSize);
    PutBE32(d + 24, 1000);
    unsigned char cdb[12] = {0xB6};
    PutBE16(cdb + 9, sizeof d);
    return ExecuteCDB(cdb, sizeof cdb, d, sizeof d, 1);
}
