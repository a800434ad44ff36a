// Managing archive chains.
#include "entry/vdarc/vdarcsuppop_chain.h"

#include "core/api/result_codes.h"
#include "entry/stub1man.h"

namespace VD_ArcSuppOp {

uint32_t VD_ArcSuppOp_ManageVDArc(CStubMan*, VDArcManageAction, VD_Arc::VDArcListItem*, unsigned,
                                  CLogFile*, bool, const char*, bool, unsigned) {
    return api::kEngNotImplemented;
}

uint32_t VD_ArcSuppOp_DeleteMergeVDArcTreeItemChain(CStubMan*, bool,
                                                    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE*,
                                                    _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM*,
                                                    VD_Arc::VDArcListItem*, bool, bool*,
                                                    CLogFile*) {
    return api::kEngNotImplemented;
}

uint32_t VD_ArcSuppOp_DeleteMergeVDArcChain(CStubMan*, bool, VD_Arc::VDArcListItem*, bool*,
                                            unsigned, bool, CLogFile*, bool) {
    return api::kEngNotImplemented;
}

uint64_t VD_ArcSuppOp_GetVDArcChainSize(CStubMan*, VD_Arc::VDArcListItem*) {
    return 0;
}

bool VD_ArcSuppOp_DeleteVDArc(CStubMan*, _STUB_FILE_INFO*, const char*, const char*, CLogFile*,
                              unsigned* error) {
    if (error != nullptr) {
        *error = api::kEngNotImplemented;
    }
    return false;
}

uint32_t VD_ArcSuppOp_DeleteVDArcIfExists(CStubMan*, _STUB_FILE_INFO*) {
    return api::kEngNotImplemented;
}

}  // namespace VD_ArcSuppOp
