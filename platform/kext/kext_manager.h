// KextManager's answers about loaded kernel extensions. Which extensions are
// loaded is the simulated Mac's state (system.json, then run/kexts.json).
#pragma once

#include "cf/cf.h"

namespace plat {

// A dictionary from bundle identifier to an information dictionary, for
// each loaded extension named in `kext_identifiers` (all loaded ones when it
// is null). Each information dictionary holds those of "CFBundleIdentifier",
// "CFBundleVersion" and "OSBundleStarted" that `info_keys` names (all of
// them when it is null). An extension that is not loaded is not in the
// answer; null when the machine's state cannot be read. The caller releases
// the answer.
CFDictionaryRef KextManagerCopyLoadedKextInfo(CFArrayRef kext_identifiers, CFArrayRef info_keys);

}  // namespace plat
