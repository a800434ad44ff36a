// Closing sessions, formatting, blanking, cache flushing and the tray. Not
// provided yet: every method answers 17.
#include "cdb/src/ccdb_device.h"
#include "cdb/src/cdb_private.h"

int Ccdb_Device::CloseSession() {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::CloseSessionForDVDPLUSROrDVDPLUSRDL(_CDB_DISC_TYPE) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::CloseSessionForMultiSessionDVDR() {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::CloseSessionForMultiSessionDVDRW() {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::CloseSessionForDVD() {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::FlushCache() {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::FormatUnitForDVDPLUSRW() {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::FormatUnitForDVDRAM() {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::BlankForCDRW(int, int) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::BlankForDVDPLUSRW() {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::Erase(int) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::Eject() {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::Load() {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::EnableErrorRecovery(int) {
    return CDB_NOT_PROVIDED;
}
