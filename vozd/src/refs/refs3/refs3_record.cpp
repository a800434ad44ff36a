// The volume's tree of open file records and the life of one record:
// references, parent links, name keys and tables.
#include "vozd/src/refs/refs3/refs3_record.h"

#include <new>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";

}  // namespace

// ---- the tree ----

struct CFileSystemRefs::RecordTree {
    // Address handed to the tree helpers, since a rebalance can replace the root.
    api::rb_node* Root = nullptr;
    // Nodes linked under Root. The struct is allocated with the first record and freed when this
    // falls to 0, so a null tree pointer means no open records.
    uint32_t Count = 0;
};

// Lookup and insert in one walk. With a null node it only searches and returns null on a miss.
// With a node, a record already under that id is returned and the node stays unlinked, so a caller
// can tell from the result whose record is in the tree.
CFileReFsRecord* InsertReFs3Record(api::rb_node** root, const SmsBigIdentifier& id,
                                   api::rb_node* node) {
    if (root == nullptr) {
        return nullptr;
    }
    api::rb_node* parent = nullptr;
    // Holds the address of the child pointer, not the child: when the walk ends it is the empty
    // link where the node goes. In an empty tree that is root itself, with a null parent.
    api::rb_node** slot = root;
    while (*slot != nullptr) {
        CFileReFsRecord* here = CFileReFsRecord::FromTreeNode(*slot);
        const int32_t order = Refs3CompareRecordIds(id, here->Id());
        if (order == 0) {
            return here;
        }
        parent = *slot;
        slot = order < 0 ? &(*slot)->rb_left : &(*slot)->rb_right;
    }
    if (node == nullptr) {
        return nullptr;
    }
    node->link(parent, slot);
    node->insert_color(root);
    return CFileReFsRecord::FromTreeNode(node);
}

// Open or create: a record already in the tree gains a reference for the caller, which must be
// balanced by Release.
CFileReFsRecord* CFileSystemRefs::CreateFileReFsRecord(const SmsBigIdentifier& id) {
    if (m_recordTree == nullptr) {
        void* memory = m_pMM->Malloc(sizeof(RecordTree), api::kMallocZero);
        if (memory == nullptr) {
            REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
            return nullptr;
        }
        m_recordTree = new (memory) RecordTree();
    }
    CFileReFsRecord* found = InsertReFs3Record(&m_recordTree->Root, id, nullptr);
    if (found != nullptr) {
        found->AddRef();
        return found;
    }
    CFileReFsRecord* record = CFileReFsRecord::Make(this, id);
    if (record == nullptr) {
        REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        // The tree may have been allocated just above for this record; without one in it, it must
        // not stay behind empty.
        if (m_recordTree->Count == 0) {
            m_pMM->Free(m_recordTree);
            m_recordTree = nullptr;
        }
        return nullptr;
    }
    // The result needs no check: the lookup above found nothing under this id, so the node is
    // linked and the count may go up.
    InsertReFs3Record(&m_recordTree->Root, id, record->TreeNode());
    ++m_recordTree->Count;
    return record;
}

// Adds no reference, unlike CreateFileReFsRecord: the pointer is good only while someone else
// holds the record.
CFileReFsRecord* CFileSystemRefs::FindFileReFsRecord(const SmsBigIdentifier& id) const {
    if (m_recordTree == nullptr) {
        return nullptr;
    }
    return InsertReFs3Record(&m_recordTree->Root, id, nullptr);
}

void CFileSystemRefs::RemoveFileReFsRecord(CFileReFsRecord* record) {
    if (record == nullptr || m_recordTree == nullptr) {
        return;
    }
    // Only a record that is in the tree is taken out (a made record that
    // never got in has a detached node).
    if (InsertReFs3Record(&m_recordTree->Root, record->Id(), nullptr) != record) {
        return;
    }
    record->TreeNode()->remove(&m_recordTree->Root);
    if (--m_recordTree->Count == 0) {
        m_pMM->Free(m_recordTree);
        m_recordTree = nullptr;
    }
}

void CFileSystemRefs::TraceRecords(const char*) {
    if (m_recordTree == nullptr) {
        return;
    }
    for (api::rb_node* n = api::rb_node::first(m_recordTree->Root); n != nullptr; n = n->next()) {
    }
}

uint32_t CFileSystemRefs::GetOpenRecordCount() const {
    return m_recordTree != nullptr ? m_recordTree->Count : 0;
}

// ---- one record ----

