/*
 * Defines the version records of the engine and its two components. The engine's component list
 * ends with a null pointer, so a reader can walk it without a count.
 */
#include "version.h"

namespace stratakit {
const orvengine::Version g_version = {"stratakit", 21, 5, 10, "", "", "stratakit-21.5.10", nullptr};
}

namespace voz {
const orvengine::Version g_version = {"voz", 21, 5, 10, "", "", "voz-21.5.10", nullptr};
}

namespace orvengine {
namespace {
const Version* const kComponents[] = {&stratakit::g_version, &voz::g_version, nullptr};
}

const Version g_version = {"orvengine", 21, 5, 10, "-alpha", "", "orvengine-21.5.10-alpha",
                           kComponents};

const char* const g_buildDate = __DATE__;
const char* const g_buildTime = __TIME__;

}  // namespace orvengine
