// Defragmentation of a partition's volume, the NTFS master file table's
// defragmentation and compaction, and the picture of the volume's cluster
// use.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "break_guard.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "engine_sink.h"
#include "macxio/model_layers.h"
#include "macxio/model_restart.h"
#include "part.h"
#include "runtime/engine_state.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "vozd/src/defrag_report.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/manager/vozd_api.h"
#include "zodure/zodure.h"

namespace {

constexpr uint32_t kReportBytes = 13900;
constexpr uint64_t kRequestValue24 = 50;
constexpr uint32_t kControlDefragMft = 158;
constexpr uint32_t kControlCompactMft = 155;
constexpr int32_t kQuestionBadBlock = 52;
constexpr int32_t kQuestionReport = 53;
constexpr size_t kMapHead = sizeof(_GET_CLUSTERS_MAP);

api::IBaseMemoryManager* MemoryManager() {
    return static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
}

// A driver that has no such entry: the operation is not one this volume
// offers.
uint32_t MapRun(api::Result rc) {
    if (rc == api::kOk) {
        return 0;
    }
    return rc == api::kErrNotSupported ? uint32_t(api::kEngBadOpCode) : MapVozError(int32_t(rc));
}

// The engine's progress sink, answering the defragmenter's requests: the
// analysis report goes to the caller (an analysis-only run stops after it),
// a bad block asks the caller whether to go on, moves need no answer.
class DefragSink final : public api::IMessage {
public:
    DefragSink(api::IMessage* inner, bool analyzeOnly) : m_inner(inner), m_analyze(analyzeOnly) {}
    int32_t OpenBar(const char* format, ...) override {
        return m_inner != nullptr ? m_inner->OpenBar("%s", Text(format)) : 0;
    }
    int32_t CloseBar() override { return m_inner != nullptr ? m_inner->CloseBar() : 0; }
    int32_t NewProgress(uint32_t flags, const uint64_t& maximum, const char* format, ...) override {
        return m_inner != nullptr ? m_inner->NewProgress(flags, maximum, "%s", Text(format)) : 0;
    }
    uint64_t GetMax() override { return m_inner != nullptr ? m_inner->GetMax() : 0; }
    int32_t SetPos(const uint64_t& position) override {
        return m_inner != nullptr ? m_inner->SetPos(position) : 0;
    }
    uint64_t GetPos() override { return m_inner != nullptr ? m_inner->GetPos() : 0; }
    int32_t StepIt(const uint64_t& step) override {
        return m_inner != nullptr ? m_inner->StepIt(step) : 0;
    }
    uint32_t GetPercent() override { return m_inner != nullptr ? m_inner->GetPercent() : 0; }
    int32_t SetDataRate(const uint64_t& bytes, uint32_t ms, uint32_t kind) override {
        return m_inner != nullptr ? m_inner->SetDataRate(bytes, ms, kind) : 0;
    }
    int32_t PutMessage(uint32_t type, const char* format, ...) override {
        return m_inner != nullptr ? m_inner->PutMessage(type, "%s", Text(format)) : 0;
    }
    int32_t MessageBox(uint32_t type, const char* format, ...) override {
        return m_inner != nullptr ? m_inner->MessageBox(type, "%s", Text(format)) : 0;
    }
    int32_t SyncRequest(uint32_t code, void* record) override {
        if (code == VOZD::kDefragRequestReport) {
            if (m_analyze) {
                m_stopped = true;
                return 0;
            }
            if (CritAns != nullptr &&
                CritAns(kQuestionReport, static_cast<int32_t*>(record)) == 0) {
                m_broken = true;
                return 0;
            }
            return 1;
        }
        if (code == VOZD::kDefragRequestBadBlock) {
            const int32_t go =
                CritAns != nullptr ? CritAns(kQuestionBadBlock, static_cast<int32_t*>(record)) : 0;
            m_broken = m_broken || go == 0;
            return go;
        }
        return 1;
    }
    bool IsBreak(bool clear) override { return m_inner != nullptr && m_inner->IsBreak(clear); }
    void Destroy() override {}

    bool Broken() const { return m_broken; }
    bool Stopped() const { return m_stopped; }

private:
    // The text a format gives; the caller's arguments follow it.
    const char* Text(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(m_text, sizeof m_text, format != nullptr ? format : "", args);
        va_end(args);
        return m_text;
    }
    api::IMessage* m_inner;
    bool m_analyze;
    bool m_broken = false;
    bool m_stopped = false;
    char m_text[1024] = {};
};

}  // namespace

