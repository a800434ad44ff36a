// The exported drive functions: media, speeds, erase, reads and the tray,
// each a guard and a forward to the core.
#include <climits>

#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_private.h"

namespace {

// Turns C calls on a numbered drive into method calls on the shared g__PCcdb_Core, after checks
// that stop a bad call early. A call passes the state guard first, then the drive range check, and
// reaches the core with the number narrowed to 8 bits. Reads go through one common path that also
// compares the buffer with the request. The tray, lock and error recovery calls additionally need
// the library to be initialized and log the status the core returns. The file keeps no state of
// its own.
constexpr const char* kSource = "cdb/src/cdb";

// The guard of the functions that need the core.
bool HaveCore(const char* function) {
    if (g__PCcdb_Core != nullptr) {
        return true;
    }
    CDB_LOG("%s(): g__PCcdb_Core was NOT created\n", function);
    return false;
}

// The guard of the functions that need the started library (and the core).
bool Started(const char* function) {
    // The library state is tested before the core pointer, so a call made too early reports
    // CDB_WRONG_STATE whether or not a core exists. Both failures end as false, and the callers
    // turn that into the same code.
    if (!OsWrap_GetIsInitialized()) {
        CDB_LOG(
            "%s(): EXITing with failure, library was NOT initialized properly, status %ld ( "
            "0x%X )\n",
            function, Ld(CDB_WRONG_STATE), Hx(CDB_WRONG_STATE));
        return false;
    }
    return HaveCore(function);
}

// Keeps only the low 8 bits, so DriveInRange must have accepted the number first.
unsigned char DriveOf(int drive) {
    return static_cast<unsigned char>(drive);
}

// A drive number beyond 8 bits would wrap onto another drive.
bool DriveInRange(const char* function, long long drive) {
    // The parameter is long long so that int and unsigned int callers both arrive with their value
    // unchanged: -1 stays negative, and 4294967295 from cdbLockDisc stays large. Both are refused,
    // as is 256, which DriveOf would turn into drive 0.
    if (drive >= 0 && drive <= UCHAR_MAX) {
        return true;
    }
    CDB_LOG("%s(): EXITing with failure, drive %lld is out of range, status %ld ( 0x%X )\n",
            function, drive, Ld(CDB_BAD_DRIVE), Hx(CDB_BAD_DRIVE));
    return false;
}

// Shared body of cdbRead and cdbi_Read. The checks run in a fixed order that decides which code
// the caller sees: core, size, buffer, drive. A null buffer with a size of zero therefore gives
// CDB_INVALID, not CDB_BAD_BUFFER.
int ReadBlocks(const char* function, int drive, void* buffer, int bytes, int block, int blocks) {
    if (!HaveCore("cdbRead")) {
        return CDB_WRONG_STATE;
    }
    if (bytes == 0) {
        CDB_LOG(
            "cdbRead(): Buffer size is zero ( %ld ), this is not allowed, status %ld ( 0x%X )\n",
            Ld(0), Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    // The drive fills blocks x 2048 bytes: the buffer must hold them.
    if (bytes < 0 || blocks <= 0 || block < 0 ||
        static_cast<long long>(blocks) * 2048 > static_cast<long long>(bytes)) {
        // Reached for example by 16 blocks with 32767 bytes, since 16 x 2048 is 32768. The product
        // is taken in 64 bits because 1048576 blocks already give 2147483648, one more than an int
        // holds. A buffer larger than needed passes.
        CDB_LOG(
            "%s(): EXITing with failure, %ld blocks do not fit a buffer of %ld bytes, status "
            "%ld ( 0x%X )\n",
            function, Ld(blocks), Ld(bytes), Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    if (buffer == nullptr) {
        CDB_LOG("%s(): EXITing with failure, no buffer, status %ld ( 0x%X )\n", function,
                Ld(CDB_BAD_BUFFER), Hx(CDB_BAD_BUFFER));
        return CDB_BAD_BUFFER;
    }
    if (!DriveInRange(function, drive)) {
        return CDB_BAD_DRIVE;
    }
    // The byte count goes along with the block count, although the test above has already matched
    // the two.
    return g__PCcdb_Core->Read(DriveOf(drive), buffer, bytes, block, blocks);
}

// Silent on status 0. The source and function names are passed in, so the log entry names the
// exported function and not this helper.
void ExitLine(const char* function, int status) {
    if (status != 0) {
        CDB_LOG_AT(kSource, function, "Exiting  with failure, error code %d(0x%04X).\n", status,
                   Hx(status));
    }
}

}  // namespace

extern "C" {

int cdbGetMediaInfo(int drive, _CDB_MEDIA_INFO* info) {
    if (!HaveCore("cdbGetMediaInfo")) {
        return CDB_WRONG_STATE;
    }
    if (!DriveInRange("cdbGetMediaInfo", drive)) {
        return CDB_BAD_DRIVE;
    }
    // The info pointer is forwarded unchecked, so the core decides what a null one means.
    return g__PCcdb_Core->GetMediaInfo(DriveOf(drive), info);
}

int cdbErase(int drive, int flags) {
    if (!HaveCore("cdbErase")) {
        return CDB_WRONG_STATE;
    }
    if (!DriveInRange("cdbErase", drive)) {
        return CDB_BAD_DRIVE;
    }
    return g__PCcdb_Core->Erase(DriveOf(drive), flags);
}

int cdbGetSpeeds(int drive, unsigned short* currentRead, unsigned short* maximumRead,
                 unsigned short* currentWrite, unsigned short* maximumWrite) {
    if (!HaveCore("cdbGetSpeeds")) {
        return CDB_WRONG_STATE;
    }
    if (!DriveInRange("cdbGetSpeeds", drive)) {
        return CDB_BAD_DRIVE;
    }
    // The four outputs are not touched here; when a guard refuses the call they keep the caller's
    // old values.
    return g__PCcdb_Core->GetSpeeds(DriveOf(drive), currentRead, maximumRead, currentWrite,
                                    maximumWrite);
}

int cdbSetSpeeds(int drive, int readSpeed, int writeSpeed) {
    if (!HaveCore("cdbSetSpeeds")) {
        return CDB_WRONG_STATE;
    }
    if (!DriveInRange("cdbSetSpeeds", drive)) {
        return CDB_BAD_DRIVE;
    }
    return g__PCcdb_Core->SetSpeeds(DriveOf(drive), static_cast<unsigned short>(readSpeed),
                                    static_cast<unsigned short>(writeSpeed));
}

int cdbRead(int drive, void* buffer, int bytes, int block, int blocks) {
    return ReadBlocks("cdbRead", drive, buffer, bytes, block, blocks);
}

int cdbi_Read(int drive, void* buffer, int bytes, int block, int blocks) {
    return ReadBlocks("cdbi_Read", drive, buffer, bytes, block, blocks);
}

int cdbEjectDisc(int drive) {
    if (!Started("cdbEjectDisc")) {
        return CDB_WRONG_STATE;
    }
    // The core is called only when the range check passes. A refused drive takes the same exit as
    // a core failure, so it leaves two log entries, one from DriveInRange and the one below.
    const int status = DriveInRange("cdbEjectDisc", drive)
                           ? g__PCcdb_Core->EjectDisc(DriveOf(drive))
                           : CDB_BAD_DRIVE;
    if (status != 0) {
        CDB_LOG(
            "cdbEjectDisc(): EXITing with failure, g__PCcdb_Core->EjectDisc() failed, status %ld "
            "( 0x%X )\n",
            Ld(status), Hx(status));
    }
    return status;
}

int cdbLoadDisc(int drive) {
    if (!Started("cdbLoadDisc")) {
        return CDB_WRONG_STATE;
    }
    const int status = DriveInRange("cdbLoadDisc", drive) ? g__PCcdb_Core->LoadDisc(DriveOf(drive))
                                                          : CDB_BAD_DRIVE;
    if (status != 0) {
        CDB_LOG(
            "cdbLoadDisc(): EXITing with failure, g__PCcdb_Core->LoadDisc() failed, status %ld ( "
            "0x%X )\n",
            Ld(status), Hx(status));
    }
    return status;
}

int cdbLockDisc(unsigned int drive) {
    if (!Started("cdbLockDisc")) {
        return CDB_WRONG_STATE;
    }
    // The drive is unsigned here, so it is cast directly instead of through DriveOf, which takes
    // an int. The range check has already limited it to 0 to 255.
    const int status = DriveInRange("cdbLockDisc", drive)
                           ? g__PCcdb_Core->LockDisc(static_cast<unsigned char>(drive))
                           : CDB_BAD_DRIVE;
    if (status != 0) {
        CDB_LOG(
            "cdbLockDisc(): EXITing with failure, g__PCcdb_Core->LockDisc( %ld ) failed, status "
            "%ld ( 0x%X )\n",
            static_cast<long>(drive), Ld(status), Hx(status));
    }
    return status;
}

int cdbUnLockDisc(unsigned int drive) {
    if (!Started("cdbUnLockDisc")) {
        return CDB_WRONG_STATE;
    }
    const int status = DriveInRange("cdbUnLockDisc", drive)
                           ? g__PCcdb_Core->UnLockDisc(static_cast<unsigned char>(drive))
                           : CDB_BAD_DRIVE;
    if (status != 0) {
        CDB_LOG(
            "cdbUnLockDisc(): EXITing with failure, g__PCcdb_Core->UnLockDisc( %ld ) failed, "
            "status %ld ( 0x%X )\n",
            static_cast<long>(drive), Ld(status), Hx(status));
    }
    return status;
}

int cdbEnableErrorRecovery(int drive, int enable) {
    if (!Started("cdbEnableErrorRecovery")) {
        return CDB_WRONG_STATE;
    }
    // The enable value passes through as given, and the result is logged by ExitLine instead of a
    // message written out here.
    const int status = DriveInRange("cdbEnableErrorRecovery", drive)
                           ? g__PCcdb_Core->EnableErrorRecovery(DriveOf(drive), enable)
                           : CDB_BAD_DRIVE;
    ExitLine("cdbEnableErrorRecovery", status);
    return status;
}

}  // extern "C"
