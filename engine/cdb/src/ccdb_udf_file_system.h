// A read-only UDF image in revision 1.02, 1.50 or 2.01: a tree of UDF nodes
// laid out in the generic section model. Every revision-dependent value of
// the structures comes from the revision table behind the Get* members.
#pragma once

#include <cstdint>

#include "cdb/src/ccdb_base_file_system.h"

class Ccdb_UDFTreeNode;
class Ccdb_UDFFileStructureDataSection;

extern const char g__PCHAR__UDF_STANDARD_IDENTIFIER_NSR_DESCRIPTOR_1_02[];
extern const char g__PCHAR__UDF_STANDARD_IDENTIFIER_NSR_DESCRIPTOR_2_01[];
extern const char g__PCHAR__UDF_ENTITY_IDENTIFIER_NSR_1_02[];
extern const char g__PCHAR__UDF_ENTITY_IDENTIFIER_NSR_2_01[];

class Ccdb_UDFFileSystem : public Ccdb_BaseFileSystem {
public:
    // Blocks before the partition of an image that starts at block 0: the
    // system area, the recognition sequence and the descriptors.
    static constexpr unsigned int kPartitionStart = 257;
    static constexpr unsigned int kMaxImageIdLength = 32;
    // One short allocation descriptor holds at most this many bytes.
    static constexpr uint64_t kMaxExtentBytes = 0x3FFFF800;
    // A file entry holds at most this many allocation descriptors.
    static constexpr unsigned int kMaxExtents = 128;

    // createRoot 1 builds the root and the sections; the DVD image passes 0
    // and makes its own.
    Ccdb_UDFFileSystem(_CDB_UDF_VERSION version, const char* imageId, _UDF_TIMESTAMP* timestamp,
                       CDB_CRITICAL_CALLBACK callback, int createRoot);
    ~Ccdb_UDFFileSystem() override;

    int InitDataSections() override;
    int ImportDirectoryEntry(_CDB_ISO9660_DIRECTORY_ENTRY* entry, int fromJoliet,
                             Ccdb_ContentReader* reader, Ccdb_BaseTreeNode** result) override;
    int Precalculate() override;
    const char* GetVolumeIdentifier() override;
    void PutVolumeIdentifier(const char* volumeId) override;
    int CheckIdentifier(unsigned short* name, int isDirectory) override;

    // An unlinked node, or the failure. Takes the reader, also on failure.
    virtual int CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                  _UDF_TIMESTAMP* timestamp, const char* name,
                                  Ccdb_UDFTreeNode** result);
    virtual int CreateUDFTreeNode(int isDirectory, int hidden, Ccdb_ContentReader* reader,
                                  _UDF_TIMESTAMP* timestamp, const unsigned short* name,
                                  Ccdb_UDFTreeNode** result);
    virtual Ccdb_UDFTreeNode* GetUDFRootNode();
    virtual int IsDVD();

    const _UDF_TIMESTAMP* GetTimeStamp() const { return &m_udfTimestampTimeStamp; }
    const char* GetImageId() const { return m_charImageId; }
    _CDB_UDF_VERSION GetVersion() const { return m_cdbUdfVersionVersion; }
    unsigned int GetNumberOfFiles() const { return m_ulongNumberOfFiles; }
    unsigned int GetNumberOfDirectories() const { return m_ulongNumberOfDirectories; }
    void SetNumberOfFiles(unsigned int count) { m_ulongNumberOfFiles = count; }
    void SetNumberOfDirectories(unsigned int count) { m_ulongNumberOfDirectories = count; }
    // The counter, then advanced by 1.
    uint64_t GetUniqueID() { return m_ulonglongUniqueId++; }
    // The first block of the file-structure section, 0 when there is none.
    unsigned int GetPartitionStartingLocation();
    // The end block of the image: first block plus size.
    unsigned int GetEndLBA();

    // The revision table.
    const char* GetNSRDescriptorStdID() const;
    const char* GetEntityIdentifierIdentifierNSR() const;
    unsigned short GetTagDescriptorVersion() const;
    const unsigned char* GetEntityIdentifierIdentifierSuffixOSTA_UDFCompliant() const;
    const unsigned char* GetEntityIdentifierIdentifierSuffixUDFLogicalVolumeInfo() const;
    const unsigned char* GetEntityIdentifierIdentifierSuffixUDFFreeEASpace() const;
    const unsigned char* GetEntityIdentifierIdentifierSuffixDVD_CGMSInfo() const;
    unsigned short GetMinimumReadRevision() const;
    unsigned short GetMinimumWriteRevision() const;
    unsigned short GetMaximumWriteRevision() const;
    // Whether file identifiers carry the unique ID (2.01 only).
    int GetLogicalVolumeIntegrityContentsUseUniqueID1() const;
    // The application attributes location of the extended attribute header.
    unsigned int GetApplicationAttributesLocation() const;

    // Raises the identifier-too-long warning.
    void RaiseNameTooLong(const void* text);

protected:
    // 22, before anything is placed, for a tree the structures cannot hold:
    // a file needing more allocation descriptors than a file entry takes, a
    // directory with more subdirectories than its 16-bit link count counts,
    // or a tree deeper than the layout walks.
    int CheckLayoutLimits(Ccdb_UDFTreeNode* directory, unsigned int depth);

    char m_charImageId[kMaxImageIdLength + 1] = {};
    _UDF_TIMESTAMP m_udfTimestampTimeStamp = {};
    _CDB_UDF_VERSION m_cdbUdfVersionVersion;
    unsigned int m_ulongNumberOfFiles = 0xBABABABA;
    unsigned int m_ulongNumberOfDirectories = 0xDADADADA;
    uint64_t m_ulonglongUniqueId = 0;
    Ccdb_UDFFileStructureDataSection* m_pCcdbUdfFileStructureDataSectionFileStructure = nullptr;
};
