// KextManager's answers about loaded kernel extensions, and loading and
// unloading them. Which extensions are loaded is the simulated Mac's state
// (system.json, then run/kexts.json).
//
// run/kexts.json may also script the system's answers to loads, one a load
// in order: "load_answers": [3691020307, "0xDC00801B", 0]. A load takes the
// first answer and gives it back (non-zero: not loaded); with none left the
// load succeeds. Loads and unloads change only "loaded" and "load_answers".
#pragma once

#include <cstdint>

#include "cf/cf.h"

namespace plat {

using OSReturn = int32_t;

inline constexpr OSReturn kOSReturnSuccess = 0;
// The system's kext statuses: its libkern system, kext subsystem.
inline constexpr OSReturn kOSKextReturnInternalError = OSReturn(0xDC008001);
inline constexpr OSReturn kOSKextReturnInvalidArgument = OSReturn(0xDC008005);
inline constexpr OSReturn kOSKextReturnNotFound = OSReturn(0xDC008006);
inline constexpr OSReturn kOSKextReturnNotAKext = OSReturn(0xDC00800B);
inline constexpr OSReturn kOSKextReturnAuthentication = OSReturn(0xDC00800D);
inline constexpr OSReturn kOSKextReturnNotLoadable = OSReturn(0xDC008013);
inline constexpr OSReturn kOSKextReturnSystemPolicy = OSReturn(0xDC00801B);

// A dictionary from bundle identifier to an information dictionary, for
// each loaded extension named in `kext_identifiers` (all loaded ones when it
// is null). Each information dictionary holds those of "CFBundleIdentifier",
// "CFBundleVersion" and "OSBundleStarted" that `info_keys` names (all of
// them when it is null). An extension that is not loaded is not in the
// answer; null when the machine's state cannot be read. The caller releases
// the answer.
CFDictionaryRef KextManagerCopyLoadedKextInfo(CFArrayRef kext_identifiers, CFArrayRef info_keys);

// Loads the extension bundle at `kextURL` (a macOS path on the machine).
// Only a bundle validly signed by the maker's team, nested code and strict
// validation included, is loaded (else kOSKextReturnAuthentication); its
// signed CFBundleIdentifier is then marked loaded, unless the scripted
// answer refuses. Missing: kOSKextReturnNotFound; no identifier:
// kOSKextReturnNotAKext. An extension already loaded answers success and
// takes no scripted answer. The dependency list is not used.
OSReturn KextManagerLoadKextWithURL(CFURLRef kextURL, CFArrayRef dependencyKextAndFolderURLs);

// Loads the extension whose bundle identifier is `kextIdentifier` from the
// system's extension folders ("/Library/Extensions", then
// "/System/Library/Extensions"), as KextManagerLoadKextWithURL does. One
// already loaded answers success at once; none there with that identifier:
// kOSKextReturnNotFound; no identifier: kOSKextReturnInvalidArgument.
OSReturn KextManagerLoadKextWithIdentifier(CFStringRef kextIdentifier,
                                           CFArrayRef dependencyKextAndFolderURLs);

// The bundle of the extension whose bundle identifier is `kextIdentifier`
// in the system's extension folders ("/Library/Extensions", then
// "/System/Library/Extensions"), loaded or not: a directory file URL of its
// macOS path, which the caller releases; null when there is none.
CFURLRef KextManagerCreateURLForBundleIdentifier(CFAllocatorRef allocator,
                                                 CFStringRef kextIdentifier);

// Marks the extension not loaded; kOSKextReturnNotFound when it is not.
OSReturn KextManagerUnloadKextWithIdentifier(CFStringRef kextIdentifier);

}  // namespace plat
