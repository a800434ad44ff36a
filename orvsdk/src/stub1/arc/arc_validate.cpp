// Whole-archive operations: validation with its directory row, the
// integrity check that reads every block, and deletion of an archive or of
// its companion files.
#include "stub1/arc/arc_validate.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "archive/hd_archive.h"
#include "core/api/result_codes.h"
#include "macxio/model_layers.h"
#include "runtime/engine_state.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_maps.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/break_guard.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/teletype.h"

namespace {

IArchiveRows* g_rows = nullptr;

constexpr uint32_t kMsgCheckingIntegrity = 768;
constexpr int32_t kQuestionBadSignature = 259;

// While an integrity check runs, a block whose signature does not match is
// a failed check, never a question whose "ignore" would let it pass.
CritAnsProc g_outerAnswers = nullptr;
int32_t CheckAnswers(int32_t question, int32_t* parameter) {
    if (question == kQuestionBadSignature) {
        return 0;
    }
    return g_outerAnswers != nullptr ? g_outerAnswers(question, parameter) : 0;
}

class MismatchesFail {
public:
    MismatchesFail() : m_saved(CritAns), m_outer(g_outerAnswers) {
        if (CritAns != &CheckAnswers) {
            g_outerAnswers = CritAns;
            CritAns = &CheckAnswers;
        }
    }
    ~MismatchesFail() {
        CritAns = m_saved;
        g_outerAnswers = m_outer;
    }
    MismatchesFail(const MismatchesFail&) = delete;
    MismatchesFail& operator=(const MismatchesFail&) = delete;

private:
    CritAnsProc m_saved;
    CritAnsProc m_outer;
};

// Ends a directory transaction on every path.
class RowsTransaction {
public:
    explicit RowsTransaction(IArchiveRows* rows)
        : m_rows(rows), m_t(rows != nullptr ? rows->BeginRows() : nullptr) {}
    ~RowsTransaction() {
        if (m_rows != nullptr) {
            m_rows->EndRows(m_t, m_commit);
        }
    }
    RowsTransaction(const RowsTransaction&) = delete;
    RowsTransaction& operator=(const RowsTransaction&) = delete;
    void Commit() { m_commit = true; }

private:
    IArchiveRows* m_rows;
    void* m_t;
    bool m_commit = false;
};

uint32_t DeleteError(uint32_t answer) {
    switch (answer) {
        case 2:
            return api::kEngBadArchive;
        case 12:
            return api::kEngNoMemory;
        case 13:
            return api::kEngAccessDenied;
        default:
            return 0;
    }
}

}  // namespace

IArchiveRows* ArchiveRows() {
    return g_rows;
}

void SetArchiveRows(IArchiveRows* rows) {
    g_rows = rows;
}

uint32_t CArchive::ValidateArchive() {
    const imgref_* ref = GetArchiveRef();
    if (ref != nullptr && imgRef_IsFileNamePipe(ref) != 0) {
        return 0;
    }
    uint32_t rc = Open(1, 1);
    if (rc == 0) {
        rc = GetInfo2(nullptr);
    }
    if (rc != 0) {
        Close(0);
        return rc;
    }
    const IMGHDR* h = m_pHeader;
    IArchiveRows* rows = ArchiveRows();
    const ARCHIV_GUID guid = h != nullptr ? h->guid : 0;
    if (rows != nullptr && !IsNULL() && h != nullptr && (h->kind != 0 || !IsNotFirstVolume()) &&
        guid != 0) {
        RowsTransaction t(rows);
        ARCHIV_GUID parent = 0;
        uint32_t parentType = 0;
        if (m_pParent != nullptr && m_pParent->GetImageGUID() != 0) {
            parent = m_pParent->GetImageGUID();
            parentType = m_pParent->IsArcDisk() ? kRowParentDisk : kRowParentComplex;
        }
        rows->RecordArchive(this, m_pIndexPart, guid, parent, parentType);
        if (m_archiveType == kArcTypeDisk || m_archiveType == kArcTypeComplex) {
            uint32_t count = 0;
            GetChildren(nullptr, &count, 1);
        }
        t.Commit();
    }
    Close(0);
    return 0;
}

