// The release of a cached pin.
#include "vozd/src/refs/refs1_keyrange.h"
#include "vozd/src/refs/refs1_page.h"

namespace VOZD {

void CmsCachedPin1::Unpin(CmsTransactionCore1* core) {
    if ((PinFlags & kPinned) == 0) {
        return;
    }
    if (Page != nullptr) {
        Page->Unpin(core, kUnpinMode);
    }
    Page = nullptr;
    PinFlags &= ~kPinned;
}

}  // namespace VOZD
