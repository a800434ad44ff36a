#include "ite/inplace_record.h"
#include "ite/swap_rwblock.h"
#include "ite/ufile_tree.h"

namespace ite {

Result UFileTree::CheckSwapSpace(api::IDeviceRWBlock*, CIteBitmap*, uint64_t, SaveBList*,
                                 SCopyList*, bool*) {
    return api::kErrNotSupported;
}
Result UFileTree::MarkBitmapUsedSpace(CIteBitmap*, CIteBitmap*, bool, bool) {
    return api::kErrNotSupported;
}
Result UFileTree::MarkBitmap(CIteBitmap*, uint64_t, uint64_t) {
    return api::kErrNotSupported;
}
Result UFileTree::SwapBuff(uint64_t, uint64_t, bool) {
    return api::kErrNotSupported;
}
Result UFileTree::s_EnumBuff(uint64_t, uint32_t, void*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_EnumBuffCalc(uint64_t, uint32_t, void*) {
    return api::kErrNotSupported;
}
Result UFileTree::s_EnumBuffBmp(uint64_t, uint32_t, void*) {
    return api::kErrNotSupported;
}
Result UFileTree::MarkBuff(uint64_t, uint64_t) {
    return api::kErrNotSupported;
}
Result UFileTree::RunInPlace(const InPlaceJob&) {
    return api::kErrNotSupported;
}
Result SCopyList::CalcSwapSpace(uint32_t, SwapSpaceFn, void*) {
    return api::kErrNotSupported;
}

}  // namespace ite
