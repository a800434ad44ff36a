#include "vbfrwb/src/vbfexp.h"