const RefsUnnamedAttributeKey CFileReFsRecord::s_DataStreamKey = {{0x80, 0, 0, 0, 0, 0}};
const RefsUnnamedAttributeKey CFileReFsRecord::s_LinkKey = {{0x38, 0, 0, 0, 0, 0}};
const RefsUnnamedAttributeKey CFileReFsRecord::s_ReparseKey = {{0xC0, 0, 0, 0, 0, 0}};

// The stream list is circular with m_streams as its sentinel, so an empty list is the sentinel
// pointing at itself. Owner is set here because FromTreeNode gets back from a tree node to its
// record through it.
CFileReFsRecord::CFileReFsRecord(CFileSystemRefs* volume, const SmsBigIdentifier& id)
    : m_pMM(volume->GetMemMgr()), m_volume(volume), m_id(id), m_packedId(id.Pack()) {
    m_node.Node.set_detached();
    m_node.Owner = this;
    m_streams.Next = &m_streams;
    m_streams.Prev = &m_streams;
}

// The record is not in the tree yet; CreateFileReFsRecord links it. It is built in place in memory
// from the volume's manager, so it must end through Release, which calls the destructor and frees
// to the same manager, never through delete.
CFileReFsRecord* CFileReFsRecord::Make(CFileSystemRefs* volume, const SmsBigIdentifier& id) {
    if (volume == nullptr) {
        return nullptr;
    }
    void* memory = volume->GetMemMgr()->Malloc(sizeof(CFileReFsRecord), api::kMallocZero);
    if (memory == nullptr) {
        return nullptr;
    }
    return new (memory) CFileReFsRecord(volume, id);
}

CFileReFsRecord* CFileReFsRecord::FromTreeNode(api::rb_node* node) {
    // The cast holds only while the rb_node is the first member of RecordNode.
    return node != nullptr ? reinterpret_cast<RecordNode*>(node)->Owner : nullptr;
}

// Returns the references left. After 0 the record must not be touched: it has been destroyed, and
// possibly a run of its ancestors with it.
int32_t CFileReFsRecord::Release() {
    if (m_refCount <= 0) {
        return 0;
    }
    if (--m_refCount != 0) {
        return m_refCount;
    }
    // Parents whose last reference a child held go in a loop, so a deep
    // chain never deepens the stack.
    CFileReFsRecord* record = this;
    while (record != nullptr) {
        CFileSystemRefs* volume = record->m_volume;
        CFileReFsRecord* parent = record->m_parent;
        // The reference on the parent now belongs to this loop. Left in place, the destructor
        // would release the parent as well, dropping it twice and recursing up the chain.
        record->m_parent = nullptr;
        // Must come before the destructor, since removal looks the record up by its id and unlinks
        // its node.
        volume->RemoveFileReFsRecord(record);
        // Read out first, because the record's own fields are gone once the destructor has run.
        api::IBaseMemoryManager* mm = record->m_pMM;
        record->~CFileReFsRecord();
        mm->Free(record);
        if (parent == nullptr || parent->m_refCount <= 0) {
            break;
        }
        if (parent->m_refCount == 1) {
            // The parent's last reference: it is flushed first, in the
            // volume's transaction, and committed with the flush flag.
            // The context may hold the changes of the operation that let go
            // of the child: they are kept first, so that a failed flush
            // (logged) cannot roll them back.
            CmsTrCtx* ctx = volume->GetVolumeContext();
            if (ctx != nullptr && ctx->Commit() == api::kOk) {
                if (parent->Flush(ctx, 0) == api::kOk) {
                    ctx->Commit(true);
                }
                ctx->Release();
            }
        }
        // Dropped only after the flush, so the parent still counts one reference while it is being
        // written. With a chain A > B > C where only C is held from outside, releasing C ends C,
        // then B, then A, one turn each.
        if (--parent->m_refCount != 0) {
            break;
        }
        record = parent;
    }
    return 0;
}

CFileReFsRecord::~CFileReFsRecord() {
    Dtor();
}

void CFileReFsRecord::Dtor() {
    ReleaseStreams();
    SetNameKey(nullptr);
    // Release has already cleared the parent, so this branch does nothing on that path.
    if (m_parent != nullptr) {
        CFileReFsRecord* parent = m_parent;
        m_parent = nullptr;
        parent->Release();
    }
    // A directory's attribute table keeps its pages in its directory
    // table's page table: the directory table goes first.
    SetDirectoryTable(nullptr);
    SetRecordTable(nullptr);
    if (m_sharedSecurity != nullptr) {
        m_volume->RemoveReferenceSharedSecurityUnsafe(&m_sharedSecurity);
    }
    // A bound framework object holds a reference: none is left by now.
    m_openObject = nullptr;
}

