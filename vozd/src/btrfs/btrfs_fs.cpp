/*
 * Mounts a Btrfs volume and answers requests for its facts. InitFS brings up the superblock object
 * in stages, each run only if those before it succeeded, and ends by opening the root directory; a
 * failure at any stage undoes the whole mount. The calls for label, serial and volume information
 * then read from that superblock object, which is held in m_pSuper and is null again after a
 * failed mount.
 */
#include "vozd/src/btrfs/btrfs_fs.h"

#include <cstring>

#include "vozd/src/btrfs/btrfs_dir.h"
#include "vozd/src/btrfs/btrfs_super.h"

namespace VOZD::Btrfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/btrfs/btrfs_fs";
constexpr uint32_t kLabelOffset = 0x12B;
constexpr uint32_t kLabelSize = 256;

void Put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
void Put64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

}  // namespace

CBtrFsFileSystem::CBtrFsFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                   api::ITime* time, api::IBaseLog* log)
    : CUnixFileSystem(mm, sm, time, log) {}

CBtrFsFileSystem::~CBtrFsFileSystem() {
    Dtor();
}

void CBtrFsFileSystem::Destroy() {
    delete this;
}

// Hands the code back unchanged, so that a caller can log and return in one statement; without a
// log it only passes the code through.
Result CBtrFsFileSystem::LogErr(Result code, int line) const {
    if (m_pLog != nullptr) {
        m_pLog->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

CBtrFsSuperBlock* CBtrFsFileSystem::BtrSuper() const {
    return static_cast<CBtrFsSuperBlock*>(m_pSuper);
}

void CBtrFsFileSystem::GetFsVersion(uint8_t* major, uint8_t* minor) const {
    if (major != nullptr) {
        *major = 4;
    }
    if (minor != nullptr) {
        *minor = 10;
    }
}

uint8_t* CBtrFsFileSystem::GetVolumeSerial(uint32_t* length) const {
    if (length != nullptr) {
        *length = m_pSuper != nullptr ? 16 : 0;
    }
    return m_pSuper != nullptr ? const_cast<uint8_t*>(BtrSuper()->Fsid()) : nullptr;
}

char* CBtrFsFileSystem::GetVolumeName(uint32_t* length) const {
    if (m_pSuper == nullptr) {
        if (length != nullptr) {
            *length = 0;
        }
        return nullptr;
    }
    // The label is not copied, and one that fills all 256 bytes has no terminator, so callers must
    // go by the returned length.
    auto* label = static_cast<char*>(const_cast<void*>(BtrSuper()->SuperBlock())) + kLabelOffset;
    if (length != nullptr) {
        *length = uint32_t(strnlen(label, kLabelSize));
    }
    return label;
}

// An existing superblock object is used again; otherwise one is made here. The status argument is
// ignored.
Result CBtrFsFileSystem::InitFS(uint64_t*) {
    if (m_pSuper == nullptr) {
        m_pSuper = new (m_pMM) CBtrFsSuperBlock(m_pMM, m_pLog);
        if (m_pSuper == nullptr) {
            return LogErr(api::kErrNoMemory, __LINE__);
        }
    }
    CBtrFsSuperBlock* super = BtrSuper();
    Result rc = super->Init(m_pDevice, m_pStrMan, m_pTime, 0);
    if (rc == api::kOk) {
        super->Trace(8, 4, "Volume inited as BTRFS");
        rc = super->InitChunkTree();
    }
    // The chunk map decides whether this is a volume we read at all; after
    // it every failure is damage and is reported.
    if (rc == api::kOk && (rc = super->InitRootTree()) != api::kOk) {
        LogErr(rc, __LINE__);
    }
    if (rc == api::kOk && (rc = super->InitFsTree()) != api::kOk) {
        LogErr(rc, __LINE__);
    }
    if (rc == api::kOk && (rc = super->InitExtentTree()) != api::kOk) {
        LogErr(rc, __LINE__);
    }
    if (rc == api::kOk && (rc = super->InitBitmap()) != api::kOk) {
        LogErr(rc, __LINE__);
    }
    if (rc == api::kOk && (rc = super->InitCsumTree()) != api::kOk) {
        LogErr(rc, __LINE__);
    }
    if (rc == api::kOk && (rc = OpenRoot()) != api::kOk) {
        LogErr(rc, __LINE__);
    }
    if (rc != api::kOk) {
        // This must come before the superblock object is deleted: an inode's destructor closes its
        // tree through that object's tree manager.
        CloseAll();
        delete m_pSuper;
        m_pSuper = nullptr;
    }
    return rc;
}

Result CBtrFsFileSystem::OpenRoot() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "CBtrFsFileSystem::OpenRoot");
    }
    if (m_pRoot != nullptr) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Root is already opened");
        }
        return api::kOk;
    }
    auto* root = new (m_pMM) CBtrFsDir(this);
    if (root == nullptr) {
        return LogErr(api::kErrNoMemory, __LINE__);
    }
    // 256 is the inode number of the top directory in a Btrfs file tree. Its upper 16 bits are
    // zero, which CBtrFsInode::Init takes as the top-level tree.
    Result rc = root->Init(256, nullptr, nullptr, kNameUtf8, "/", 1);
    if (rc == api::kOk && !root->GetInode()->IsDirectory()) {
        rc = LogErr(api::kErrInconsistent, __LINE__);
    }
    // The directory has not been handed to SetRoot yet, so it is released here.
    if (rc != api::kOk) {
        root->Destroy();
        return rc;
    }
    root->SetRootFlag();
    SetRoot(root);
    SetCurrentDir(root);
    return api::kOk;
}

