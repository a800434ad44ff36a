// Marking a tree and linking it to another tree: selection marks of names,
// the pairing of two trees' objects name by name, and change marks of the
// paired objects.
#include <cstring>

#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"

namespace ite {

namespace {

// Walks directories name by name and keeps its results in name flags, object flags and linkId,
// which holds the id of the partner object in the other tree, or 0 for none. Selection has to come
// first, because LinkSubdirs passes over names that are not selected. LinkTree and LinkSubTree
// then clear the links of both trees, set linkedTree and go down the two trees in step.
// MarkChangedFiles reads those links afterwards to find new or altered objects, and
// s_MarkForExclude turns marks into excluded names and lower link counts.
constexpr const char* kUnit = "core/uftcopy";

// Object marks kept when changes are marked anew.
constexpr uint16_t kObjKeptOnRemark = 0xFF | 0x4000;
// Lies within 0xFF, so it survives the remark mask and can still count as a change in
// MarkChangedFiles.
constexpr uint16_t kObjChangedByCompare = 0x20;
constexpr uint16_t kObjNoCompare = 0x4000;
// Attribute bits outside this mask may differ without an object counting as changed: a difference
// of 0x20 counts, one of 0x80 does not.
constexpr uint32_t kAttrCompared = 0x30004437;

// Gives the directory only for the name stored in linkMe, or for any name while linkMe is null, so
// that a directory with several names is entered through one of them.
NameNode* SubdirNode(SFileName* name) {
    NameNode* node = name->owner;
    if (node == nullptr || node->info == nullptr || !node->info->IsDir())
        return nullptr;
    FAttrFileList* list = node->info->dirList;
    if (list == nullptr || (list->linkMe != nullptr && list->linkMe != name))
        return nullptr;
    return node;
}

// A link left from an earlier pairing would make LinkSubdirs skip that node, so both trees are
// cleared before each run. The root node is a member of the tree and is reset apart from the walk.
void ClearLinks(UFileTree* tree) {
    tree->rootNode.linkId = 0;
    for (api::rb_node* n = api::rb_node::first(tree->nameRoot); n != nullptr; n = n->next())
        NameNode::FromName(n)->linkId = 0;
}

bool HasDirNames(NameNode* dir) {
    return dir->info->GetDirList() != nullptr && dir->info->GetFirstFile() != nullptr;
}

}  // namespace

// A macro, so that __LINE__ is the line of the failure; it needs a variable or member called log
// in scope.
#define LINK_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// Applies one mode to the names of a directory and, if recursive, to everything below.
// kMarkCountSelected adds to selectedCount without resetting it, so the caller decides where
// counting starts.
Result UFileTree::MarkSubdir(NameNode* dir, MarkMode mode, bool recursive) {
    // The unsigned cast lets one comparison reject negative values as well as those above the last
    // accepted mode.
    if (static_cast<uint32_t>(mode) > kMarkClearDeleted)
        return LINK_ERROR(api::kErrInvalid);
    if (dir == nullptr || dir->info == nullptr || dir->info->GetDirList() == nullptr)
        return api::kOk;
    for (SFileName* fn = dir->info->GetFirstFile(); fn != nullptr; fn = fn->Next()) {
        SFileInfo* info = fn->GetInfo();
        if (info == nullptr)
            continue;
        const bool excluded = (fn->nameFlags & kNameExcluded) != 0;
        const bool selected = (fn->nameFlags & kNameSelected) != 0;
        if (mode == kMarkInvert) {
            // An excluded name never stays selected.
            if (excluded)
                fn->nameFlags &= ~kNameSelected;
            else
                fn->nameFlags ^= kNameSelected;
            if (excluded)
                continue;
        } else {
            if (excluded)
                continue;
            switch (mode) {
                case kMarkUnselect:
                    fn->nameFlags &= ~kNameSelected;
                    break;
                case kMarkSelect:
                    fn->nameFlags |= kNameSelected;
                    break;
                case kMarkCountSelected:
                    if (selected)
                        ++selectedCount;
                    break;
                // The mark moves from the name to its object, so one selected name is enough to
                // mark an object that has several.
                case kMarkChangedSelected:
                    if (selected)
                        info->flags |= kObjSelected;
                    break;
                // Each name is excluded once at most, since excluded names were passed over above.
                // With two names and one of them unselected, links drops from 2 to 1 and the
                // object stays in use.
                case kMarkExcludeUnselected:
                    if (!selected) {
                        fn->nameFlags |= kNameExcluded;
                        ++excludedNames;
                        if (info->links > 0)
                            --info->links;
                    }
                    break;
                // The deleted mark goes only where the object still has a counted name; at links 0
                // it stays.
                case kMarkClearDeleted:
                    if (info->links > 0)
                        fn->nameFlags &= ~kNameDeleted;
                    break;
                default:
                    break;
            }
            // A name just excluded is not walked into.
            if ((fn->nameFlags & kNameExcluded) != 0)
                continue;
        }
        if (!recursive)
            continue;
        if (NameNode* sub = SubdirNode(fn); sub != nullptr) {
            if (Result r = MarkSubdir(sub, mode, true); r != api::kOk)
                return r;
        }
    }
    return api::kOk;
}

// Order matters here: selection feeds the filter in LinkSubdirs, and linkedTree must be set before
// the descent because LinkSubdirs takes the other tree from there. If the other root has no
// directory list, both trees end up unlinked and the result is still kOk.
Result UFileTree::LinkTree(UFileTree* other, bool selectAllFirst, bool exactCaseFirst,
                           bool filesBySize) {
    if (other == nullptr)
        return LINK_ERROR(api::kErrInvalid);
    if (selectAllFirst) {
        if (Result r = MarkSubdir(&rootNode, kMarkSelect, true); r != api::kOk)
            return r;
    }
    ClearLinks(this);
    ClearLinks(other);
    linkedTree = other;
    if (other->rootInfo.GetDirList() == nullptr)
        return api::kOk;
    rootNode.linkId = other->rootNode.Id();
    other->rootNode.linkId = rootNode.Id();
    return LinkSubdirs(&rootNode, &other->rootNode, exactCaseFirst, filesBySize);
}

// Pairs two chosen directories in place of the roots. It selects nothing itself, so the names
// wanted must already carry kNameSelected.
Result UFileTree::LinkSubTree(UFileTree* other, NameNode* ownStart, NameNode* otherStart,
                              bool exactCaseFirst, bool filesBySize) {
    if (other == nullptr || ownStart == nullptr || otherStart == nullptr)
        return LINK_ERROR(api::kErrInvalid);
    ClearLinks(this);
    ClearLinks(other);
    linkedTree = other;
    if (ownStart->info != nullptr && otherStart->info != nullptr) {
        ownStart->linkId = otherStart->info->id;
        otherStart->linkId = ownStart->info->id;
    }
    return LinkSubdirs(ownStart, otherStart, exactCaseFirst, filesBySize);
}

// Looks up each selected, undeleted, unlinked name of ownDir in otherDir and stores the ids
// crosswise on a match. Directories are paired before their contents, and the recursion is as deep
// as the directories that match.
Result UFileTree::LinkSubdirs(NameNode* ownDir, NameNode* otherDir, bool exactCaseFirst,
                              bool filesBySize) {
    if (ownDir == nullptr || otherDir == nullptr || ownDir->info == nullptr ||
        otherDir->info == nullptr || !ownDir->info->IsDir() || !otherDir->info->IsDir() ||
        linkedTree == nullptr || strMgr == nullptr) {
        return LINK_ERROR(api::kErrInvalid);
    }
    if (!HasDirNames(ownDir) || !HasDirNames(otherDir))
        return api::kOk;
    UFileTree* other = linkedTree;
    uint16_t fixed[520];
    uint16_t composed[257];
    uint16_t ownKey[kKeyUnits];
    uint16_t otherKey[kKeyUnits];
    for (SFileName* fn = ownDir->info->GetFirstFile(); fn != nullptr; fn = fn->Next()) {
        NameNode* own = fn->owner;
        if (own == nullptr || own->info == nullptr)
            continue;
        if ((fn->nameFlags & kNameSelected) == 0 || (fn->nameFlags & kNameDeleted) != 0 ||
            own->linkId != 0) {
            continue;
        }
        SFileInfo* oi = own->info;
        const bool isDir = oi->IsDir();
        const void* name = fn->nameLen < 500 ? fn->GetFixedName(true, fixed, sizeof(fixed))
                                             : static_cast<const void*>(fn->name);
        const uint8_t kind = fn->Kind();
        NameNode* found = other->FindNameNode(otherDir, kind, name, exactCaseFirst, true, true);
        // With exact case asked for, "Readme" does not match "README" here; the hit is dropped and
        // may come back through the looser search below.
        if (found != nullptr && exactCaseFirst && found->fileName != nullptr) {
            // The name tree answers a lone name whatever its case; exact
            // case means exact.
            GenCmpName(strMgr, kind, 0, name, true, ownKey);
            GenCmpName(strMgr, found->fileName->Kind(), found->fileName->nameLen,
                       found->fileName->name, true, otherKey);
            if (CmpKeys(ownKey, otherKey) != 0)
                found = nullptr;
        }
        // The second search ignores case. It is open to directories, and to files only when
        // filesBySize is set, where the size test below backs up the weaker name match.
        if (found == nullptr && exactCaseFirst && (isDir || filesBySize)) {
            const void* again = name;
            uint8_t againKind = kind;
            if (fsType == kFsApfs) {
                uint64_t done = 0;
                const uint64_t len = strMgr->strlen(kind, name);
                // The limit of 256 units leaves the last place of composed free for the
                // terminating zero. A failed conversion ends the whole linking, not just this
                // name.
                Result r = strMgr->Convert(kind, name, len, api::kStrUtf16 | api::kStrCompose,
                                           composed, 256, &done);
                if (r != api::kOk)
                    return LINK_ERROR(r);
                composed[done] = 0;
                again = composed;
                againKind = api::kStrUtf16;
            }
            found = other->FindNameNode(otherDir, againKind, again, false, true, true);
        }
        // A name without a partner is no error. It keeps linkId 0, which MarkChangedFiles can
        // later read as new.
        if (found == nullptr) {
            if ((oi->attr & kAttrReparse) == 0 && log != nullptr && log->CanTrace(128)) {
                char utf8[512];
                uint64_t done = 0;
                if (strMgr->Convert(kind, fn->name, fn->nameLen, api::kStrUtf8, utf8,
                                    sizeof(utf8) - 1, &done) != api::kOk) {
                    done = 0;
                }
                utf8[done] = 0;
                log->Trace(128, 12, "LinkSubdirs: Not found 0x%llx %s attr=0x%x %s",
                           static_cast<unsigned long long>(oi->id), isDir ? "dir" : "file",
                           oi->attr, utf8);
            }
            continue;
        }
        // The first pairing wins: if "a" and "A" both lead to one node when case is ignored, the
        // second stays unlinked.
        if (found->linkId != 0 || found->info == nullptr || found->fileName == nullptr)
            continue;
        SFileInfo* ti = found->info;
        if (isDir && ti->IsDir()) {
            found->fileName->nameFlags |= kNameSelected;
            own->linkId = ti->id;
            found->linkId = oi->id;
            if (Result r = LinkSubdirs(own, found, exactCaseFirst, filesBySize); r != api::kOk)
                return r;
        } else if (!isDir && !ti->IsDir()) {
            // With filesBySize, 5000 against 4000 bytes is no pair. Reparse objects are exempt,
            // and so is a compressed object of an APFS tree whose partner has size 0.
            const bool sameSize = oi->size == ti->size;
            const bool apfsCompressed =
                ti->size == 0 && fsType == kFsApfs && (oi->attr & kAttrCompressed) != 0;
            if (!filesBySize || (oi->attr & kAttrReparse) != 0 || sameSize || apfsCompressed) {
                own->linkId = ti->id;
                found->linkId = oi->id;
                found->fileName->nameFlags |= kNameSelected;
            }
        }
    }
    return api::kOk;
}

// Removes only the selection when the name is selected but its object lacks kObjSelected.
// Otherwise the name becomes both excluded and selected, and the counters follow. A name already
// excluded is left alone, so nothing is counted twice.
Result UFileTree::s_MarkForExclude(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    if ((name->nameFlags & kNameExcluded) != 0)
        return api::kOk;
    SFileInfo* info = name->GetInfo();
    if ((name->nameFlags & kNameSelected) != 0 && info != nullptr &&
        (info->flags & kObjSelected) == 0) {
        name->nameFlags &= ~kNameSelected;
        return api::kOk;
    }
    name->nameFlags |= kNameExcluded | kNameSelected;
    ++tree->excludedNames;
    if (info != nullptr && info->links > 0)
        --info->links;
    return api::kOk;
}

// Needs links made against the same tree, since each linkId is looked up in other. With newOnly it
// marks unpaired objects, directories included; without it, paired files that differ.
Result UFileTree::MarkChangedFiles(UFileTree* other, bool newOnly) {
    return ForEachObject([&](NameNode* node) {
        SFileInfo* info = node->info;
        // Runs before the tests below, so the root and objects without links lose their old marks
        // too.
        info->flags &= kObjKeptOnRemark;
        if (node == &rootNode || info->links == 0)
            return api::kOk;
        // An object whose own node is unlinked may still be paired through another of its names.
        const NameNode* linked = node->linkId != 0 ? node : GetHardLinkNode(node);
        if (newOnly) {
            if (linked == nullptr)
                info->flags |= kObjSelected;
            return api::kOk;
        }
        if (linked == nullptr || info->IsDir() || other == nullptr)
            return api::kOk;
        // The record counts only if its id is the one asked for.
        const SFileInfo* pair = other->GetFInfo(linked->linkId);
        if (pair == nullptr || pair->id != linked->linkId || (pair->flags & kObjNoCompare) != 0)
            return api::kOk;
        bool changed = info->modTime != pair->modTime || info->size != pair->size ||
                       (info->flags & kObjChangedByCompare) != 0;
        // Creation times and attributes are compared only between file systems of the same type.
        // The XOR leaves the bits that differ, and the mask picks those that matter.
        if (!changed && fsType == other->fsType) {
            changed =
                info->crtTime != pair->crtTime || ((info->attr ^ pair->attr) & kAttrCompared) != 0;
        }
        if (changed)
            info->flags |= kObjSelected;
        return api::kOk;
    });
}

}  // namespace ite
