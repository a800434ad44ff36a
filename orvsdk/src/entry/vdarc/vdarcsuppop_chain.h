// Managing archive chains: delete, merge, pin, unpin and label an item of
// a chain, walk a chain from its end towards the base, its size, and the
// removal of an archive's index file and folder.
#pragma once

#include <cstdint>

class CLogFile;
class CStubMan;
struct _GET_VIRTUAL_DRIVES_ARCHIVE_TREE;
struct _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM;
struct _STUB_FILE_INFO;
namespace VD_Arc {
struct VDArcListItem;
}

namespace VD_ArcSuppOp {

enum VDArcManageAction : unsigned {
    VDArcManage_Delete = 0,
    VDArcManage_Merge = 1,
    VDArcManage_Pin = 2,
    VDArcManage_Unpin = 3,
    VDArcManage_ChangeLabel = 4,
};

uint32_t VD_ArcSuppOp_ManageVDArc(CStubMan* manager, VDArcManageAction action,
                                  VD_Arc::VDArcListItem* archive, unsigned index, CLogFile* log,
                                  bool checkInUse, const char* label, bool progress,
                                  unsigned actCode);
uint32_t VD_ArcSuppOp_DeleteMergeVDArcTreeItemChain(CStubMan* manager, bool isDelete,
                                                    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree,
                                                    _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM* item,
                                                    VD_Arc::VDArcListItem* archive, bool wholeChain,
                                                    bool* pinnedSkipped, CLogFile* log);
uint32_t VD_ArcSuppOp_DeleteMergeVDArcChain(CStubMan* manager, bool isDelete,
                                            VD_Arc::VDArcListItem* archive, bool* pinnedSkipped,
                                            unsigned index, bool wholeChain, CLogFile* log,
                                            bool progress);
// 0 on any failure.
uint64_t VD_ArcSuppOp_GetVDArcChainSize(CStubMan* manager, VD_Arc::VDArcListItem* archive);
// True when the archive folder was removed; the failure's code in *error.
bool VD_ArcSuppOp_DeleteVDArc(CStubMan* manager, _STUB_FILE_INFO* info, const char* folder,
                              const char* name, CLogFile* log, unsigned* error);
uint32_t VD_ArcSuppOp_DeleteVDArcIfExists(CStubMan* manager, _STUB_FILE_INFO* info);

}  // namespace VD_ArcSuppOp
