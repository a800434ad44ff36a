// The built-in catalogue of the database's values: a fixed English log name
// and a message number for the display name of each operating system,
// target, configuration format, device type and device subtype; the
// configuration writer of each format and the adjustment slot of each
// device type.
#pragma once

#include <cstddef>
#include <cstdint>

struct P2VSubtypeItem {
    uint32_t subtype;
    const char* logName;
    int32_t message;  // 0: no display name
};

struct P2VSubtypeTable {
    const P2VSubtypeItem* items;
    size_t count;
};

struct P2VOsItem {
    uint32_t os;
    const char* logName;
    int32_t message;
};

struct P2VTargetItem {
    uint32_t target;
    const char* logName;
    int32_t message;
};

struct P2VFormatItem {
    uint32_t format;
    uint32_t configType;  // the configuration writer's type bit
    uint32_t ovfVersion;
    const char* logName;
};

struct P2VDeviceItem {
    uint32_t device;
    const char* logName;
    int32_t message;                  // 0: no display name
    int32_t slot;                     // -1: no slot in the adjustment record
    const P2VSubtypeTable* subtypes;  // null: none
};

inline constexpr size_t kP2VOsCount = 23;
inline constexpr size_t kP2VTargetCount = 10;
inline constexpr size_t kP2VFormatCount = 7;
inline constexpr size_t kP2VDeviceCount = 10;
// Slots of the adjustment record's subtype array.
inline constexpr int32_t kP2VSlotCount = 9;

extern const P2VOsItem g_P2VOSes[kP2VOsCount];
extern const P2VTargetItem g_P2VTargets[kP2VTargetCount];
extern const P2VFormatItem g_P2VFormats[kP2VFormatCount];
extern const P2VDeviceItem g_P2VDevices[kP2VDeviceCount];
extern const P2VSubtypeTable g_ProcessorSubtypes;
extern const P2VSubtypeTable g_IDESubtypes;
extern const P2VSubtypeTable g_SCSISubtypes;
extern const P2VSubtypeTable g_SATASubtypes;
extern const P2VSubtypeTable g_NetworkSubtypes;
extern const P2VSubtypeTable g_FloppySubtypes;

// Each sets *row to 0, then to the value's row when the table holds it.
bool SearchItem_P2VOSes(uint32_t os, size_t* row);
bool SearchItem_P2VTargets(uint32_t target, size_t* row);
bool SearchItem_P2VFormats(uint32_t format, size_t* row);
bool SearchItem_P2VDevices(uint32_t device, size_t* row);

// Log names: kind 0 target, 1 format, 2 OS, 3 device type, 4 the subtype
// `value` of device type `id`. Never null: "" for anything unknown.
const char* P2V_GetLogTxt(uint32_t kind, uint32_t id, uint32_t value);

// The configuration writer's type of a format, and its OVF version through
// `ovfVersion` (may be null); 0 and 0 for an unknown format.
uint32_t P2V_ConvertFormat(uint32_t format, uint32_t* ovfVersion);

// The display name of a message number through the catalogue; "" for 0.
const char* P2V_DisplayName(int32_t message);
// A subtype's row in a device type's table, or null.
const P2VSubtypeItem* P2V_FindSubtype(const P2VDeviceItem& device, uint32_t subtype);