uint32_t CNewArchive::CheckIntegrity() {
    if (uint32_t rc = CloseFiles(); rc != 0) {
        return rc;
    }
    if (uint32_t rc = Open(1, 1); rc != 0) {
        return rc;
    }
    struct Closer {
        CArchive* a;
        ~Closer() { a->Close(0); }
    } closer{this};
    const IMGHDR* h = m_pHeader;
    if (h == nullptr || h->sectorsPerBlock == 0) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    _GET_ARCHIVE_INFO info;
    if (uint32_t rc = GetInfo(&info, 1); rc != 0) {
        return rc;
    }
    const uint32_t type = info.u32(_GET_ARCHIVE_INFO::kOffArchiveType);
    if (type != uint32_t(kArcTypePartition) && type != uint32_t(kArcTypeExtended) &&
        type != uint32_t(kArcTypeDisk)) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    if (m_pBaseLib != nullptr) {
        if (m_pLib == nullptr) {
            return ORV_ERROR(api::kEngCannotOpen);
        }
        if (uint32_t rc = DirectAccessInit(m_pBaseLib, GetStoredBaseRef()); rc != 0) {
            return rc;
        }
        if (uint32_t rc = DirectAccessInit(m_pLib, GetArchiveRef()); rc != 0) {
            return rc;
        }
    } else if ((h->archFlags & IMGHDR::kArcFlagIncrement) != 0 && h->baseGuid != 0) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    const uint32_t shift = h->sectorShift != 0 ? h->sectorShift : 9;
    if (shift > 16) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    const uint64_t bytes = uint64_t{h->sectorsPerBlock} << shift;
    // The container never makes larger blocks; a header that says so is
    // damaged.
    if (bytes > (uint64_t{64} << 20)) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(bytes)]);
    if (buffer == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint64_t total = info.u64(1104);
    if (total == 0) {
        total = 1;
    }
    char name[_GET_ARCHIVE_INFO::kIndexNameSize + 1] = {};
    info.Text(_GET_ARCHIVE_INFO::kOffIndexName, sizeof name - 1, name);
    CStub1Teletype(0, kMsgCheckingIntegrity, arcFilterCredentials(name));

    IModelLayers* layers = m_pStubMan != nullptr ? &m_pStubMan->Layers() : nullptr;
    BreakGuard breaks(layers != nullptr ? layers->Disks() : nullptr);
    IBreakPoll* poll = layers != nullptr ? layers->Breaks() : nullptr;
    MismatchesFail mismatches;
    uint64_t done = 0;
    uint32_t rc = 0;
    for (;;) {
        imgblk_ block{};
        uint8_t* bitmap = nullptr;
        uint32_t units = 0;
        _PROGRESS_RW_STATISTIC statistic{};
        rc = SequenceReadBlock(&block, &bitmap, buffer.get(), &statistic, &units);
        if (rc != 0) {
            break;
        }
        if (poll != nullptr && poll->CheckBreak() != 0) {
            rc = kBioErrAborted;
            break;
        }
        const uint32_t perUnit = block.SectorsPerUnit() != 0 ? block.SectorsPerUnit() : 1;
        done += uint64_t{units} * perUnit;
        stub1SetOperPercent(float(double(std::min(done, total)) * 100.0 / double(total)), 0, 100);
    }
    if (rc == kNaEndOfArchive || rc == MapVozError(int32_t(kNaEndOfArchive))) {
        return 0;
    }
    return rc == kBioErrAborted ? rc : ORV_ERROR(rc);
}

uint32_t CNewArchive::DeleteArchive(int mode) {
    if (mode != 0) {
        const imgref_* ref = GetArchiveRef();
        if (ref == nullptr) {
            return 0;
        }
        uint32_t error = 0;
        std::unique_ptr<CNAFile> file(CreateArcFileInternal(ref, this, 0, &error));
        if (file == nullptr) {
            return ORV_ERROR(kBioErrInternal);
        }
        const char* base = imgRef_GetFileName(ref);
        if (base == nullptr || base[0] == '\0') {
            base = imgRef_GetIdxFName(ref);
        }
        char path[kVfmPathRoom];
        if (base != nullptr && base[0] != '\0' && VfmCompanionPath(path, base, ".vbf")) {
            // A file object may answer success for a file that is not
            // there: a missing main file is told apart first.
            const uint32_t answer =
                file->GetFileAttributes(path) == kNaFail ? 2 : file->DeleteFile(path);
            if (uint32_t rc = DeleteError(answer); rc != 0) {
                return ORV_ERROR(rc);
            }
            if (VfmCompanionPath(path, base, ".vfm")) {
                file->DeleteFile(path);
            }
        } else {
            base = nullptr;
        }
        if (m_pIndexBlock != nullptr) {
            m_pIndexBlock->Close();
        }
        for (const char* ext : {".vfi", ".vem"}) {
            if (base != nullptr && VfmCompanionPath(path, base, ext)) {
                file->DeleteFile(path);
            }
        }
        return 0;
    }

    uint32_t rc = CloseFiles();
    bool opened = false;
    if (rc == 0) {
        if (m_openCount == 0) {
            if (Open(0, 0) != 0) {
                return 0;
            }
        }
        opened = true;
        CArchive** children = nullptr;
        uint32_t count = 0;
        if (GetChildren(&children, &count, 0) == 0 && children != nullptr) {
            for (uint32_t i = 0; i < count; ++i) {
                if (children[i] != nullptr) {
                    children[i]->DeleteArchive(0);
                }
            }
        }
        delete[] children;
    }
    const ARCHIV_GUID guid = GetImageGUID();
    if (m_pLib != nullptr) {
        const uint32_t deleted = m_pLib->DeleteArchive();
        rc = deleted != 0 ? ORV_ERROR(MapVozError(int32_t(deleted))) : 0;
        if (rc == 0 && guid != 0) {
            if (IArchiveRows* rows = ArchiveRows(); rows != nullptr) {
                RowsTransaction t(rows);
                rows->DeleteRows(guid);
                t.Commit();
            }
        }
    }
    if (opened) {
        Close(0);
    }
    return rc;
}
