// Application preferences: one property-list dictionary per application id,
// in the simulated user's "/Users/<user>/Library/Preferences/<id>.plist"
// (the user is system.json "user", default "admin"). Values set are kept in
// the process until CFPreferencesAppSynchronize writes them; reads see the
// file as it is now with this process's unwritten changes over it.
#pragma once

#include <string>
#include "cf/cf_plist.h"

#include "cf/cf_types.h"

namespace plat {

// The running program's bundle identifier (else its file name).
extern const CFStringRef kCFPreferencesCurrentApplication;

// A new reference, or null when the key is not set. An application id that
// could leave the folder (empty, '/', leading '.') has no preferences.
CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID);
// A null value removes the key.
void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID);
// Writes the unwritten changes (binary format, replaced atomically). False
// when the file cannot be written, or is there but is no property-list
// dictionary (it is then left alone, and the changes kept).
Boolean CFPreferencesAppSynchronize(CFStringRef applicationID);

// A boolean, a number (not 0 is true) or the texts "true"/"YES" and
// "false"/"NO" (any case). `keyExistsAndHasValidFormat` is false for a
// missing key and any other value; the answer is then false.
Boolean CFPreferencesGetAppBooleanValue(CFStringRef key, CFStringRef applicationID,
                                        Boolean* keyExistsAndHasValidFormat);
// An integer, or a text that is one; as above for the rest.
CFIndex CFPreferencesGetAppIntegerValue(CFStringRef key, CFStringRef applicationID,
                                        Boolean* keyExistsAndHasValidFormat);

// Replaces the host file `path` with `data` (mode 0600, synced, renamed into
// place), making its folders first. False, with the old file kept, on any
// failure. Shared by every writer of preference files.
bool WritePreferencesFileAtomically(const std::string& path, CFDataRef data);

// The host path of an application's preferences file; empty for an id that
// has none. For tests and tools.
std::string PreferencesPathForApplication(CFStringRef applicationID);

}  // namespace plat
