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

class IInterface;

}  // namespace api

// The registry for id 0, else the registry's service of that id; null
// while the library's manager (and so its registry) does not exist.
void* VOZD_GetInterface(uint32_t id);

// Null: components run without a lock from the library.
api::IMutex* VOZD_GetMutex();

// Null: operations get no thread service and run on the caller's thread.
void* VOZD_GetThreadService();
