// Write sessions of a drive: write parameters, cue sheets, staging. Not
// provided yet: every method answers 17.
#include "cdb/src/ccdb_device.h"
#include "cdb/src/cdb_private.h"

int Ccdb_Device::OpenSession(unsigned int, unsigned char) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::SetWriteParameters(unsigned char, unsigned char, int, int, int, int) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::ContinueWithOpenedSession(int*, unsigned int) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::CompileCueSheet(unsigned char*, int, unsigned int*, int) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::CompileAudioCueSheet(unsigned char*, unsigned int*, int*, unsigned int) {
    return CDB_NOT_PROVIDED;
}

void Ccdb_Device::DumpWriteParametersPage(const unsigned char*) {}

void Ccdb_Device::DumpCueSheet(const unsigned char*, unsigned int) {}

int Ccdb_Device::SetWriteBuffering(unsigned int) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_Device::Write(const void*, unsigned int, int, unsigned int) {
    return CDB_NOT_PROVIDED;
}
