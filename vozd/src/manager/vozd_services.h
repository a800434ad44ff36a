// Services that the file-system library offers the engine's components
// beside its registry.
#pragma once

#include <cstdint>

namespace api {

// A lock offered to components; none is offered in this system.
class IMutex {
public:
    virtual void Release() = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;

protected:
    ~IMutex() = default;
};

class IFileIo;
class IInterface;

}  // namespace api

// What the engine entry, which sits above the library, gives it: the sinks
// of the partitioning trace log, the engine's file service, the tracing
// levels of its settings and the switch that holds the engine logs' flushing
// during a mount. Every member may be null: traces then go nowhere, no file
// service is registered, the levels are 0 and nothing is held.
struct VOZDEngineHooks {
    void (*trace)(void* context, uint32_t type, const char* text);
    void (*error)(void* context, int32_t code, const char* file, uint32_t line, const char* text);
    api::IFileIo* (*fileIo)();
    // Settings level bytes (1 to 4 select the masks 31, 63, 127, 255).
    uint8_t (*vozLevel)();
    uint8_t (*iteLevel)();
    uint8_t (*cmgLevel)();
    void (*disableFlushLogs)();
    void (*enableFlushLogs)();
};

// Installed by the engine entry before the library's first use; the record
// is copied. Null clears the hooks.
void VOZD_SetEngineHooks(const VOZDEngineHooks* hooks);
const VOZDEngineHooks& VOZD_GetEngineHooks();

// The registry for id 0, else the registry's service of that id (null when
// absent). The library's manager, which owns the registry, is created on
// first use.
void* VOZD_GetInterface(uint32_t id);

// Null: components run without a lock from the library.
api::IMutex* VOZD_GetMutex();

// Null: operations get no thread service and run on the caller's thread.
void* VOZD_GetThreadService();

// Null: no event service is offered.
void* VOZD_GetEvent();

// Destroys the process-wide deduplication service and forgets it. This
// library keeps none: deduplicated copies bring their own server, which the
// copy that registered it releases.
void VOZD_FreeDedupService();
