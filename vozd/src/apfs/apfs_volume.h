// One volume of the container: its superblock, its object map, file-system
// tree and extent-reference tree, its block and object counters, and its
// key when it is encrypted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/apfs/apfs_block.h"

namespace api {
class ICipher;
}

namespace VOZD::apfs {

class CApfsSuperBlock;
class CApfsTree;

// Volume superblock fields.
inline constexpr size_t kApsbMagic = 32;
inline constexpr size_t kApsbIndex = 36;
inline constexpr size_t kApsbIncompat = 56;
inline constexpr size_t kApsbQuota = 80;
inline constexpr size_t kApsbAllocated = 88;
inline constexpr size_t kApsbOmap = 128;
inline constexpr size_t kApsbRootTree = 136;
inline constexpr size_t kApsbExtentRef = 144;
inline constexpr size_t kApsbSnapMeta = 152;
inline constexpr size_t kApsbNextObjId = 176;
inline constexpr size_t kApsbFiles = 184;
inline constexpr size_t kApsbDirs = 192;
inline constexpr size_t kApsbSymlinks = 200;
inline constexpr size_t kApsbOthers = 208;
inline constexpr size_t kApsbSnapshots = 216;
inline constexpr size_t kApsbTotalAlloc = 224;
inline constexpr size_t kApsbTotalFreed = 232;
inline constexpr size_t kApsbUuid = 240;
inline constexpr size_t kApsbModTime = 256;
inline constexpr size_t kApsbFormattedTime = 304;
inline constexpr size_t kApsbName = 704;
inline constexpr uint32_t kApsbMagicValue = 0x42535041;  // "APSB"
// Incompatible features: names compared as they are.
inline constexpr uint64_t kIncompatCaseSensitive = 8;

// Physical-extent records of the extent-reference tree.
inline constexpr uint64_t kRecordPhysExtent = 2;

class CApfsVolumeSb {
public:
    void Init(CApfsSuperBlock* container);
    void Destroy();

    // Reads and checks the volume superblock at the block the container
    // object map gives, opens its object map and finds the root tree.
    Result Load(uint64_t block, uint32_t index);
    Result InitTrees();
    // Ends the transaction for this volume: new superblock and object-map
    // object when anything changed. `block` receives where the superblock
    // now lies (unchanged when nothing changed).
    Result Commit(uint64_t xid, uint64_t* block);
    void Committed();

    api::IBaseLog* GetLog() const;
    const uint8_t* SuperBlock() const { return m_pSb; }
    uint8_t* MutableSuperBlock() {
        m_changed = true;
        return m_pSb;
    }
    uint64_t Oid() const;
    uint32_t Index() const { return m_index; }
    CApfsTree* ObjectMap() const { return m_pOmap; }
    CApfsTree* FsTree() const { return m_pFsTree; }
    CApfsTree* ExtentTree() const { return m_pExtentTree; }
    bool IsEncrypted() const { return m_encrypted; }
    bool IsReadOnly() const { return m_readOnly; }
    void SetReadOnly() { m_readOnly = true; }
    bool KeysAvailable() const { return m_keysAvailable; }
    bool CaseSensitive() const;
    const uint8_t* Uuid() const { return m_pSb + kApsbUuid; }
    api::ICipher* Cipher() const { return m_pCipher; }
    // The volume's key was found: its trees can be read.
    void SetCipher(api::ICipher* cipher) {
        m_pCipher = cipher;
        m_keysAvailable = cipher != nullptr;
    }
    void MarkChanged() { m_changed = true; }
    bool Changed() const { return m_changed; }

    // Reads tree blocks (whole blocks), decrypted when encrypted.
    Result ReadMetaData(uint64_t position, void* buffer, size_t length) const;
    // File and attribute data; decrypted with tweaks from the crypto id when
    // the volume is encrypted and tweak is 1 or the volume has one key.
    Result ReadData(uint64_t position, void* buffer, size_t length, uint32_t tweak,
                    uint64_t cryptoId) const;

    // Block and object accounting.
    // A physical-extent record for blocks an object owns (kind byte 0x10:
    // new), counted once.
    Result UseBlocks(uint64_t owner, uint64_t start, uint64_t count);
    Result AddExtentToVolume(uint64_t owner, uint64_t start, uint64_t length, uint8_t kind);
    uint64_t CalcAvailableBlocks(uint64_t count) const;
    void ModifyObjectCounter(uint16_t mode, int64_t delta);
    // Counters of blocks the volume's metadata takes or gives up.
    Result CountBlocks(int64_t delta);
    uint64_t NextObjectId();

    // Unlocks the volume from the container keybag's entries (each with its
    // header): 0xA0001001 for a wrong password. The volume stays read-only.
    Result InitEncryption(const uint8_t* vekEntry, size_t vekLength, const uint8_t* unlockEntry,
                          size_t unlockLength, const char* password, size_t passwordLength);

private:
    Result LogError(Result code, int line) const;
    void TraceVolumeHeader(const uint8_t* sb) const;
    Result CheckVolumeHeader(const uint8_t* sb) const;

    CApfsSuperBlock* m_pContainer = nullptr;
    api::IBaseMemoryManager* m_pMM = nullptr;
    uint64_t m_block = 0;
    uint8_t* m_pSb = nullptr;
    uint8_t* m_pOmapObject = nullptr;
    uint64_t m_omapBlock = 0;
    CApfsTree* m_pOmap = nullptr;
    CApfsTree* m_pFsTree = nullptr;
    CApfsTree* m_pExtentTree = nullptr;
    uint64_t m_rootBlock = 0;
    uint32_t m_index = 0;
    bool m_encrypted = false;
    bool m_changed = false;
    bool m_readOnly = false;
    bool m_keysAvailable = false;
    api::ICipher* m_pCipher = nullptr;
};

}  // namespace VOZD::apfs
