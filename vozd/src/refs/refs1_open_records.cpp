// The open-record tree, open by id and the orphan directory.
#include <cstring>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_file.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_index.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// Orders ids by High first and lets Low decide only between equal Highs, so {1, 9} sorts before
// {2, 0}. Insertion and lookup both descend by this order, so changing it in one place only would
// make linked records unreachable.
int32_t CompareIds(const SmsBigIdentifier1& a, const SmsBigIdentifier1& b) {
    if (a.High != b.High) {
        return a.High < b.High ? -1 : 1;
    }
    if (a.Low != b.Low) {
        return a.Low < b.Low ? -1 : 1;
    }
    return 0;
}

}  // namespace

// Does two jobs depending on node. With a null node it is a pure search that returns the record
// under the id or null. With a node it links that node when the id is absent. If the id is already
// present, the existing record comes back and the node stays unlinked, still the caller's to deal
// with.
CFileReFsRecord1* CFileSystemRefs1::InsertReFsRecord(api::rb_node** root,
                                                     const SmsBigIdentifier1& id,
                                                     api::rb_node* node) {
    api::rb_node* parent = nullptr;
    // slot holds the address of the child pointer to fill, starting with the root pointer itself,
    // so an empty tree needs no case of its own.
    api::rb_node** slot = root;
    while (*slot != nullptr) {
        parent = *slot;
        CFileReFsRecord1* record = CFileReFsRecord1::FromTreeNode(parent);
        const int32_t order = CompareIds(id, record->Id());
        if (order == 0) {
            return record;
        }
        slot = order < 0 ? &parent->rb_left : &parent->rb_right;
    }
    if (node == nullptr) {
        return nullptr;
    }
    // link hangs the node in the empty slot and insert_color then rebalances. Rebalancing can
    // change which node is the root, which is why the address of the root is passed down.
    node->link(parent, slot);
    node->insert_color(root);
    return CFileReFsRecord1::FromTreeNode(node);
}

CFileReFsRecord1* CFileSystemRefs1::FindFileReFsRecord(const SmsBigIdentifier1& id) const {
    api::rb_node* node = m_recordTree;
    while (node != nullptr) {
        CFileReFsRecord1* record = CFileReFsRecord1::FromTreeNode(node);
        const int32_t order = CompareIds(id, record->Id());
        if (order == 0) {
            return record;
        }
        node = order < 0 ? node->rb_left : node->rb_right;
    }
    return nullptr;
}

// Returns the one record for the id, making it on first use. A record that is already open gains a
// reference for this caller, so each successful call has to be matched by a release.
CFileReFsRecord1* CFileSystemRefs1::CreateFileReFsRecord(const SmsBigIdentifier1& id) {
    CFileReFsRecord1* found = InsertReFsRecord(&m_recordTree, id, nullptr);
    if (found != nullptr) {
        found->AddRef();
        return found;
    }
    CFileReFsRecord1* record = CFileReFsRecord1::Make(this, id);
    if (record == nullptr) {
        REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
        return nullptr;
    }
    // The search above missed, so this second descent finds an empty slot and links the new node.
    InsertReFsRecord(&m_recordTree, id, record->TreeNode());
    return record;
}

// Only unlinks: no reference is dropped here, and the record stays usable by whoever holds it. The
// search by id makes a second call, or a call for a record that was never linked, do nothing.
void CFileSystemRefs1::RemoveFileReFsRecord(CFileReFsRecord1* record) {
    // Only the record that is in the tree under its id goes.
    if (record == nullptr || FindFileReFsRecord(record->Id()) != record) {
        return;
    }
    api::rb_node* node = record->TreeNode();
    node->remove(&m_recordTree);
    node->set_detached();
}

// Walks in id order, or in reverse, until the visitor returns false. The visitor may drop its own
// record but not the neighbour that comes next, because the pointer to that one is already taken.
void CFileSystemRefs1::VisitRecords(RecordVisitor visitor, void* argument, bool backwards) const {
    api::rb_node* node =
        backwards ? api::rb_node::last(m_recordTree) : api::rb_node::first(m_recordTree);
    while (node != nullptr) {
        // The next node is taken first: the visitor may release its record.
        api::rb_node* next = backwards ? node->prev() : node->next();
        if (!visitor(CFileReFsRecord1::FromTreeNode(node), argument)) {
            return;
        }
        node = next;
    }
}

uint32_t CFileSystemRefs1::OpenRecordCount() const {
    uint32_t count = 0;
    for (api::rb_node* node = api::rb_node::first(m_recordTree); node != nullptr;
         node = node->next()) {
        ++count;
    }
    return count;
}

void CFileSystemRefs1::TraceRecords(const char* text) const {
    // The level is tested first, so the tree is not walked when nobody would see the lines.
    if (m_pLog == nullptr || !m_pLog->CanTrace(8)) {
        return;
    }
    m_pLog->Trace(8, 0, "refs1: open records: %s", text != nullptr ? text : "");
    for (api::rb_node* node = api::rb_node::first(m_recordTree); node != nullptr;
         node = node->next()) {
        const CFileReFsRecord1* record = CFileReFsRecord1::FromTreeNode(node);
        m_pLog->Trace(8, 1, "{0x%llx, 0x%llx} references %d state 0x%x%s",
                      static_cast<unsigned long long>(record->Id().High),
                      static_cast<unsigned long long>(record->Id().Low), record->RefCount(),
                      unsigned(record->State()), record->OpenObject() != nullptr ? " open" : "");
    }
}

Result CFileSystemRefs1::OpenByID(uint64_t id, CFSObject** out, bool) {
    return OpenByIdFlags(id, out, 0);
}

// Forces every remaining record out, whoever still holds references, so pointers to records must
// not be used after this.
void CFileSystemRefs1::ReleaseRecords() {
    if (m_recordTree != nullptr) {
        TraceRecords("left at teardown");
    }
    // The last first; a child's end may take its parent with it, so the
    // tree is read again each time.
    while (m_recordTree != nullptr) {
        CFileReFsRecord1* record = CFileReFsRecord1::FromTreeNode(api::rb_node::last(m_recordTree));
        // Unlinking before the releases makes each pass shrink the tree, so the outer loop ends
        // even if a record outlives its releases.
        RemoveFileReFsRecord(record);
        // The count is read once up front, and the loop stops as soon as Release reports zero,
        // since the record may no longer exist to be asked again.
        for (int32_t count = record->RefCount(); count > 0; --count) {
            if (record->Release() == 0) {
                break;
            }
        }
    }
}

}  // namespace VOZD
