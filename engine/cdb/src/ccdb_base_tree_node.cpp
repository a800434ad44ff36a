/*
 * Keeps the links of an image tree: adding, removing, ordering and destroying nodes, with plain
 * default answers that derived nodes can override. A node gets its place in two steps:
 * AddChildNode puts it at the front of the parent's list, then KeepChildrenSorted moves it along
 * with SwapNodes, asking IsLessThen before each move. Parent, sibling and first-child pointers
 * change together, so an unlinked node has neither parent nor siblings, and AddChildNode relies on
 * that. A refused add or remove returns a status and leaves the links as they were.
 */
#include "cdb/src/ccdb_base_tree_node.h"

#include "cdb/src/ccdb_content_reader.h"
#include "cdb/src/cdb_private.h"

// A refused argument only sets the init status. The object still exists and holds the reader,
// which its destructor frees, so the status has to be read before the node is used.
Ccdb_BaseTreeNode::Ccdb_BaseTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden,
                                     Ccdb_ContentReader* reader)
    : m_intIsDirectory(isDirectory != 0 ? 1 : 0),
      m_intIsHidden(hidden != 0 ? 1 : 0),
      m_pCcdbBaseFileSystemOwner(owner),
      m_pCcdbContentReaderFile(reader) {
    if (owner == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_BaseTreeNode::Ccdb_BaseTreeNode(): EXITing with failure, owner is not "
            "valid, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return;
    }
    if (m_intIsDirectory != 0 && reader != nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_BaseTreeNode::Ccdb_BaseTreeNode(): EXITing with failure, a directory "
            "cannot have a content reader, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
    }
}

// Takes the whole subtree along: each child's destructor does the same one level down, so the
// recursion is as deep as the tree. ChildUnlinked is not called for these children, and the node's
// own parent and siblings are not updated.
Ccdb_BaseTreeNode::~Ccdb_BaseTreeNode() {
    delete m_pCcdbContentReaderFile;
    m_pCcdbContentReaderFile = nullptr;
    Ccdb_BaseTreeNode* child = m_pCcdbBaseTreeNodeFirstChild;
    while (child != nullptr) {
        // Read before the delete, because the link lies inside the child.
        Ccdb_BaseTreeNode* next = child->m_pCcdbBaseTreeNodeNextSibling;
        delete child;
        child = next;
    }
    m_pCcdbBaseTreeNodeFirstChild = nullptr;
}

unsigned int Ccdb_BaseTreeNode::GetInitStatus() {
    return m_ulongInitStatus;
}

// Expects the new node in front and the rest in order. With D added before A, C, E the list
// becomes A, D, C, E, then A, C, D, E, and stops at E. Returns the last answer of IsLessThen, so 1
// means the node went to the end; no child or a single one gives 0.
int Ccdb_BaseTreeNode::KeepChildrenSorted() {
    Ccdb_BaseTreeNode* added = m_pCcdbBaseTreeNodeFirstChild;
    if (added == nullptr) {
        return 0;
    }
    int answer = 0;
    Ccdb_BaseTreeNode* child = added->m_pCcdbBaseTreeNodeNextSibling;
    while (child != nullptr) {
        answer = child->IsLessThen(added);
        // Any answer but 1 ends the walk, so a status returned by an override stops it too and
        // reaches the caller.
        if (answer != 1) {
            break;
        }
        SwapNodes(added, child);
        child = added->m_pCcdbBaseTreeNodeNextSibling;
    }
    return answer;
}

void Ccdb_BaseTreeNode::SwapNodes(Ccdb_BaseTreeNode* a, Ccdb_BaseTreeNode* b) {
    // Only direct neighbours under a common parent are exchanged; anything else is silently
    // ignored. The parent must exist because its first-child pointer changes when a stands in
    // front.
    if (a == nullptr || b == nullptr || a == b || a->m_pCcdbBaseTreeNodeNextSibling != b ||
        b->m_pCcdbBaseTreeNodePrevSibling != a ||
        a->m_pCcdbBaseTreeNodeParent != b->m_pCcdbBaseTreeNodeParent ||
        a->m_pCcdbBaseTreeNodeParent == nullptr) {
        return;
    }
    Ccdb_BaseTreeNode* parent = a->m_pCcdbBaseTreeNodeParent;
    Ccdb_BaseTreeNode* before = a->m_pCcdbBaseTreeNodePrevSibling;
    Ccdb_BaseTreeNode* after = b->m_pCcdbBaseTreeNodeNextSibling;
    // Turns before, a, b, after into before, b, a, after. Either outer neighbour may be null.
    if (before != nullptr) {
        before->m_pCcdbBaseTreeNodeNextSibling = b;
    } else {
        parent->m_pCcdbBaseTreeNodeFirstChild = b;
    }
    b->m_pCcdbBaseTreeNodePrevSibling = before;
    b->m_pCcdbBaseTreeNodeNextSibling = a;
    a->m_pCcdbBaseTreeNodePrevSibling = b;
    a->m_pCcdbBaseTreeNodeNextSibling = after;
    if (after != nullptr) {
        after->m_pCcdbBaseTreeNodePrevSibling = a;
    }
}

