// The shared library's own translation unit; everything it exports comes
// from the engine entry linked in whole.
#include "entry/stub_entry.h"
