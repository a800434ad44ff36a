// Placeholder until the settings reader lands.
#include "layout_ini.h"
uint32_t LoadLayoutIni(const char*, t_Layout__* rec) { if (rec) std::memset(rec, 0, sizeof *rec); return kLayoutErrOpen; }
uint32_t LoadLayoutIniEx(const char*, t_Layout__*) { return kLayoutErrBadParam; }
uint32_t SaveLayoutIni(const char*, const t_Layout__*, bool) { return kLayoutErrOpen; }
uint32_t GetFromLayoutList(const __layout_list*, int32_t, t_Layout__*) { return kLayoutErrBadParam; }
void SetLayoutDefaults(t_Layout__* rec) { std::memset(rec, 0, sizeof *rec); }
