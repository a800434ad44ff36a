#include "vbfrwb/src/vbflnk.h"
