// Routines the drivers share that belong to no object: 8.3 names and their
// unique variants, the version banner, sizes for messages, verification and
// discarding of device areas, volume serials, identifiers and number texts.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "core/api/time.h"
#include "vozd/src/fs_records.h"

namespace VOZD {

using api::Result;

// `size` in units (more than 12); `length` -1 for a terminated name.
Result GetShortName(api::IBaseStringManager* sm, uint8_t kind, const void* name, int64_t length,
                    void* buffer, uint32_t size, bool upper, uint32_t* outLength);
Result GetFirstUniqueName(uint8_t kind, void* name, uint32_t* outLength,
                          api::IBaseMemoryManager* mm);
Result GetNextUniqueName(uint8_t kind, void* name, uint32_t* outLength,
                         api::IBaseMemoryManager* mm);
Result GetUniqueNameNumber(uint8_t kind, const void* name, uint32_t* number);

// Null, or the text saying the library cannot run on this processor.
const char* CheckVOZDEndian();
const char* GetVOZDVersion();

// Reads the bytes a driver tells its volume by: a device too short to hold
// them holds no volume of the driver (kErrNotRecognised, so the probe goes
// on to the next), never a read error that would end the probe.
Result ReadProbeBytes(api::IDeviceRWBlock* device, uint64_t offset, void* buffer, size_t length);

// A driver that found a volume of its own kind but will not mount it says
// why, in one line naming what it refused ("XFS: ... bigtime"): the text is
// traced and kept as the thread's last refusal. The facade clears it when a
// probe starts; a caller whose mount failed shows it with the code.
void NoteRefusal(api::IBaseLog* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The last refusal of this thread's probe; "" when none was noted.
const char* LastRefusal();
void ClearRefusal();

// Whole gigabytes; the hundredths (capped at 99) in `hundredths`.
uint64_t FormatSizeGb(uint64_t bytes, uint32_t* hundredths);

// Finds the unreadable sectors of an area. `list` must come in empty (null);
// on return it holds merged ranges ended by a zero-length entry, or null.
// The caller frees it with the manager.
Result VerifyBytes(uint64_t offset, uint64_t length, api::IDeviceRWBlock* device,
                   api::IBaseMemoryManager* mm, api::IMessage* sink, const char* areaName,
                   t_BadBlock** list);
// False only when memory runs out.
bool CheckRange(api::IDeviceRWBlock* device, uint64_t offset, uint64_t length,
                api::IBaseMemoryManager* mm, api::IMessage* sink, uint32_t* count,
                t_BadBlock** list);
Result DiscardRange(uint64_t offset, uint64_t length, api::IDeviceRWBlock* device,
                    api::IMessage* sink, const char* areaName);

// A non-zero volume serial; the same non-zero seed gives the same serial.
// A zero seed draws one from the system's random source.
uint32_t ComputeVolId(uint32_t seed, api::ITime* time);
// Whether a self-relative security descriptor is sound enough to store or
// apply: its revision, owner and group SIDs and present ACLs lie inside it.
bool CheckValidSecurityDescriptor(const uint8_t* descriptor, uint32_t length);
// 16 bytes from the system's random source (marked as a version 4 UUID).
void VOZD_UuidCreate(api::ITime* time, uint8_t out[16]);
// 36 and the text, or 0 when size < 37.
uint32_t VOZD_Guid2String(const uint8_t guid[16], char* buffer, uint32_t size, bool upper);

// Lower-case hex; a null buffer uses a static one (valid until the next call).
const char* U64toAh(uint64_t value, char* buffer);
uint32_t ItoA(uint32_t value, char* buffer, uint32_t maxDigits);
uint32_t ItoW(uint32_t value, uint16_t* buffer, uint32_t maxDigits);
uint32_t AtoI(const char* digits, int32_t n, bool* error);
uint32_t WtoI(const uint16_t* digits, int32_t n, bool* error);
void VOZD_DumpMemory(const void* buffer, uint64_t length);

// A progress sink that does nothing and answers 0 everywhere: no break, no
// answer. The dispatchers use one when the caller gives no sink.
class CEmptyMessage final : public api::IMessage {
public:
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t&, const char*, ...) override { return 0; }
    uint64_t GetMax() override { return 0; }
    int32_t SetPos(const uint64_t&) override { return 0; }
    uint64_t GetPos() override { return 0; }
    int32_t StepIt(const uint64_t&) override { return 0; }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t, const char*, ...) override { return 0; }
    int32_t MessageBox(uint32_t, const char*, ...) override { return 0; }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    bool IsBreak(bool) override { return false; }
    void Destroy() override {}
};

}  // namespace VOZD