std::unique_ptr<IModelRestartSaver> CPartition::StartVolumeRecord() {
    CDisk* disk = GetDisk();
    if (disk == nullptr || !m_writeEnable || disk->IsRestartBufferEnable(this) == 0) {
        logprintf("Partition 0x%llX: no restart area; its volume changes unprotected.\n",
                  static_cast<unsigned long long>(GetStart()));
        return nullptr;
    }
    IRestartSavers* savers = Layers().RestartSavers();
    std::unique_ptr<IModelRestartSaver> saver = savers != nullptr ? savers->Create() : nullptr;
    if (saver == nullptr || saver->InitToLogOperation(disk, this) != 0) {
        return nullptr;
    }
    OperationInfo info{};
    info.kind = 3;
    info.oldStart = GetStart();
    info.oldEnd = GetStart() + GetSize() - 1;
    info.oldType = GetType();
    info.newStart = info.oldStart;
    info.newEnd = info.oldEnd;
    info.newType = info.oldType;
    if (saver->SetOperationInfo(&info) != 0 || saver->Start() != 0) {
        return nullptr;
    }
    return saver;
}

uint32_t CPartition::Defragment(_DEFRAGMENT_PARAMS* params) {
    if (params == nullptr) {
        return api::kEngBadParam;
    }
    if (!IsFormatted()) {
        return 0;
    }
    if (!IsNTFS() && !IsFAT()) {
        return api::kEngBadOpCode;
    }
    const uint32_t options = params->defragFlags;
    if (options & kDefragMftOnly) {
        return DefragmentMFT(params);
    }
    if (m_writeEnable == 0) {
        return 0;
    }
    const uint64_t typeBit = FsTypeBitOfCode(GetFSType());
    if (VOZD::GetFsDispatchRow(typeBit).defrag == nullptr) {
        return api::kEngBadOpCode;  // before anything is taken
    }
    VOZD::VOZD_FS_DEFRAG request{};
    request.size = 64;
    const bool oldNtfs = (options & kDefragOldNtfs) != 0;
    request.flags = (options & kDefragSkipTemporary) ? VOZD::kDefragSystemFiles : 0;
    if (oldNtfs) {
        request.flags |= VOZD::kDefragUseFirst;
    }
    static constexpr struct {
        uint32_t option;
        uint64_t order;
    } kOrders[] = {
        {kDefragTimeFirst, 0x1}, {kDefragTimeLast, 0x2},   {kDefragSizeFirst, 0x4},
        {kDefragSizeLast, 0x8},  {kDefragDirsFirst, 0x10}, {kDefragDirsLast, 0x20},
    };
    for (const auto& o : kOrders) {
        if (options & o.option) {
            request.ordering |= o.order;
        }
    }
    request.listLimit = kRequestValue24;
    request.reportCode = VOZD::kDefragRequestReport;
    request.badCode = VOZD::kDefragRequestBadBlock;
    request.moveCode = VOZD::kDefragRequestMove;
    std::vector<uint8_t> report(kReportBytes);
    uint32_t reportLength = 0;

    bool readOnly = false;
    api::IDeviceRWBlock* block = GetVolumeRWBlock(0, 1);
    if (block == nullptr) {
        readOnly = true;
        block = GetVolumeRWBlock(1, 1);
        if (block == nullptr && m_lastError != 0) {
            return m_lastError;
        }
    }
    bool bitmapTaken = false;
    uint32_t result = 0;
    if (!oldNtfs) {
        uint8_t* bitmap = nullptr;
        result = GetVolumeBitmap(nullptr, &bitmap, nullptr);
        bitmapTaken = result == 0;
    }
    // A FAT volume's moves each go down through a restart record: a cut
    // inside one is finished at the next start.
    std::unique_ptr<IModelRestartSaver> saver;
    if (result == 0 && !readOnly && IsFAT() && (options & kDefragAnalyzeOnly) == 0) {
        saver = StartVolumeRecord();
        request.saver = saver.get();
    }
    if (result == 0) {
        EngineSink engine(Layers().Sinks(), 1, false, nullptr);
        DefragSink sink(engine.sink, (options & kDefragAnalyzeOnly) != 0);
        {
            BreakGuard guard(Layers().Disks());
            auto* sm =
                static_cast<api::IBaseStringManager*>(VOZD_GetInterface(api::kSvcStringManager));
            auto* time = static_cast<api::ITime*>(VOZD_GetInterface(api::kSvcTime));
            const api::Result rc =
                VOZD::DefragFs(typeBit, MemoryManager(), block, sm, time, &sink, &request,
                               reinterpret_cast<VOZD::VOZD_DEFRAG_REPORT*>(report.data()),
                               kReportBytes, &reportLength, nullptr);
            // An analysis-only run ends where the moves would begin.
            result = rc == api::kErrCancelled && sink.Stopped() ? 0 : MapRun(rc);
            if (readOnly && uint32_t(rc) == 0xA0001028u && !sink.Broken()) {
                result = kBioErrRestartNeeded;
            }
        }
    }
    if (saver != nullptr && saver->IsRunning()) {
        if (const uint32_t stopped = saver->Stop(); stopped != 0 && result == 0) {
            result = stopped;
        }
    }
    if (block != nullptr) {
        ReleaseVolumeRWBlock();
    }
    if (bitmapTaken) {
        ReleaseVolumeBitmap();
    }
    if (result == 0 && !readOnly && (options & kDefragAnalyzeOnly) == 0) {
        // The volume's clusters moved: its record is read again.
        ReinitInfo(true);
    }
    return result;
}

