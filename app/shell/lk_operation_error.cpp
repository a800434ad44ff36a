/*
 * Copies a CFError into plain strings and a code that outlive it; a null error gives empty strings
 * and code 0.
 */
#include "app/shell/lk_operation_error.h"

#include "cf/cf_string.h"

namespace app {

LkOperationError LkOperationError::fromCFError(plat::CFErrorRef error) {
    LkOperationError e;
    if (!error) {
        return e;
    }
    if (plat::CFStringRef domain = plat::CFErrorGetDomain(error)) {
        e.domain = plat::CFStringGetUTF8(domain);
    }
    e.code = plat::CFErrorGetCode(error);
    if (plat::CFStringRef text = plat::CFErrorCopyDescription(error)) {
        e.localizedDescription = plat::CFStringGetUTF8(text);
        // The Copy call hands over a reference that must be released; the domain came from a Get
        // call and is only borrowed.
        plat::CFRelease(text);
    }
    return e;
}

}  // namespace app
