// The engine's service registry as its components look it up: the registry
// itself, its services by id, and the lock, thread and event services, none
// of which this system offers. The registry is made and owned above this
// floor (its factories need the codec and hash libraries); its owner
// registers here, and the engine entry adds its own services through here.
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

// The owner of the registry and its services.
class IServiceOwner {
public:
    // The registry, made with its services on first use; null when they
    // cannot be made.
    virtual api::IInterface* Registry() = 0;

protected:
    ~IServiceOwner() = default;
};
// Null takes the owner away: every lookup then answers null.
void SetServiceOwner(IServiceOwner* owner);

// The engine's file service, which the owner puts into every registry it
// makes; kept here across the registry's lifetimes. Null: none is put in.
void SetEngineFileService(api::IFileIo* files);
api::IFileIo* GetEngineFileService();

// The registry for id 0, else the registry's service of that id (null when
// absent). The owner makes the registry on first use.
void* VOZD_GetInterface(uint32_t id);

// Null: components run without a lock from the library.
api::IMutex* VOZD_GetMutex();

// Null: operations get no thread service and run on the caller's thread.
void* VOZD_GetThreadService();

// Null: no event service is offered.
void* VOZD_GetEvent();
