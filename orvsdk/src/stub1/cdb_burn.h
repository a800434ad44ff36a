// The engine's burn layer over the CD/DVD library: its start and stop with
// the burn log "cdb.log", the burner list (with the pseudo burners of the
// emulator), the burner record, and the conversion of the library's status
// values into engine result codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cdb/src/cdb_export.h"

extern "C" {

// Called with 0 at start and 1 at stop, the context and two zeros.
typedef uint32_t (*CDB_STATUS_CALLBACK)(uint32_t code, void* context, void* reserved1,
                                        void* reserved2);
// Called with an event number, the archive being burnt and two event
// pointers.
typedef int32_t (*CDB_SESSION_CALLBACK)(uint32_t event, void* archive, void* first, void* second);

// Set by the engine's start flag 0x10: four pseudo burners that write image
// files, 'e' to 'h'.
extern int32_t g_enableCDBEmulator;

#pragma pack(push, 1)
// The engine's burner record, owned by the caller.
struct _CDB_ENGINE_BURNER_INFO {
    uint8_t id;  // filled in by the caller
    uint32_t capabilities;
    char vendor[256];
    char product[256];
};
#pragma pack(pop)
static_assert(sizeof(_CDB_ENGINE_BURNER_INFO) == 517);
static_assert(offsetof(_CDB_ENGINE_BURNER_INFO, capabilities) == 1);
static_assert(offsetof(_CDB_ENGINE_BURNER_INFO, vendor) == 5);
static_assert(offsetof(_CDB_ENGINE_BURNER_INFO, product) == 261);

ORVSDK_API uint32_t CDB_Init(CDB_STATUS_CALLBACK callback, void* context);
ORVSDK_API uint32_t CDB_Done(void);
// count: in, the room in ids; out, the number of ids (also when there was
// not room for all of them: then 0x1001A).
ORVSDK_API uint32_t CDB_GetDrives(uint8_t* ids, uint8_t* count);
ORVSDK_API uint32_t CDB_GetBurnerInfo(_CDB_ENGINE_BURNER_INFO* info);

}  // extern "C"

// One row of the library-to-engine status table.
struct CdbErrorPair {
    int32_t library;
    uint32_t engine;
};
extern const CdbErrorPair cdbErrors[];
extern const size_t cdbErrorCount;

// The engine code of a library status; 0x11018 for a status not in the
// table.
uint32_t convertError(int32_t status);

// The session callback and its archive, installed per backup.
extern CDB_SESSION_CALLBACK g_sessionCallback;
extern void* g_sessionArchive;
// The disc being burnt, 0 for the first.
extern uint32_t g_CurrentDiskNumber;
