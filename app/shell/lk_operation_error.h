// An operation's failure as the screens show it: the helper's result code
// in domain "Lk" with the helper's text, or another domain's error.
#pragma once

#include <cstdint>
#include <string>

#include "cf/cf_error.h"

namespace app {

struct LkOperationError {
    std::string domain;
    int64_t code = 0;
    std::string localizedDescription;

    // Copies domain, code and localized description; `error` stays the
    // caller's.
    static LkOperationError fromCFError(plat::CFErrorRef error);
};

}  // namespace app
