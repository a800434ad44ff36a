#include "fb/fb_types.h"
