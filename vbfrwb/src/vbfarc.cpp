#include "vbfrwb/src/vbfarc.h"
