// The facts of the simulated Mac that system.json holds:
//
// {
//   "os": { "name": "macOS", "version": "13.6.9", "build": "22G830" },
//   "model": "MacBookPro14,1",                  hw.model
//   "cpu_brand": "Intel(R) Core(TM) ...",       machdep.cpu.brand_string
//   "translated": false,                        sysctl.proc_translated
//   "sip": { "csr_active_config": 0 },          0: SIP fully on
//   "root_volume": "disk0s2",                   BSD name mounted at "/"
//   "t2_controller": false,                     an "Apple T2 Controller" service
//   "battery": { "present": true, "power_source": "AC Power",
//                "charge_percent": 87, "charging": false },
//   "kexts": { "loaded": ["com.veridan-software.tarvex.kext"] }
// }
//
// "os.version", "sip" and "root_volume" are required; the rest have the
// defaults of the struct below. Keys this layer does not know are left for
// other layers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "simmac/json.h"

namespace plat::simmac {

struct Battery {
    bool present = false;
    std::string power_source = "AC Power";  // or "Battery Power"
    int charge_percent = 100;
    bool charging = false;
};

struct SystemInfo {
    std::string os_name = "macOS";
    std::string os_version;  // as written, e.g. "13.6.9"
    int os_major = 0, os_minor = 0, os_patch = 0;
    std::string os_build;
    std::string model;
    std::string cpu_brand;
    bool translated = false;
    uint32_t csr_active_config = 0;
    std::string root_volume;
    bool t2_controller = false;
    Battery battery;
    std::vector<std::string> kexts_loaded;  // as system.json gives them
    json::Value document;                   // the whole file, for other layers
};

// Reads Root()/system.json. On failure answers nothing and sets `error` to a
// message naming the file and the fault.
std::optional<SystemInfo> LoadSystemInfo(std::string* error);

// Parses a system.json text; `name` is used in error messages.
std::optional<SystemInfo> ParseSystemInfo(const json::Value& doc, const std::string& name,
                                          std::string* error);

// Bundle identifiers of the loaded kernel extensions: the "loaded" list of
// run/kexts.json when it has one (the state after loads and unloads), else
// system.json's list.
std::optional<std::vector<std::string>> LoadedKexts(std::string* error);

// The same from a run/kexts.json document already read (under its lock).
std::optional<std::vector<std::string>> KextListOf(const json::Value& state, std::string* error);
// Sets the document's "loaded" list, leaving its other members.
void SetKextList(json::Value& state, const std::vector<std::string>& loaded);

// Marks an extension loaded or not in run/kexts.json, keeping the file's
// other members.
bool SetKextLoaded(const std::string& bundle_id, bool loaded, std::string* error);

}  // namespace plat::simmac
