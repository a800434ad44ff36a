// The service registry through which engine components find shared services.
#pragma once

#include <cstdint>

#include "core/api/memory.h"

namespace api {

// Fixed ids of the engine's services.
enum ServiceId : uint32_t {
    kSvcMemoryManager = 0xFB01,    // IMemoryManager
    kSvcStringManager = 0xFB02,    // IStringManager
    kSvcTime = 0xFB03,             // ITime
    kSvcMessage = 0xFB04,          // IMessage, per operation
    kSvcLog = 0xFB05,              // ILog
    kSvcThreadFactory = 0xFB06,    // IThreadFactory (thread.h); never provided here
    kSvcRestartSaver = 0xFB07,     // IRestartSaver, while a volume moves
    kSvcFileIo = 0xFB08,           // IFileIo
    kSvcCompressFactory = 0xFB09,  // ICompressFactory
    kSvcCryptFactory = 0xFB0A,     // ICryptFactory
    kSvcHashFactory = 0xFB0B,      // IHashFactory
    kSvcDedupServer = 0xFB0C,      // IFileBlockDedupServer, per copy
    kSvcPerfCounter = 0xFB0E,      // CPerfCounter; never registered here
    kSvcMaskMiss = 0xFBFF,         // ite::IteStatus of a file copy, its mask callback
};

// Holds pointers only: it never owns or destroys what is registered.
class IInterface {
public:
    virtual void Destroy() = 0;
    virtual void* QueryInterface(uint32_t id) = 0;
    virtual int32_t SaveInterface(uint32_t id, void* service) = 0;

    template <class T>
    T* Query(uint32_t id) {
        return static_cast<T*>(QueryInterface(id));
    }

protected:
    ~IInterface() = default;
};

IInterface* BASE_CreateIInterface(IBaseMemoryManager* mm);

}  // namespace api

namespace core {
api::IInterface* BASE_CreateIInterface(api::IBaseMemoryManager* mm);
}
