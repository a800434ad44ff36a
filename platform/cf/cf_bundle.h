// Bundles: a folder "X.app" (or any other) holding Contents/Info.plist, its
// program under Contents/MacOS and its resources under Contents/Resources,
// localized ones in "<language>.lproj" folders there. The information
// dictionary is read once, when the bundle is made.
#pragma once

#include "cf/cf_types.h"
#include "cf/cf_url.h"

namespace plat {

using CFBundleRef = const cf::Bundle*;

CFTypeID CFBundleGetTypeID();

// Null when the URL names no folder, or Contents/Info.plist is there but no
// property-list dictionary. A folder without one is a bundle with an empty
// information dictionary.
CFBundleRef CFBundleCreate(CFAllocatorRef alloc, CFURLRef bundleURL);
// The bundle of the running program: the folder above Contents/MacOS when
// the program lies there, else the program's folder. Not retained; null
// when the program's path cannot be found.
CFBundleRef CFBundleGetMainBundle();

// Not retained. Never null for a bundle.
CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);
// The information dictionary's "CFBundleIdentifier", when a string; not
// retained.
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
// Not retained; null when the key is absent.
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
// Contents/MacOS/<CFBundleExecutable>; null when the key is missing or no
// such file exists.
CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle);
CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle);
// The names of the "<name>.lproj" folders in the resources, with those the
// information dictionary's "CFBundleLocalizations" lists, sorted.
CFArrayRef CFBundleCopyBundleLocalizations(CFBundleRef bundle);
// "CFBundleDevelopmentRegion", when a string; not retained.
CFStringRef CFBundleGetDevelopmentRegion(CFBundleRef bundle);
// The first existing file "<name>[.<type>]" in the resources (below
// `subDirName` when not null), then in the localizations: the development
// region's, "Base", then the others in order. Null when none exists or a
// name would leave the bundle ("..", a '/' in name or type).
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName,
                                 CFStringRef resourceType, CFStringRef subDirName);

}  // namespace plat
