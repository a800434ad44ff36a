/*
 * Mounts an XFS volume by loading its superblock, then opening the root directory that the
 * superblock names. InitFS drives this: it creates the superblock object, borrows that object's
 * buffer in m_pSuperBuffer and ends in OpenRoot. The version, serial and name getters take a
 * non-null m_pSuperBuffer as the sign of a loaded volume and give zero or null without it.
 */
#include "vozd/src/xfs/xfs_fs.h"

#include <cstring>

#include "vozd/src/xfs/xfs_dir.h"
#include "vozd/src/xfs/xfs_super.h"

namespace VOZD {
namespace Xfs {

namespace {
constexpr char kSource[] = "xfs_fs.cpp";
}

CXfsFileSystem::CXfsFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                               api::ITime* time, api::IBaseLog* log)
    : CUnixFileSystem(mm, sm, time, log) {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "CXfsFileSystem::CXfsFileSystem");
    }
}

CXfsFileSystem::~CXfsFileSystem() {
    Dtor();
}

void CXfsFileSystem::Destroy() {
    delete this;
}

// Hands back the code it is given, so a failing path can log and return in one statement.
Result CXfsFileSystem::LogError(Result code, int line) const {
    if (m_pLog != nullptr) {
        m_pLog->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// The unchecked cast relies on InitFS having created m_pSuper as a CXfsSuperBlock.
CXfsSuperBlock* CXfsFileSystem::XfsSuper() const {
    return static_cast<CXfsSuperBlock*>(m_pSuper);
}

void CXfsFileSystem::GetFsVersion(uint8_t* major, uint8_t* minor) const {
    *major = m_pSuperBuffer != nullptr ? XfsSuper()->Version() : 0;
    *minor = 0;
}

uint8_t* CXfsFileSystem::GetVolumeSerial(uint32_t* length) const {
    *length = m_pSuperBuffer != nullptr ? 16 : 0;
    return m_pSuperBuffer != nullptr ? m_pSuperBuffer + kSbUuid : nullptr;
}

char* CXfsFileSystem::GetVolumeName(uint32_t* length) const {
    if (m_pSuperBuffer == nullptr) {
        *length = 0;
        return nullptr;
    }
    // A label that fills its field has no terminator, so the scan stops at kSbLabelSize and
    // callers must go by *length.
    char* name = reinterpret_cast<char*>(m_pSuperBuffer + kSbLabel);
    *length = uint32_t(strnlen(name, kSbLabelSize));
    return name;
}

Result CXfsFileSystem::InitFS(uint64_t* status) {
    // Cleared first, so that a failed Init leaves the getters reporting no volume instead of an
    // old buffer.
    m_pSuperBuffer = nullptr;
    if (m_pSuper == nullptr) {
        m_pSuper = new (m_pMM) CXfsSuperBlock(m_pMM, m_pLog);
        if (m_pSuper == nullptr) {
            return LogError(api::kErrNoMemory, __LINE__);
        }
    }
    const Result rc = XfsSuper()->Init(m_pDevice, m_pStrMan, m_pTime, status, false, 0, 0);
    if (rc != api::kOk) {
        return rc;
    }
    // The superblock object owns the buffer; the name and serial point
    // into it.
    m_pSuperBuffer = const_cast<uint8_t*>(XfsSuper()->Sb());
    return OpenRoot();
}

Result CXfsFileSystem::OpenRoot() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(4, 2, "CUnixFileSystem::OpenRoot");
    }
    if (m_pRoot != nullptr) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(2, 0, "Root is already opened");
        }
        return api::kOk;
    }
    CXfsDir* root = new (m_pMM) CXfsDir(this);
    if (root == nullptr) {
        return LogError(api::kErrNoMemory, __LINE__);
    }
    const Result rc = root->Init(XfsSuper()->RootInode(), nullptr, nullptr, kNameUtf8, "/", 1);
    if (rc != api::kOk) {
        // The volume does not hold the object until SetRoot, so one that failed to initialize is
        // destroyed here.
        root->Destroy();
        return LogError(rc, __LINE__);
    }
    SetRoot(root);
    SetCurrentDir(root);
    return api::kOk;
}

Result CXfsFileSystem::OpenByID(uint64_t id, CFSObject** out, bool followLink) {
    const Result rc = CUnixFileSystem::OpenByID(id, out, followLink);
    return rc == api::kOk ? rc : LogError(rc, __LINE__);
}

// The bitmap's header counts blocks in 32 bits: a larger volume is refused
// rather than given a short bitmap.
Result CXfsFileSystem::OnGetVolumeBitmap() {
    // A count of 0xFFFFFFFF still passes; 0x100000000 is the first refused, since 32 bits would
    // cut it to 0.
    if (GetBlocksCount() > 0xFFFFFFFFull) {
        if (m_pLog != nullptr) {
            m_pLog->Error(int32_t(api::kErrNotSupported), kSource, __LINE__,
                          "Volume of %llx blocks is too large for the block bitmap",
                          static_cast<unsigned long long>(GetBlocksCount()));
        }
        return api::kErrNotSupported;
    }
    return CUnixFileSystem::OnGetVolumeBitmap();
}

}  // namespace Xfs
}  // namespace VOZD
