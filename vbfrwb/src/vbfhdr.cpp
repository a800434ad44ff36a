#include "vbfrwb/src/vbfhdr.h"
