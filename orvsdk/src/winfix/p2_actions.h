// The hardware adjustment's action lists: the XML configuration file that
// names, per device and Windows version, files to copy, rename or delete in
// the Windows folder and keys and values to add to or delete from the
// SYSTEM hive; and the run of those actions on an offline installation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reg/reg.h"
#include "stub1/ptrs_list.h"
#include "stub1/windows_fixups.h"

struct _xmlDoc;
struct _xmlNode;
namespace api {
class IDeviceRWBlock;
}
class CLogFile;
class CModelRoot;
class CPartition;
class IModelLayers;

// Action kinds.
inline constexpr uint32_t kP2FileCopy = 1;
inline constexpr uint32_t kP2FileRename = 2;
inline constexpr uint32_t kP2FileDelete = 3;
inline constexpr uint32_t kP2AddReg = 4;
inline constexpr uint32_t kP2DelReg = 5;

// Flags of the setup information file format.
inline constexpr uint32_t COPYFLG_NO_OVERWRITE = 0x10;
inline constexpr uint32_t COPYFLG_REPLACEONLY = 0x400;
inline constexpr uint32_t FLG_ADDREG_NOCLOBBER = 0x2;
inline constexpr uint32_t FLG_ADDREG_APPEND = 0x8;
inline constexpr uint32_t FLG_ADDREG_OVERWRITEONLY = 0x20;
// Any of these bits.
inline constexpr uint32_t FLG_DELREG_MULTI_SZ_DELSTRING = 0x18002;

// One action of a configuration. The texts point into the parsed document,
// which must outlive the list.
struct _P2_ACTION {
    const char* model = nullptr;      // model.name of the configuration
    const char* deviceId = nullptr;   // its DeviceID
    const char* osText = nullptr;     // its os
    const char* inputPath = nullptr;  // the document's inputfile path
    int32_t configuration = 0;        // 1 for the first configuration with actions
    uint32_t kind = 0;
    uint32_t flags = 0;
    const char* operand1 = nullptr;  // source, or key
    const char* operand2 = nullptr;  // target, or value
    const char* operand3 = nullptr;  // dir, or data
    uint32_t valueType = 0;
};

// The first node, depth first in document order from `start`, whose name is
// `name` (any case). The walk gives up a chain of siblings where it would
// step onto a "configurations" or "configuration" element while looking
// for "inputfile".
_xmlNode* getXmlNodeByName(_xmlNode* start, const char* name);

// Fills `ids` (emptied first) with the texts of the `extraDevices` elements
// (a null-ended list, may be null), then of the DevID elements, found below
// the element `elementName`. True when at least one was found.
bool getP2VDeviceList(_xmlNode* start, const char* elementName, const char* const* extraDevices,
                      PtrsList<char>* ids);

// The registry value type named by the text, or the text's decimal number.
uint32_t getRegTypeByDescription(const char* text);

// Whether the `os` attribute selects the installation; errors of a token
// are logged and end the examination without a match.
bool P2_IsOsMatching(const char* osText, WINVER_FLAGS version, CLogFile* log);

// Loads the configuration file and fills `actions` (emptied first) with the
// actions of the configurations for the devices and the installation's
// version. Devices: `deviceId` when non-empty, else the identifiers below
// the `vendor` element (or General), else none. On success *document holds
// the parsed file (possibly null when nothing was listed); the caller frees
// it with xmlFreeDoc after running the actions. 0, 0x10060 missing
// argument, 0x10023 no such file, 0x10063 the file does not parse or its
// root holds nothing.
uint32_t P2_ParseXmlConfigFile(const char* path, CLogFile* log, _xmlDoc** document,
                               const char* deviceId, PtrsList<_P2_ACTION>* actions,
                               const WINVER_FLAGS* version, const char* vendor,
                               const char* const* extraDevices, bool allowEnciphered);

// What every action of a run works with.
struct P2ActionContext {
    CModelRoot* manager = nullptr;
    CLogFile* log = nullptr;
    WINVER_FLAGS version = 0;
    api::IDeviceRWBlock* volume = nullptr;  // null: the Windows folder is a host path
    const char* windowsDir = nullptr;       // without trailing slash
    const char* cabBase = nullptr;          // Windows folder + "/Driver Cache/"
    char* altCabBase = nullptr;             // 1024 bytes, may be changed by a question
    reg::HREG hive = nullptr;
    uint32_t currentControlSet = 0;  // 0: unknown
    CPartition** driverPartition = nullptr;
    char* driverImagePath = nullptr;  // 1024 bytes
    uint32_t* firstError = nullptr;
    IModelLayers* layers = nullptr;  // break poll; null: none
};

// Process-wide flags that spare the user further questions; each adjustment
// clears them when it starts.
extern uint32_t g_bIgnoreAskVmIso;
extern uint32_t g_bIgnoreAskFile;

// Runs one action: its code (0 also for outcomes tolerated with a warning).
uint32_t makeP2Action(const _P2_ACTION* action, P2ActionContext* context);

// Runs the list; a failed action skips the rest of its configuration.
// 0, 0x10060 without a list, 0x10091 on a break.
uint32_t P2_MakeActions(P2ActionContext* context, const PtrsList<_P2_ACTION>* actions);

// Deletes the key with everything below it.
uint32_t DelRegKeyEx(reg::HREG hive, reg::HKEY key);