// On failure the child is not taken and stays with the caller. On success this node owns it and
// will destroy it.
int Ccdb_BaseTreeNode::AddChildNode(Ccdb_BaseTreeNode* child) {
    if (m_ulongInitStatus != 0) {
        return static_cast<int>(m_ulongInitStatus);
    }
    if (child == nullptr) {
        CDB_LOG(
            "Ccdb_BaseTreeNode::AddChildNode(): EXITing with failure, invalid input "
            "parameter, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    const unsigned int childStatus = child->GetInitStatus();
    if (childStatus != 0) {
        return static_cast<int>(childStatus);
    }
    if (child->m_pCcdbBaseFileSystemOwner != m_pCcdbBaseFileSystemOwner) {
        CDB_LOG(
            "Ccdb_BaseTreeNode::AddChildNode(): EXITing with failure, child has different "
            "owners, kid owner %p, parent owner %p, status %ld ( 0x%X )\n",
            static_cast<void*>(child->m_pCcdbBaseFileSystemOwner),
            static_cast<void*>(m_pCcdbBaseFileSystemOwner), Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    // The root of a tree has no parent either: a node never goes below
    // itself or one of its own descendants.
    bool cycle = false;
    for (Ccdb_BaseTreeNode* up = this; up != nullptr; up = up->m_pCcdbBaseTreeNodeParent) {
        if (up == child) {
            cycle = true;
            break;
        }
    }
    // An only child has no siblings, so its parent pointer alone shows that it is linked.
    if (cycle || child->m_pCcdbBaseTreeNodeParent != nullptr ||
        child->m_pCcdbBaseTreeNodeNextSibling != nullptr ||
        child->m_pCcdbBaseTreeNodePrevSibling != nullptr) {
        CDB_LOG(
            "Ccdb_BaseTreeNode::AddChildNode(): EXITing with failure, child is already "
            "linked, parent %p, next sibling %p, previous sibling %p, status %ld ( 0x%X )\n",
            static_cast<void*>(child->m_pCcdbBaseTreeNodeParent),
            static_cast<void*>(child->m_pCcdbBaseTreeNodeNextSibling),
            static_cast<void*>(child->m_pCcdbBaseTreeNodePrevSibling), Ld(CDB_INVALID),
            Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    child->m_pCcdbBaseTreeNodeNextSibling = m_pCcdbBaseTreeNodeFirstChild;
    if (m_pCcdbBaseTreeNodeFirstChild != nullptr) {
        m_pCcdbBaseTreeNodeFirstChild->m_pCcdbBaseTreeNodePrevSibling = child;
    }
    m_pCcdbBaseTreeNodeFirstChild = child;
    child->m_pCcdbBaseTreeNodeParent = this;
    // Called once the links are complete, so an override already sees the child with its parent
    // and next sibling.
    ChildLinked(child);
    return 0;
}

void Ccdb_BaseTreeNode::ChildLinked(Ccdb_BaseTreeNode*) {}

void Ccdb_BaseTreeNode::ChildUnlinked(Ccdb_BaseTreeNode*) {}

// Ownership goes back to the caller, and the child keeps its own subtree. Its cleared links let
// AddChildNode accept it again.
int Ccdb_BaseTreeNode::RemoveChildNode(Ccdb_BaseTreeNode* child) {
    if (child == nullptr) {
        CDB_LOG(
            "Ccdb_BaseTreeNode::RemoveChildNode(): EXITing with failure, invalid input "
            "parameter, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    if (child->m_pCcdbBaseTreeNodeParent != this) {
        CDB_LOG(
            "Ccdb_BaseTreeNode::RemoveChildNode(): EXITing with failure, it's not our child, "
            "this %p, removing kid's parent %p, status %ld ( 0x%X )\n",
            static_cast<void*>(this), static_cast<void*>(child->m_pCcdbBaseTreeNodeParent),
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    Ccdb_BaseTreeNode* before = child->m_pCcdbBaseTreeNodePrevSibling;
    Ccdb_BaseTreeNode* after = child->m_pCcdbBaseTreeNodeNextSibling;
    if (before != nullptr) {
        before->m_pCcdbBaseTreeNodeNextSibling = after;
    }
    if (after != nullptr) {
        after->m_pCcdbBaseTreeNodePrevSibling = before;
    }
    if (m_pCcdbBaseTreeNodeFirstChild == child) {
        m_pCcdbBaseTreeNodeFirstChild = after;
    }
    child->m_pCcdbBaseTreeNodePrevSibling = nullptr;
    child->m_pCcdbBaseTreeNodeNextSibling = nullptr;
    child->m_pCcdbBaseTreeNodeParent = nullptr;
    // The child's parent pointer is already null here; an override knows the former parent as
    // this.
    ChildUnlinked(child);
    return 0;
}

unsigned int Ccdb_BaseTreeNode::GetFileLocation() {
    return 0;
}

void Ccdb_BaseTreeNode::SetFileLocation(unsigned int) {}

unsigned int Ccdb_BaseTreeNode::GetFileSizeInLBs() {
    return 0;
}

Ccdb_ContentReader* Ccdb_BaseTreeNode::GetContentReader() {
    return m_pCcdbContentReaderFile;
}

// With this default each added node walks to the end in KeepChildrenSorted, so children keep the
// order in which they were added.
int Ccdb_BaseTreeNode::IsLessThen(Ccdb_BaseTreeNode*) {
    return 1;
}

int Ccdb_BaseTreeNode::GetNodeName(unsigned short*) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_BaseTreeNode::SetNodeName(const unsigned short*) {
    return CDB_NOT_PROVIDED;
}

// The destination needs room for 64 chars: 63 and the terminator. "Read me.txt" becomes
// "READ_ME.TXT".
void Ccdb_BaseTreeNode::CopyDCharacters(char* destination, const unsigned short* source) {
    if (destination == nullptr || source == nullptr) {
        return;
    }
    unsigned int i = 0;
    // Works on single 16-bit units, so a character stored as a surrogate pair becomes two
    // underscores.
    for (; i < 63 && source[i] != 0; ++i) {
        const unsigned short u = source[i];
        char c = '_';
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || u == '_' || u == '.') {
            c = static_cast<char>(u);
        } else if (u >= 'a' && u <= 'z') {
            c = static_cast<char>(u - 'a' + 'A');
        }
        destination[i] = c;
    }
    destination[i] = '\0';
}
