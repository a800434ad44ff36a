// The exported write-session functions: guards, then the core's member.
#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr const char* kSource = "cdb/src/cdb";

// Passes the status through unchanged, so a call to the core can be wrapped in it and still be the
// return value. A status of 0 logs nothing.
int ExitLine(const char* function, int status) {
    if (status != 0) {
        CDB_LOG_AT(kSource, function, "Exiting  with failure, error code %d(0x%04X).\n", status,
                   Hx(status));
    }
    return status;
}

}  // namespace

// Contains a return, so it works only in functions that return a status, and must stand before the
// first use of the core. The name has to be a string literal because it is joined to the message
// at compile time.
#define CORE_GUARD(name)                                         \
    do {                                                         \
        if (g__PCcdb_Core == nullptr) {                          \
            CDB_LOG(name "(): g__PCcdb_Core was NOT created\n"); \
            return CDB_WRONG_STATE;                              \
        }                                                        \
    } while (0)

extern "C" {

// The drive and data mode are narrowed to 8 bits on the way, so only their low bytes reach the
// core.
int cdbOpenSession(int drive, int mode, int dataMode) {
    CORE_GUARD("cdbOpenSession");
    return g__PCcdb_Core->OpenSession(static_cast<unsigned char>(drive),
                                      static_cast<unsigned int>(mode),
                                      static_cast<unsigned char>(dataMode));
}

int cdbCreateFile(char* name, int blocks) {
    CORE_GUARD("cdbCreateFile");
    return g__PCcdb_Core->CreateFile(name, blocks);
}

int cdbCreateTracksFile(char* name, int* trackLengths, int trackCount) {
    if (g__PCcdb_Core == nullptr) {
        CDB_LOG_AT(kSource, "cdbCreateTracksFile", "g__PCcdb_Core was NOT created\n");
        return CDB_WRONG_STATE;
    }
    // The core takes an unsigned count, in which -1 would become 4294967295 tracks.
    if (trackCount < 0) {
        return ExitLine("cdbCreateTracksFile", CDB_INVALID);
    }
    return ExitLine(
        "cdbCreateTracksFile",
        g__PCcdb_Core->CreateTracksFile(name, trackLengths, static_cast<unsigned int>(trackCount)));
}

int cdbWrite(void* data, int bytes) {
    CORE_GUARD("cdbWrite");
    // The empty write is the core's end-of-data marker: it stays internal.
    if (bytes == 0) {
        // The caller gets 0, as for a write that worked, but nothing reaches the core.
        CDB_LOG(
            "cdbWrite(): Buffer size is zero ( %ld ), this is not allowed, status %ld ( 0x%X )\n",
            Ld(0), Ld(0), Hx(0));
        return 0;
    }
    // Refused before the cast below, which would turn -1 into a length of 4294967295 bytes.
    if (bytes < 0) {
        return CDB_BAD_BUFFER;
    }
    return g__PCcdb_Core->Write(static_cast<unsigned char*>(data),
                                static_cast<unsigned int>(bytes));
}

int cdbCloseFile(void) {
    CORE_GUARD("cdbCloseFile");
    return g__PCcdb_Core->CloseFile();
}

int cdbCloseSession(void) {
    CORE_GUARD("cdbCloseSession");
    // Session and track share one core member; the argument 1 closes the session, and
    // cdbCloseTrack passes 0 for the track alone.
    return g__PCcdb_Core->CloseSession(1);
}

int cdbCloseTrack(void) {
    CORE_GUARD("cdbCloseTrack");
    return g__PCcdb_Core->CloseSession(0);
}

int cdbGetSessionInfo(unsigned int* freeBlocks, unsigned short* writeSpeed) {
    CORE_GUARD("cdbGetSessionInfo");
    // The short form asks for no next address and hands the core null in its place.
    return ExitLine("cdbGetSessionInfo",
                    g__PCcdb_Core->GetSessionInfo(freeBlocks, writeSpeed, nullptr));
}

int cdbGetSessionInfoEx(unsigned int* freeBlocks, unsigned short* writeSpeed, int* nextAddress) {
    CORE_GUARD("cdbGetSessionInfoEx");
    return g__PCcdb_Core->GetSessionInfo(freeBlocks, writeSpeed, nextAddress);
}

int cdbSetCriticalCallback(CDB_CALLBACK callback, void* context) {
    CORE_GUARD("cdbSetCriticalCallback");
    return g__PCcdb_Core->SetCriticalCallback(callback, context);
}

int cdbSetStatisticCallback(CDB_CALLBACK callback, void* context) {
    CORE_GUARD("cdbSetStatisticCallback");
    return g__PCcdb_Core->SetStatisticCallback(callback, context);
}

int cdbAbort(void) {
    CORE_GUARD("cdbAbort");
    // Once a core exists the answer is 0, whatever the abort meets.
    g__PCcdb_Core->Abort();
    return 0;
}

}  // extern "C"
