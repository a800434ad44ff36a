#include "cdb/src/ccdb_base_tree_node.h"

#include "cdb/src/ccdb_content_reader.h"
#include "cdb/src/cdb_private.h"

Ccdb_BaseTreeNode::Ccdb_BaseTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden,
                                     Ccdb_ContentReader* reader)
    : m__INT__IsDirectory(isDirectory != 0 ? 1 : 0),
      m__INT__IsHidden(hidden != 0 ? 1 : 0),
      m__PCcdb_BaseFileSystem__Owner(owner),
      m__PCcdb_ContentReader__File(reader) {
    if (owner == nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_BaseTreeNode::Ccdb_BaseTreeNode(): EXITing with failure, owner is not "
            "valid, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return;
    }
    if (m__INT__IsDirectory != 0 && reader != nullptr) {
        m_ulongInitStatus = CDB_INVALID;
        CDB_LOG(
            "Ccdb_BaseTreeNode::Ccdb_BaseTreeNode(): EXITing with failure, a directory "
            "cannot have a content reader, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
    }
}

Ccdb_BaseTreeNode::~Ccdb_BaseTreeNode() {
    delete m__PCcdb_ContentReader__File;
    m__PCcdb_ContentReader__File = nullptr;
    Ccdb_BaseTreeNode* child = m__PCcdb_BaseTreeNode__FirstChild;
    while (child != nullptr) {
        Ccdb_BaseTreeNode* next = child->m__PCcdb_BaseTreeNode__NextSibling;
        delete child;
        child = next;
    }
    m__PCcdb_BaseTreeNode__FirstChild = nullptr;
}

unsigned int Ccdb_BaseTreeNode::GetInitStatus() {
    return m_ulongInitStatus;
}

int Ccdb_BaseTreeNode::KeepChildrenSorted() {
    Ccdb_BaseTreeNode* added = m__PCcdb_BaseTreeNode__FirstChild;
    if (added == nullptr) {
        return 0;
    }
    int answer = 0;
    Ccdb_BaseTreeNode* child = added->m__PCcdb_BaseTreeNode__NextSibling;
    while (child != nullptr) {
        answer = child->IsLessThen(added);
        if (answer != 1) {
            break;
        }
        SwapNodes(added, child);
        child = added->m__PCcdb_BaseTreeNode__NextSibling;
    }
    return answer;
}

void Ccdb_BaseTreeNode::SwapNodes(Ccdb_BaseTreeNode* a, Ccdb_BaseTreeNode* b) {
    if (a == nullptr || b == nullptr || a == b || a->m__PCcdb_BaseTreeNode__NextSibling != b ||
        b->m__PCcdb_BaseTreeNode__PrevSibling != a ||
        a->m__PCcdb_BaseTreeNode__Parent != b->m__PCcdb_BaseTreeNode__Parent ||
        a->m__PCcdb_BaseTreeNode__Parent == nullptr) {
        return;
    }
    Ccdb_BaseTreeNode* parent = a->m__PCcdb_BaseTreeNode__Parent;
    Ccdb_BaseTreeNode* before = a->m__PCcdb_BaseTreeNode__PrevSibling;
    Ccdb_BaseTreeNode* after = b->m__PCcdb_BaseTreeNode__NextSibling;
    if (before != nullptr) {
        before->m__PCcdb_BaseTreeNode__NextSibling = b;
    } else {
        parent->m__PCcdb_BaseTreeNode__FirstChild = b;
    }
    b->m__PCcdb_BaseTreeNode__PrevSibling = before;
    b->m__PCcdb_BaseTreeNode__NextSibling = a;
    a->m__PCcdb_BaseTreeNode__PrevSibling = b;
    a->m__PCcdb_BaseTreeNode__NextSibling = after;
    if (after != nullptr) {
        after->m__PCcdb_BaseTreeNode__PrevSibling = a;
    }
}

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
    if (child->m__PCcdb_BaseFileSystem__Owner != m__PCcdb_BaseFileSystem__Owner) {
        CDB_LOG(
            "Ccdb_BaseTreeNode::AddChildNode(): EXITing with failure, child has different "
            "owners, kid owner %p, parent owner %p, status %ld ( 0x%X )\n",
            static_cast<void*>(child->m__PCcdb_BaseFileSystem__Owner),
            static_cast<void*>(m__PCcdb_BaseFileSystem__Owner), Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    // The root of a tree has no parent either: a node never goes below
    // itself or one of its own descendants.
    bool cycle = false;
    for (Ccdb_BaseTreeNode* up = this; up != nullptr; up = up->m__PCcdb_BaseTreeNode__Parent) {
        if (up == child) {
            cycle = true;
            break;
        }
    }
    if (cycle || child->m__PCcdb_BaseTreeNode__Parent != nullptr ||
        child->m__PCcdb_BaseTreeNode__NextSibling != nullptr ||
        child->m__PCcdb_BaseTreeNode__PrevSibling != nullptr) {
        CDB_LOG(
            "Ccdb_BaseTreeNode::AddChildNode(): EXITing with failure, child is already "
            "linked, parent %p, next sibling %p, previous sibling %p, status %ld ( 0x%X )\n",
            static_cast<void*>(child->m__PCcdb_BaseTreeNode__Parent),
            static_cast<void*>(child->m__PCcdb_BaseTreeNode__NextSibling),
            static_cast<void*>(child->m__PCcdb_BaseTreeNode__PrevSibling), Ld(CDB_INVALID),
            Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    child->m__PCcdb_BaseTreeNode__NextSibling = m__PCcdb_BaseTreeNode__FirstChild;
    if (m__PCcdb_BaseTreeNode__FirstChild != nullptr) {
        m__PCcdb_BaseTreeNode__FirstChild->m__PCcdb_BaseTreeNode__PrevSibling = child;
    }
    m__PCcdb_BaseTreeNode__FirstChild = child;
    child->m__PCcdb_BaseTreeNode__Parent = this;
    return 0;
}

int Ccdb_BaseTreeNode::RemoveChildNode(Ccdb_BaseTreeNode* child) {
    if (child == nullptr) {
        CDB_LOG(
            "Ccdb_BaseTreeNode::RemoveChildNode(): EXITing with failure, invalid input "
            "parameter, status %ld ( 0x%X )\n",
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    if (child->m__PCcdb_BaseTreeNode__Parent != this) {
        CDB_LOG(
            "Ccdb_BaseTreeNode::RemoveChildNode(): EXITing with failure, it's not our child, "
            "this %p, removing kid's parent %p, status %ld ( 0x%X )\n",
            static_cast<void*>(this), static_cast<void*>(child->m__PCcdb_BaseTreeNode__Parent),
            Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    Ccdb_BaseTreeNode* before = child->m__PCcdb_BaseTreeNode__PrevSibling;
    Ccdb_BaseTreeNode* after = child->m__PCcdb_BaseTreeNode__NextSibling;
    if (before != nullptr) {
        before->m__PCcdb_BaseTreeNode__NextSibling = after;
    }
    if (after != nullptr) {
        after->m__PCcdb_BaseTreeNode__PrevSibling = before;
    }
    if (m__PCcdb_BaseTreeNode__FirstChild == child) {
        m__PCcdb_BaseTreeNode__FirstChild = after;
    }
    child->m__PCcdb_BaseTreeNode__PrevSibling = nullptr;
    child->m__PCcdb_BaseTreeNode__NextSibling = nullptr;
    child->m__PCcdb_BaseTreeNode__Parent = nullptr;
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
    return m__PCcdb_ContentReader__File;
}

int Ccdb_BaseTreeNode::IsLessThen(Ccdb_BaseTreeNode*) {
    return 1;
}

int Ccdb_BaseTreeNode::GetNodeName(unsigned short*) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_BaseTreeNode::SetNodeName(const unsigned short*) {
    return CDB_NOT_PROVIDED;
}

void Ccdb_BaseTreeNode::CopyDCharacters(char* destination, const unsigned short* source) {
    if (destination == nullptr || source == nullptr) {
        return;
    }
    unsigned int i = 0;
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