Result CBtrFsFileSystem::OnGetVolumeBitmap() {
    // The record's header counts blocks in 32 bits: a longer volume cannot
    // be described, and a short bitmap would leave data out of a copy.
    if (GetBlocksCount() > UINT32_MAX) {
        // With 4096-byte blocks the limit lies just under 16 TiB.
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Volume of %#llx blocks is too large for the bitmap request",
                          static_cast<unsigned long long>(GetBlocksCount()));
        }
        return LogErr(api::kErrNotSupported, __LINE__);
    }
    return CUnixFileSystem::OnGetVolumeBitmap();
}

// Fills a 200-byte record at fixed offsets. Clearing it first leaves zeros after the name and
// after a short label.
Result CBtrFsFileSystem::OnGetVolumeInfo() {
    CBtrFsSuperBlock* super = BtrSuper();
    std::memset(m_ioOut, 0, 200);
    std::memcpy(m_ioOut, GetFsName(), std::strlen(GetFsName()));
    uint32_t length = 0;
    const char* label = GetVolumeName(&length);
    // The label field runs from 16 to 143. A label of 200 bytes is cut to 128 and then has no
    // terminator, since the serial follows at 144.
    std::memcpy(m_ioOut + 16, label, length < 128 ? length : 128);
    // Only the first 8 of the 16 identifier bytes fit the record.
    std::memcpy(m_ioOut + 144, super->Fsid(), 8);
    Put64(m_ioOut + 152, uint64_t{1} << 32);
    Put64(m_ioOut + 168, 0x7FFFFFF8);
    Put32(m_ioOut + 176, 255);
    Put32(m_ioOut + 180, 0x10073u | 0x80000u);
    // The inodes of the top-level tree.
    CBtrFsTree* tree = nullptr;
    Result rc = super->TreeManager()->OpenTree(kFsTreeId, &tree);
    if (rc != api::kOk) {
        return LogErr(rc, __LINE__);
    }
    uint64_t inodes = 0;
    rc = tree->GetLeafItemsCount(kKeyType, 0, kTypeInodeItem, &inodes);
    // The tree is closed before the count's result is looked at, so that the error path releases
    // it too.
    super->TreeManager()->CloseTree(tree);
    if (rc != api::kOk) {
        return LogErr(rc, __LINE__);
    }
    Put64(m_ioOut + 184, inodes);
    *m_ioReturned = 200;
    return api::kOk;
}

}  // namespace VOZD::Btrfs
