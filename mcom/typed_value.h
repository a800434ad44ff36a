// Typed lookups in a CoreFoundation dictionary: the value of a key, retained
// for the caller, when it is present and of the named type; otherwise an
// empty reference. The dictionary is not changed.
#pragma once

#include "cf/cf_data.h"
#include "cf/cf_date.h"
#include "cf/cf_dictionary.h"
#include "cf/cf_string.h"
#include "cf/cf_url.h"
#include "mcom/cf_ref.h"

namespace mcom {

struct CopyTypedValue {
    static CFRef<plat::CFStringRef> String(plat::CFDictionaryRef dictionary, plat::CFTypeRef key);
    static CFRef<plat::CFDictionaryRef> Dictionary(plat::CFDictionaryRef dictionary,
                                                   plat::CFTypeRef key);
    static CFRef<plat::CFDataRef> Data(plat::CFDictionaryRef dictionary, plat::CFTypeRef key);
    static CFRef<plat::CFURLRef> Url(plat::CFDictionaryRef dictionary, plat::CFTypeRef key);
    static CFRef<plat::CFDateRef> Date(plat::CFDictionaryRef dictionary, plat::CFTypeRef key);
};

}  // namespace mcom
