#include "engine_services.h"

#include <mutex>
#include <new>

#include "crypto/stub_random.h"

CritAnsProc ExternCritAns = nullptr;
void* ExternPutStat = nullptr;

void StubGetNewGUID(uint8_t guid[16]) {
    static std::mutex mutex;
    static CStubRandom* random = new CStubRandom;
    {
        std::lock_guard lock(mutex);
        random->GetRandomBuf(guid, 16);
    }
    // The third field is little-endian: its top four bits are in byte 7.
    guid[7] = uint8_t((guid[7] & 0x0F) | 0x40);
}
