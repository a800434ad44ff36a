// A directory or file of an image tree. Children stand in a doubly linked
// list under the parent's first child; a node owns its children and its
// content reader. A linked node is removed from its parent before it is
// destroyed.
#pragma once

#include "cdb/src/ccdb_base.h"
#include "cdb/src/ccdb_image_types.h"

class Ccdb_BaseFileSystem;
class Ccdb_ContentReader;

class Ccdb_BaseTreeNode : public Ccdb_Base {
public:
    // Takes the reader, also when construction fails. A null owner or a
    // directory with a reader leaves init status 22.
    Ccdb_BaseTreeNode(Ccdb_BaseFileSystem* owner, int isDirectory, int hidden,
                      Ccdb_ContentReader* reader);
    ~Ccdb_BaseTreeNode() override;

    unsigned int GetInitStatus() override;
    // One insertion step for a first child just added before a sorted rest.
    virtual int KeepChildrenSorted();
    // Exchanges a and its next sibling b.
    virtual void SwapNodes(Ccdb_BaseTreeNode* a, Ccdb_BaseTreeNode* b);
    // The child becomes the first child.
    virtual int AddChildNode(Ccdb_BaseTreeNode* child);
    // Unlinks, never destroys.
    virtual int RemoveChildNode(Ccdb_BaseTreeNode* child);
    virtual unsigned int GetFileLocation();
    virtual void SetFileLocation(unsigned int block);
    virtual unsigned int GetFileSizeInLBs();
    virtual Ccdb_ContentReader* GetContentReader();
    virtual int IsLessThen(Ccdb_BaseTreeNode* other);
    virtual int GetNodeName(unsigned short* name);
    virtual int SetNodeName(const unsigned short* name);

    Ccdb_BaseFileSystem* GetOwner() const { return m_pCcdbBaseFileSystemOwner; }
    Ccdb_BaseTreeNode* GetParent() const { return m_pCcdbBaseTreeNodeParent; }
    Ccdb_BaseTreeNode* GetKids() const { return m_pCcdbBaseTreeNodeFirstChild; }
    Ccdb_BaseTreeNode* GetNextSibling() const { return m_pCcdbBaseTreeNodeNextSibling; }
    Ccdb_BaseTreeNode* GetPrevSibling() const { return m_pCcdbBaseTreeNodePrevSibling; }
    int IsDirectory() const { return m_intIsDirectory; }
    int IsHidden() const { return m_intIsHidden; }
    void PrintList() {}

    // At most 63 units; 0-9, A-Z, "_" and "." stay, a-z go upper case, the
    // rest become "_"; always terminated. Null does nothing.
    static void CopyDCharacters(char* destination, const unsigned short* source);

protected:
    // Told of every child linked below this node and unlinked again.
    virtual void ChildLinked(Ccdb_BaseTreeNode* child);
    virtual void ChildUnlinked(Ccdb_BaseTreeNode* child);

    Ccdb_BaseTreeNode* m_pCcdbBaseTreeNodeNextSibling = nullptr;
    Ccdb_BaseTreeNode* m_pCcdbBaseTreeNodePrevSibling = nullptr;
    Ccdb_BaseTreeNode* m_pCcdbBaseTreeNodeFirstChild = nullptr;
    Ccdb_BaseTreeNode* m_pCcdbBaseTreeNodeParent = nullptr;
    int m_intIsDirectory = 0;
    int m_intIsHidden = 0;
    Ccdb_BaseFileSystem* m_pCcdbBaseFileSystemOwner = nullptr;
    Ccdb_ContentReader* m_pCcdbContentReaderFile = nullptr;
};
