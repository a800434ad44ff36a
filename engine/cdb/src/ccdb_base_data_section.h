// One contiguous run of blocks of an image: it computes its size once placed,
// prepares its contents and serves any of its blocks.
#pragma once

#include "cdb/src/ccdb_base.h"
#include "cdb/src/ccdb_image_types.h"

class Ccdb_BaseFileSystem;

class Ccdb_BaseDataSection : public Ccdb_Base {
public:
    // A null owner leaves init status 22.
    explicit Ccdb_BaseDataSection(Ccdb_BaseFileSystem* owner);
    ~Ccdb_BaseDataSection() override;

    unsigned int GetInitStatus() override;
    // Runs after PutFirstLBA; sets the size in blocks.
    virtual int Precalculate();
    // Runs after every section was placed; may be repeated.
    virtual int Prepare();
    // Exactly 2048 bytes for a block from the first block to the end.
    virtual int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info);

    unsigned int GetFirstLBA() const { return m_ulongFirstLba; }
    unsigned int GetSizeInLBs() const { return m_ulongSizeInLBs; }
    void PutFirstLBA(unsigned int block) { m_ulongFirstLba = block; }
    Ccdb_BaseFileSystem* GetOwner() const { return m_pCcdbBaseFileSystemOwner; }
    // True when the block lies inside the placed section.
    bool Contains(unsigned int block) const;

protected:
    unsigned int m_ulongFirstLba = 0;
    unsigned int m_ulongSizeInLBs = 0;
    Ccdb_BaseFileSystem* m_pCcdbBaseFileSystemOwner = nullptr;
};
