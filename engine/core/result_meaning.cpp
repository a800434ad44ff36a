/*
 * Finds the text for a result code by binary search, which depends on the table being sorted by
 * code. A code without a row still gets a valid pointer, not null.
 */
#include "core/api/result.h"

#include <algorithm>
#include <iterator>

namespace api {

namespace {

struct Meaning {
    uint32_t code;
    const char* text;
};

// Sorted by code, as the generator writes them.
constexpr Meaning kMeanings[] = {
#include "core/result_meanings.inc"
};

}  // namespace

const char* ResultMeaning(Result code) {
    const Meaning* end = std::end(kMeanings);
    const Meaning* at = std::lower_bound(std::begin(kMeanings), end, code,
                                         [](const Meaning& m, Result c) { return m.code < c; });
    return at != end && at->code == code ? at->text : "";
}

}  // namespace api