// Makes this record hold one reference on its parent; null detaches it. Returns false, with
// nothing changed, when the new parent is this record or a descendant of it: a ring of parents
// would keep its own counts above zero and the walk up would not end.
bool CFileReFsRecord::SetParent(CFileReFsRecord* parent) {
    if (parent == m_parent) {
        return true;
    }
    for (const CFileReFsRecord* up = parent; up != nullptr; up = up->m_parent) {
        if (up == this) {
            REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
            return false;
        }
    }
    if (parent != nullptr) {
        // The new parent is referenced before the old one is let go. When moving from B up to B's
        // own parent A, releasing B first could end B and with it the last reference on A.
        parent->AddRef();
    }
    CFileReFsRecord* old = m_parent;
    m_parent = parent;
    if (old != nullptr) {
        old->Release();
    }
    return true;
}

// Takes ownership of the key and frees the previous one; null just frees. Setting the same key
// again must return early, or the key being kept would be freed.
void CFileReFsRecord::SetNameKey(RefsNameKey* key) {
    if (key == m_nameKey) {
        return;
    }
    if (m_nameKey != nullptr) {
        Refs1FreeNameKey(m_pMM, m_nameKey);
    }
    m_nameKey = key;
}

// Takes over the caller's reference, as none is added here. Setting the same table again changes
// nothing; null lets the current one go.
void CFileReFsRecord::SetRecordTable(CmsBPlusTable* table) {
    if (m_recordTable != nullptr && m_recordTable != table) {
        // Caching is shut down while the reference still keeps the table alive.
        m_recordTable->UninitializeCaching(m_recordTable);
        m_recordTable->Release();
    }
    m_recordTable = table;
}

void CFileReFsRecord::SetDirectoryTable(CmsBPlusTable* table) {
    if (m_directoryTable != nullptr && m_directoryTable != table) {
        m_directoryTable->UninitializeCaching(m_directoryTable);
        m_directoryTable->Release();
    }
    m_directoryTable = table;
}

// Gives 0 when the volume has no time source.
uint64_t CFileReFsRecord::Now() const {
    api::ITime* time = m_volume->GetTimeSource();
    return time != nullptr ? time->Time() : 0;
}

// Whatever stream stands at the head of the list, or null when it is empty; no reference is added.
// LinkStream with atHead decides which one that is.
CmsStream* CFileReFsRecord::DataStream() const {
    return m_streams.Next != &m_streams ? CmsStream::FromLink(m_streams.Next) : nullptr;
}

uint32_t CFileReFsRecord::StreamCount() const {
    uint32_t count = 0;
    for (const CmsStream::Link* link = m_streams.Next; link != &m_streams; link = link->Next) {
        ++count;
    }
    return count;
}

// The list takes over a reference on the stream, which ReleaseStreams gives back. The stream's
// link must already be in a list or point at itself: unlinking a self-linked one changes nothing,
// but null neighbours would be dereferenced.
void CFileReFsRecord::LinkStream(CmsStream* stream, bool atHead) {
    if (stream == nullptr) {
        return;
    }
    CmsStream::Link* link = &stream->OpenStreamLink();
    // A stream is in one list at a time.
    link->Next->Prev = link->Prev;
    link->Prev->Next = link->Next;
    // Chosen only after the unlink. Moving B to the tail of A, B first leaves A alone, so B goes
    // after A; read earlier, the tail would have been B itself and B would be linked to itself,
    // outside the list.
    CmsStream::Link* after = atHead ? &m_streams : m_streams.Prev;
    link->Next = after->Next;
    link->Prev = after;
    after->Next->Prev = link;
    after->Next = link;
}

void CFileReFsRecord::ReleaseStreams() {
    // The head is read afresh each turn, so no pointer to a released stream is followed.
    while (m_streams.Next != &m_streams) {
        CmsStream::Link* link = m_streams.Next;
        link->Next->Prev = link->Prev;
        link->Prev->Next = link->Next;
        // Self-linked before the release, so a stream that others still hold no longer points into
        // this record and can be linked elsewhere.
        link->Next = link;
        link->Prev = link;
        CmsStream::FromLink(link)->Release();
    }
}

}  // namespace VOZD