namespace {

// One of the NTFS master file table's controls, on the writable volume
// under the partition's write lock.
uint32_t MftControl(CPartition* part, uint32_t code, const void* input, size_t length,
                    IModelLayers& layers) {
    if (uint32_t r = part->LockToWriteEx(0, 1); r != 0) {
        return ORV_ERROR(r);
    }
    uint32_t result = 0;
    {
        EngineSink sink(layers.Sinks(), 1, false, nullptr);
        VOZD::CVOZD* volume = part->GetVolumeVOZD(0);
        if (volume == nullptr) {
            result = part->GetLastError() != 0 ? part->GetLastError() : api::kEngCannotInitVolume;
        } else {
            std::vector<uint8_t> in(static_cast<const uint8_t*>(input),
                                    static_cast<const uint8_t*>(input) + length);
            const uint64_t handler = uint64_t(reinterpret_cast<uintptr_t>(sink.sink));
            std::memcpy(in.data(), &handler, sizeof handler);
            BreakGuard guard(layers.Disks());
            size_t returned = 0;
            result = MapRun(volume->FsIoControl(code, in.data(), in.size(), nullptr, 0, &returned));
            part->ReleaseVolumeVOZD();
        }
    }
    part->UnLockEx();
    return result;
}

}  // namespace

uint32_t CPartition::DefragmentMFT(_DEFRAGMENT_PARAMS*) {
    if (m_writeEnable == 0) {
        return 0;
    }
    if (!IsNTFS()) {
        return api::kEngBadOpCode;
    }
    const uint64_t input[2] = {0, 0};
    return MftControl(this, kControlDefragMft, input, sizeof input, Layers());
}

uint32_t CPartition::CompactMFT(_COMPACT_MFT_PARAMS* params) {
    if (!IsNTFS() || m_writeEnable == 0) {
        return 0;
    }
    if (params == nullptr) {
        return api::kEngBadParam;
    }
    const uint64_t input[3] = {0, uint64_t(params->compactFlags & 3), 0};
    return MftControl(this, kControlCompactMft, input, sizeof input, Layers());
}

uint32_t CPartition::GetClustersMap(_GET_CLUSTERS_MAP* map, size_t length,
                                    const ClustersFold* fold) {
    if (!IsFormatted()) {
        return api::kEngUnknownPartType;
    }
    if (map == nullptr) {
        return api::kEngBadParam;
    }
    if (fold == nullptr || fold->fold == nullptr) {
        return api::kEngBadOpCode;
    }
    uint8_t* bitmap = nullptr;
    uint64_t clusters = 0;
    if (uint32_t r = GetVolumeBitmap(nullptr, &bitmap, &clusters); r != 0) {
        ReleaseVolumeBitmap();
        return r;
    }
    const uint64_t count = map->elementCount;
    const uint64_t packed = (count * 3 + 7) / 8;
    // The room is the smaller of what the record says and what was handed.
    const uint64_t room = std::min<uint64_t>(map->roomLength, length);
    uint32_t result = 0;
    if (map->roomLength == 0 || room < kMapHead + packed) {
        map->roomLength = kMapHead + packed;
        result = api::kEngParamTooSmall;
    } else {
        map->elements = count;
        map->mapLength = packed + 24;
        map->elementReader = uint64_t(reinterpret_cast<uintptr_t>(fold->reader));
        uint8_t* cells = reinterpret_cast<uint8_t*>(map) + kMapHead;
        std::memset(cells, 0, size_t(packed));
        if (bitmap != nullptr && clusters != 0 && count != 0) {
            fold->fold(bitmap, clusters, cells, count);
        }
    }
    ReleaseVolumeBitmap();
    return result;
}
