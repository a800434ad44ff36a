// The settings record as if loaded, so that no layout.ini is read or written
// by the code under test.
#pragma once

#include <cstdint>

#include "stub1/model_root.h"
#include "zodure/layout_ini.h"

// "CHS Mode" (0 Auto, 1 MBR, 2 Manual) and the manual geometry.
inline void SetTestLayout(uint8_t chsMode = 0, uint32_t cylinderSize = 0, uint32_t trackSize = 0) {
    t_Layout__& l = CModelRoot::m_Layout;
    SetLayoutDefaults(&l);
    l.set_u64(layout::kOffOptions64,
              l.u64(layout::kOffOptions64) | (uint64_t{1} << layout::kLoadedMarkerBit));
    l.set_u8(layout::FindKey(19)->at.off, chsMode);
    l.set_u32(layout::FindKey(22)->at.off, cylinderSize);
    l.set_u32(layout::FindKey(23)->at.off, trackSize);
}
