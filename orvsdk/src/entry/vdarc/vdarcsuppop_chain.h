// Managing archive chains: delete, merge, pin, unpin and label an item of
// a chain, walk a chain from its end towards the base, its size, and the
// removal of an archive's index file and folder.
//
// A merge replaces the parent's drives in steps a power cut may stop at
// any point: the merged drives are made in the parent's "$arc_tmp_dir",
// then a merge record is written into the base archive's folder, the
// parent's drives are renamed aside, the merged ones moved in, the chain
// re-linked and its records changed; the old drives go last. The next
// chain operation on the archive (a delete, merge, pin, unpin or label, a
// chain walk, or the replacement of the archive by a backup) finishes a
// merge whose record is there and drops the working folder of one cut
// before it, so the chain reads either as before or as merged and never
// loses a drive. In virtual mode nothing is changed or finished.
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
// A folder goes only when it is the archive's own: it holds the index
// file, which reads as an archive and is named after the folder. Else only
// the index file and the drives it names are removed.
bool VD_ArcSuppOp_DeleteVDArc(CStubMan* manager, _STUB_FILE_INFO* info, const char* folder,
                              const char* name, CLogFile* log, unsigned* error);
// Refusals (pinned, not deletable, base not found, in use) stay the
// result; only an archive that cannot be read as a chain member is removed
// directly.
uint32_t VD_ArcSuppOp_DeleteVDArcIfExists(CStubMan* manager, _STUB_FILE_INFO* info);

// Finishes a merge of the chain of `archive` that a cut stopped (see
// above); 0 when there was none. The calls above run it first.
uint32_t VD_ArcSuppOp_RecoverVDArcMerge(CStubMan* manager, VD_Arc::VDArcListItem* archive,
                                        CLogFile* log);

// The password of the request a chain operation serves, for the images of
// a protected archive; the list entries keep none. Wiped when it ends.
class VDArcChainPassword {
public:
    explicit VDArcChainPassword(const char* password);
    ~VDArcChainPassword();
    VDArcChainPassword(const VDArcChainPassword&) = delete;
    VDArcChainPassword& operator=(const VDArcChainPassword&) = delete;
};

}  // namespace VD_ArcSuppOp
