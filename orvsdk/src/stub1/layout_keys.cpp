// Placeholder until the key table lands.
#include "layout_ini.h"
const char* get_next_layout_item_by_key(int32_t) { return ""; }
