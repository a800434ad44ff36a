// The two disk-changing operations of the helper: moving free space
// between the macOS partition and its Windows partner, and repairing the
// layout of a disk the listing found damaged. Both queue their acts in
// engine steps and apply them in one run.
#include <cstring>

#include "helper/orv_engine.h"

using namespace orvact;

namespace {

void PostResult(const OrvEngine::Completion& completion, uint32_t result) {
    plat::dispatch_async(plat::dispatch_get_main_queue(),
                         [completion, result] { completion(result); });
}

}  // namespace

void OrvEngine::prepareResizeSettings() {
    t_Layout__ settings;
    actOnStep(kActReadSettings, settings.raw, sizeof settings.raw);
    const uint64_t options = settings.u64(t_Layout__::kOptions);
    const uint64_t wanted = (options & ~(kFaultTolerantMode | kCheckPolicyMask)) |
                            kCheckPolicyOnce << kCheckPolicyShift;
    if (options != wanted) {
        settings.set_u64(t_Layout__::kOptions, wanted);
        actOnStep(kActSaveSettings, settings.raw, sizeof settings.raw);
    }
}

uint32_t OrvEngine::resizeOnQueue(const std::string& leftBSDName, uint64_t newSize) {
    try {
        auto named = partitionMap_.find(leftBSDName);
        if (named == partitionMap_.end()) {
            throw OrvErrorException{int32_t(kActPartitionInfo), int32_t(kBadParameter)};
        }
        const ObjID_tag id = named->second;
        if (step_ != 0) {
            // Only this helper's own step goes: nothing it did not queue
            // is applied before the resize.
            uint64_t closing = step_;
            actOnStep(kActCloseStep, &closing, sizeof closing);
            stubDone();
            step_ = 0;
        }
        open();

        const uint64_t a = objectById(id);
        const bool isRoot = partitionInfo(a).text(_PARTITION_INFO::kMountPoint) == std::string("/");
        openStep();
        // A step holds its own copy of the model: handles of the session
        // before it name nothing there, so the identifier is looked up
        // again, as in the later steps.
        const uint64_t a1 = objectById(id);
        _PARTITION_INFO left = partitionInfo(a1);
        prepareResizeSettings();
        if (isRoot) {
            // The running system's volume is checked, never repaired live.
            actOnStep(kActCheckFileSystem, left.raw, sizeof left.raw);
        } else {
            fixFileSystem(a1);
        }

        openStep();
        const uint64_t b = objectById(id);
        partitionInfo(b);
        const uint64_t partner = redistributionInfo(b).u64(_REDISTRIBUTE_INFO::kPartner);
        fixFileSystem(partner);

        openStep();
        const uint64_t c = objectById(id);
        left = partitionInfo(c);
        const uint32_t sectorSize = left.u32(_PARTITION_INFO::kSectorSize);
        if (sectorSize == 0) {
            throw OrvErrorException{int32_t(kActRedistribute), int32_t(kBadParameter)};
        }
        redistribute(c, newSize / sectorSize);
        actOnStep(kActFlushLogs, nullptr, 0);
        applyStep();
        return 0;
    } catch (const OrvErrorException& e) {
        return uint32_t(e.code);
    }
}

void OrvEngine::resize(const std::string& leftBSDName, uint64_t newSize, Completion completion) {
    plat::dispatch_async(queue_,
                         [this, name = leftBSDName, newSize, completion = std::move(completion)] {
                             PostResult(completion, resizeOnQueue(name, newSize));
                         });
}

void OrvEngine::givenSizes(const std::string& leftBSDName, SizesCompletion completion) {
    plat::dispatch_async(queue_, [this, name = leftBSDName, completion = std::move(completion)] {
        GivenSizes sizes;
        uint32_t result = 0;
        try {
            auto named = partitionMap_.find(name);
            if (named == partitionMap_.end()) {
                throw OrvErrorException{int32_t(kActPartitionInfo), int32_t(kBadParameter)};
            }
            auto bytes = [](const _PARTITION_INFO& p) {
                return p.u64(_PARTITION_INFO::kSectors) * p.u32(_PARTITION_INFO::kSectorSize);
            };
            _OBJ_ID_QUERY query;
            query.set_bytes(_OBJ_ID_QUERY::kId, named->second.data());
            act(0, kActObjectById, query.raw, sizeof query.raw);
            _PARTITION_INFO left;
            left.set_u64(_PARTITION_INFO::kHandle, query.u64(_OBJ_ID_QUERY::kHandle));
            act(0, kActPartitionInfo, left.raw, sizeof left.raw);
            sizes.left = bytes(left);
            _REDISTRIBUTE_INFO limits;
            limits.set_u64(_REDISTRIBUTE_INFO::kHandle, query.u64(_OBJ_ID_QUERY::kHandle));
            act(0, kActRedistributionInfo, limits.raw, sizeof limits.raw);
            _PARTITION_INFO right;
            right.set_u64(_PARTITION_INFO::kHandle, limits.u64(_REDISTRIBUTE_INFO::kPartner));
            act(0, kActPartitionInfo, right.raw, sizeof right.raw);
            sizes.right = bytes(right);
        } catch (const OrvErrorException& e) {
            result = uint32_t(e.code);
        }
        plat::dispatch_async(plat::dispatch_get_main_queue(),
                             [completion, result, sizes] { completion(result, sizes); });
    });
}

uint32_t OrvEngine::fixLayoutOnQueue(const std::string& diskBSDName) {
    try {
        auto named = diskMap_.find(diskBSDName);
        if (named == diskMap_.end()) {
            throw OrvErrorException{int32_t(kActCheckLayout), int32_t(kBadParameter)};
        }
        _OBJ_CHECK_INFO check;
        check.set_u64(_OBJ_CHECK_INFO::kHandle, objectById(named->second));
        check.set_u32(_OBJ_CHECK_INFO::kFlags, kCheckFix);
        actOnStep(kActCheckLayout, check.raw, sizeof check.raw);
        applyStep();
        return 0;
    } catch (const OrvErrorException& e) {
        return uint32_t(e.code);
    }
}

void OrvEngine::fixLayout(const std::string& diskBSDName, Completion completion) {
    plat::dispatch_async(queue_, [this, name = diskBSDName, completion = std::move(completion)] {
        PostResult(completion, fixLayoutOnQueue(name));
    });
}
