// An image in memory: a tree of nodes and an ordered list of data sections
// laid out back to back from the first block and read one 2048-byte block at
// a time. Also imports the ISO 9660 or Joliet tree of an existing track.
#pragma once

#include "cdb/src/ccdb_base.h"
#include "cdb/src/ccdb_image_types.h"

class Ccdb_BaseDataReader;
class Ccdb_BaseDataSection;
class Ccdb_BaseTreeNode;
class Ccdb_ContentReader;
class Ccdb_ISO9660FileSystem;
struct Ccdb_ImportState;

class Ccdb_BaseFileSystem : public Ccdb_Base {
public:
    static constexpr unsigned int kMaxSections = 16;
    // Bounds of an import of an outside tree.
    static constexpr unsigned int kMaxImportDepth = 64;
    static constexpr unsigned int kMaxImportRecords = 1u << 20;

    explicit Ccdb_BaseFileSystem(CDB_CRITICAL_CALLBACK callback);
    // Destroys every section, then the root with its tree.
    ~Ccdb_BaseFileSystem() override;

    unsigned int GetInitStatus() override;
    virtual int InitDataSections();
    // Builds an unlinked node for a record of an imported tree; base: 17.
    // Takes the reader, also on failure.
    virtual int ImportDirectoryEntry(_CDB_ISO9660_DIRECTORY_ENTRY* record, int fromJoliet,
                                     Ccdb_ContentReader* reader, Ccdb_BaseTreeNode** result);
    virtual unsigned int GetSizeInLBs();
    virtual int Precalculate();
    virtual int Prepare();
    virtual const char* GetVolumeIdentifier();
    virtual Ccdb_ISO9660FileSystem* GetISO9660FileSystem();
    virtual void PutVolumeIdentifier(const char* identifier);
    virtual unsigned int GetFirstLBA();
    virtual void PutFirstLBA(unsigned int block);
    virtual int CheckIdentifier(unsigned short* name, int isDirectory);
    virtual int GetNodeDirEntryOffset(const char* identifier, unsigned char identifierLength,
                                      unsigned int* sectionBlock, unsigned int* byteOffset);

    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info);
    int CheckSections();
    Ccdb_BaseTreeNode* GetRootNode() const { return m_pCcdbBaseTreeNodeRoot; }
    // Hands code and text to the critical callback; answers 0 without one.
    int GenerateCriticalException(unsigned int code, const void* text);
    // Imports the tree of a track under the root. A damaged or looping tree
    // answers 22 and keeps what was imported so far.
    int ImportTrack(Ccdb_BaseDataReader* reader, unsigned int trackNumber, int fromJoliet,
                    int withData);
    int ImportDirectory(Ccdb_BaseDataReader* reader, unsigned int extent, unsigned int dataLength,
                        int fromJoliet, int withData, Ccdb_BaseTreeNode* parent,
                        Ccdb_ImportState* state = nullptr);

    unsigned int GetSectionCount() const { return m_ulongSectionCount; }
    Ccdb_BaseDataSection* GetSection(unsigned int index) const {
        return index < m_ulongSectionCount ? m_pCcdbBaseDataSectionSections[index] : nullptr;
    }

    static void CheckCCharacters(unsigned short* text);
    static int IsIllegal(unsigned short unit);
    static void CheckDCharacters(char* text);
    static void CheckReversedCCharacters(unsigned short* text);

protected:
    // The last step of every node creation: a node that could not be
    // allocated gives 12 (logged under the creator's name when one is given)
    // and its reader is destroyed; one that failed its construction is
    // destroyed with its reader; otherwise it is handed out.
    template <typename Node, typename Out>
    static int HandOutNode(Node* node, Ccdb_ContentReader* reader, Out** result,
                           const char* creator) {
        const int status = CheckNewNode(node, reader, creator);
        if (status == 0) {
            *result = node;
        }
        return status;
    }
    static int CheckNewNode(Ccdb_BaseTreeNode* node, Ccdb_ContentReader* reader,
                            const char* creator);

    // Takes the root just made (destroyed with the file system from now on)
    // and sets the sections up: 0, or the root's or the sections' failure.
    int TakeRootAndSetUp(Ccdb_BaseTreeNode* root);

    // Appends a section (null too: CheckSections reports it); 22 past 16.
    int RegisterDataSection(Ccdb_BaseDataSection* section);

    Ccdb_BaseTreeNode* m_pCcdbBaseTreeNodeRoot = nullptr;
    Ccdb_BaseDataSection* m_pCcdbBaseDataSectionSections[kMaxSections] = {};
    unsigned int m_ulongSectionCount = 0;
    CDB_CRITICAL_CALLBACK m_pfnCriticalCallback = nullptr;
    unsigned int m_ulongFirstLba = 0;
};
