// Facts about the Mac's hardware that the helper and the application both
// ask, each computed once per process.
#pragma once

namespace mcom {

// An Apple T2 controller is present: the IOKit service of that name exists.
bool isT2Platform();

}  // namespace mcom
