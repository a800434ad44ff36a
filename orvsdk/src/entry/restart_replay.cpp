// "restart.log": the pending operations written for the next start (act
// 298, or a replay stopped by a locked partition), and their replay by a
// start with the restart-log flag.
#include <cstring>
#include <vector>

#include "arcdir/arcdir_filer.h"
#include "arcdir/arcdir_table.h"
#include "core/api/result_codes.h"
#include "restart/restart_log.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1man.h"
#include "stub_action.h"

namespace {

constexpr size_t kRecoveryOptionsSize = 5824;
constexpr int32_t kActRecoveryRestore = 778;
constexpr int32_t kActCreateCustomList = 550;
constexpr int32_t kActArchiveDatabasePath = 344;

// One record of the file, copied out of the loaded contents.
struct Record {
    int32_t act;
    std::vector<uint8_t> data;
};

// Rewrites the file from scratch with `records`.
void Rewrite(const std::vector<Record>& records) {
    CRestartLog log(0, &CStubMan::IsActCodePhysical);
    log.RemoveLog();
    for (const Record& r : records) {
        log.Put(r.act, r.data.data(), r.data.size());
    }
}

}  // namespace

uint32_t CStubMan::FormRestartLog(void* recoveryOptions) {
    if (recoveryOptions != nullptr) {
        CRestartLog old(1, &CStubMan::IsActCodePhysical);
        if (uint32_t r = old.LoadLog(); r != 0) {
            return r;
        }
        std::vector<Record> kept;
        uint32_t r = 0;
        for (;;) {
            _RESTART_INFO* info = nullptr;
            r = old.Get(&info, 1);
            if (r != 0 || info == nullptr) {
                break;
            }
            kept.push_back({int32_t(info->Act()),
                            std::vector<uint8_t>(info->params, info->params + info->Length())});
        }
        const auto* options = static_cast<const uint8_t*>(recoveryOptions);
        kept.insert(kept.begin(),
                    Record{kActRecoveryRestore,
                           std::vector<uint8_t>(options, options + kRecoveryOptionsSize)});
        Rewrite(kept);
        return r;
    }
    std::vector<Record> records;
    // The preamble: the custom lists the stored records name by
    // identifier, and the archive directory's path.
    for (std::vector<uint8_t>& list : GetCustomListRecords()) {
        records.push_back({kActCreateCustomList, std::move(list)});
    }
    if (ArchiveDirectory::IArchiveTable* table = ArchiveDirectory::getArchiveTable()) {
        std::vector<char> path(1024, 0);
        const size_t n = ArchiveDirectory::ArchiveDir_ConvertPathToAbsoluteVozdPath(
            path.data(), table->location(), table->name(), GetFirstMan(), path.size());
        if (n != 0 && n <= path.size()) {
            records.push_back({kActArchiveDatabasePath,
                               std::vector<uint8_t>(path.begin(), path.begin() + long(n))});
        }
    }
    for (CStubMan* m = this; m != nullptr; m = m->GetNextMan()) {
        for (_STUBACTION* a = m->GetActionList(); a != nullptr; a = a->next) {
            if (a->result != 0 || !IsActCodePhysical(a->actCode) || IsActCodeHidden(a->actCode)) {
                continue;
            }
            CStubMan* next = m->GetNextMan();
            if (a->next == nullptr && next != nullptr && next->GetActionList() != nullptr) {
                // The model that shows the disks as they are before `a`.
                CStubMan* before = m->GetPrevMan() != nullptr ? m->GetPrevMan() : m;
                if (before->ShrinkMoveOperations(a, next->GetActionList(), m) == 1) {
                    continue;
                }
            }
            PrepareStubActForRestart(a->actCode, a->params, 1);
            records.push_back(
                {a->actCode, std::vector<uint8_t>(a->params, a->params + a->paramsLength)});
        }
    }
    Rewrite(records);
    return 0;
}

uint32_t CStubMan::DoRestartLog() {
    CRestartLog log(0, &CStubMan::IsActCodePhysical);
    // The file stays until its operations ran: a replay cut short by a
    // crash or a failure leaves what is still to do.
    if (uint32_t r = log.LoadLog(); r != 0) {
        return r;
    }
    std::vector<Record> preamble;
    std::vector<Record> operations;
    for (int32_t physical : {0, 1}) {
        for (;;) {
            _RESTART_INFO* info = nullptr;
            if (uint32_t r = log.Get(&info, physical); r != 0) {
                // A bad or foreign record: nothing runs and the file stays
                // for inspection.
                return r;
            }
            if (info == nullptr) {
                break;
            }
            (physical ? operations : preamble)
                .push_back({int32_t(info->Act()),
                            std::vector<uint8_t>(info->params, info->params + info->Length())});
        }
        if (physical == 0) {
            log.LoadLog();
        }
    }

    const uint32_t savedWrite = CBaseObj::m_writeEnable;
    CBaseObj::m_writeEnable = 1;
    ++CBaseObj::m_lockEnable;
    ++m_replaying;
    uint32_t r = 0;
    for (Record& p : preamble) {
        r = ActCodes(p.act, p.data.empty() ? nullptr : p.data.data(), p.data.size());
        if (r != 0) {
            break;
        }
    }
    size_t done = 0;
    if (r == 0) {
        for (; done < operations.size(); ++done) {
            Record& op = operations[done];
            r = ActCodes(op.act, op.data.empty() ? nullptr : op.data.data(), op.data.size());
            if (r != 0) {
                // Later operations were planned on a model that assumed this
                // one succeeded: the replay stops here.
                logprintf("Restart log: act %d failed with 0x%X, %zu left\n", op.act, r,
                          operations.size() - done);
                break;
            }
        }
    }
    --m_replaying;
    if (r == 0) {
        log.RemoveLog();
        DoPostOperFixUp();
    } else {
        std::vector<Record> left = preamble;
        left.insert(left.end(), operations.begin() + long(done), operations.end());
        Rewrite(left);
    }
    --CBaseObj::m_lockEnable;
    CBaseObj::m_writeEnable = savedWrite;
    return r;
}
