// What the drive and the medium tell about themselves, and the speeds. Not
// provided yet: the commands answer 17, the disc type is unknown.
#include "cdb/src/ccdb_device.h"
#include "cdb/src/cdb_private.h"

_CDB_DISC_TYPE Ccdb_Device::GetInsertedDiscType() {
    return CDB_DISC_UNKNOWN;
}

int Ccdb_Device::IsDvd() {
    const int type = GetInsertedDiscType();
    if ((type >= CDB_DISC_CDROM && type <= CDB_DISC_CDRW) ||
        (type >= CDB_DISC_DDCDROM && type <= CDB_DISC_DDCDRW)) {
        return 0;
    }
    return 1;
}

int Ccdb_Device::GetCapacityInfo(unsigned int*, unsigned int*) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::ReadTrackInfo(void*, unsigned int, int, unsigned int) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::ReadTrackInfoForDVDPLUSRWRAM(unsigned char*, unsigned int) {
    return CDB_NOT_PROVIDED;
}

void Ccdb_Device::DumpAndParseTrackInfo(const unsigned char*, int*, int*, unsigned int*, int*,
                                        unsigned char*, unsigned int*) {}

int Ccdb_Device::GetNextWritableAddress(int* address, int* valid) {
    if (address) {
        *address = m_intNextWritableAddress;
    }
    if (valid) {
        *valid = m_intNextWritableAddressValid;
    }
    return 0;
}

int Ccdb_Device::GetProtectionSystemType(unsigned char*) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::ReadDVDPLUSRDLBoundaryInformation(unsigned int*, int*) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::SendDVDPLUSRDLBoundaryInformation(unsigned int) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::IsCdrwSubtypeSupported(unsigned char) {
    return 0;
}

int Ccdb_Device::GetBufferCapacity(unsigned int*, unsigned int*) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::GetSpeeds(unsigned short*, unsigned short*, unsigned short*, unsigned short*) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::GetCurrentSpeedsForDVD(unsigned short*, unsigned short*) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::SetSpeeds(unsigned short, unsigned short) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::SetSpeedsForDVD(unsigned short, unsigned short) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::SetStreaming(unsigned int, unsigned int, int) {
    return CDB_NOT_PROVIDED;
}
