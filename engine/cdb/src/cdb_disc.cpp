// The exported disc reads and the raw copy: tables of contents, track reads,
// read modes, DVD structures and cdbDiscCopyRaw, each forwarded to the core.
#include "cdb/src/ccdb_core.h"
#include "cdb/src/cdb.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr const char* kSource = "cdb/src/cdb";

bool HaveCore(const char* function) {
    if (g__PCcdb_Core != nullptr) {
        return true;
    }
    CDB_LOG_AT(kSource, function, "g__PCcdb_Core was NOT created\n");
    return false;
}

int Exit(const char* function, int status) {
    if (status != 0) {
        CDB_LOG_AT(kSource, function, "Exiting  with failure, error code %d(0x%04X).\n", status,
                   Hx(status));
    }
    return status;
}

}  // namespace

extern "C" {

int cdbGetTOCInfo(int drive, _CDB_TOC_INFO* toc) {
    if (!HaveCore("cdbGetTOCInfo")) {
        return CDB_WRONG_STATE;
    }
    return Exit("cdbi_GetTOCInfo",
                g__PCcdb_Core->GetTOCInfo(static_cast<unsigned char>(drive), toc));
}

int cdbi_GetTOCInfo(int drive, _CDB_TOC_INFO* toc) {
    if (!HaveCore("cdbi_GetTOCInfo")) {
        return CDB_WRONG_STATE;
    }
    return Exit("cdbi_GetTOCInfo",
                g__PCcdb_Core->GetTOCInfo(static_cast<unsigned char>(drive), toc));
}

int cdbGetSupportedReadModes(int drive, unsigned int* modes) {
    if (!HaveCore("cdbGetSupportedReadModes")) {
        return CDB_WRONG_STATE;
    }
    return Exit("cdbGetSupportedReadModes",
                g__PCcdb_Core->GetSupportedReadModes(static_cast<unsigned char>(drive), modes));
}

int cdbReadTrack(int drive, int track, _CDB_TOC_INFO* toc, unsigned char* buffer, int* startOffset,
                 unsigned int* count, int mode) {
    if (!HaveCore("cdbReadTrack")) {
        return CDB_WRONG_STATE;
    }
    // A track number beyond a byte is no track of a disc.
    if (track < 0 || track > 0xFF) {
        return Exit("cdbReadTrack", CDB_INVALID);
    }
    return Exit("cdbReadTrack",
                g__PCcdb_Core->ReadTrack(static_cast<unsigned char>(drive),
                                         static_cast<unsigned char>(track), toc, buffer,
                                         startOffset, count, static_cast<unsigned int>(mode)));
}

int cdbReadDVDStructures(int drive, unsigned char* buffer, int length, int address, int layer,
                         int format, int agid) {
    if (!HaveCore("cdbReadDVDStructures")) {
        return CDB_WRONG_STATE;
    }
    if (length <= 0) {
        return Exit("cdbReadDVDStructures", CDB_INVALID);
    }
    return Exit("cdbReadDVDStructures",
                g__PCcdb_Core->ReadDVDStructures(
                    static_cast<unsigned char>(drive), buffer, static_cast<unsigned int>(length),
                    static_cast<unsigned int>(address), static_cast<unsigned char>(layer),
                    static_cast<unsigned char>(format), static_cast<unsigned char>(agid)));
}

int cdbDiscCopyRaw(int source, int destination, int flags,
                   int (*progress)(unsigned int, const void*),
                   int (*status)(unsigned int, const void*), int value) {
    if (!OsWrap_GetIsInitialized() || g__PCcdb_Core == nullptr) {
        CDB_LOG(
            "cdbDiscCopyRaw(): EXITing with failure, library was NOT initialized properly, "
            "status %ld ( 0x%X )\n",
            Ld(CDB_WRONG_STATE), Hx(CDB_WRONG_STATE));
        return CDB_WRONG_STATE;
    }
    return Exit("cdbDiscCopyRaw",
                g__PCcdb_Core->DiscCopyRaw(static_cast<unsigned char>(source),
                                           static_cast<unsigned char>(destination),
                                           static_cast<unsigned int>(flags), progress, status,
                                           static_cast<unsigned int>(value)));
}

}  // extern "C"
