// The two disk-changing operations of the helper: moving free space
// between the macOS partition and its Windows partner, and repairing the
// layout of a disk the listing found damaged. Both queue their acts in
// engine steps and apply them in one run.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "helper/orv_engine.h"
#include "syslog/syslog.h"

using orv::Le;
using orvact::fieldText;
using orvact::kBadParameter;
using P = _PARTITION_INFO;

namespace {

void PostResult(const OrvEngine::Completion& completion, uint32_t result) {
    plat::dispatch_async(plat::dispatch_get_main_queue(),
                         [completion, result] { completion(result); });
}

// How far a resize may land from the size asked: the engine rounds a size
// up to whole 4 KiB and ends a partition on the end of a cylinder of its
// logical geometry (4096 sectors).
uint64_t AlignmentBytes(uint32_t sectorSize) {
    return uint64_t{4096} * sectorSize + 4096;
}

}  // namespace

void OrvEngine::prepareResizeSettings() {
    _LAYOUT_RECORD settings;
    actOnStep(orv::kActReadSettings, settings.raw, sizeof settings.raw);
    const uint64_t options = settings.u64(_LAYOUT_RECORD::kOffOptions64);
    const uint64_t wanted = (options & ~(kLayoutFaultTolerant | kLayoutCheckPolicyMask)) |
                            kLayoutCheckPolicyOnce << kLayoutCheckPolicyShift;
    if (options != wanted) {
        settings.set_u64(_LAYOUT_RECORD::kOffOptions64, wanted);
        actOnStep(orv::kActSaveSettings, settings.raw, sizeof settings.raw);
    }
}

uint32_t OrvEngine::resizeOnQueue(const std::string& leftBSDName, uint64_t newSize) {
    try {
        auto named = m_partitionMap.find(leftBSDName);
        if (named == m_partitionMap.end()) {
            throw OrvErrorException{int32_t(orv::kActPartitionInfo), int32_t(kBadParameter)};
        }
        const orvact::ObjID_tag id = named->second;
        closeOwnStep();
        open();

        const uint64_t a = objectById(id);
        const bool isRoot =
            fieldText(partitionInfo(a), P::kOffMountPoint, P::kMountPointSize) == std::string("/");
        openStep();
        // A step holds its own copy of the model: handles of the session
        // before it name nothing there, so the identifier is looked up
        // again, as in the later steps.
        const uint64_t a1 = objectById(id);
        _PARTITION_INFO left = partitionInfo(a1);
        prepareResizeSettings();
        if (isRoot) {
            // The running system's volume is checked, never repaired live.
            actOnStep(orv::kActCheckFileSystem, left.raw, sizeof left.raw);
        } else {
            fixFileSystem(a1);
        }

        openStep();
        const uint64_t b = objectById(id);
        partitionInfo(b);
        const _REDISTRIBUTE_INFO limits = redistributionInfo(b);
        const uint64_t partner = Le(limits.partner);
        fixFileSystem(partner);

        openStep();
        const uint64_t c = objectById(id);
        left = partitionInfo(c);
        const uint32_t sectorSize = left.u32(P::kOffSectorSize);
        if (sectorSize == 0) {
            throw OrvErrorException{int32_t(orv::kActRedistribute), int32_t(kBadParameter)};
        }
        redistribute(c, newSize / sectorSize);
        actOnStep(orv::kActFlushLogs, nullptr, 0);
        applyStep();
        return checkReached(id, leftBSDName, newSize, Le(limits.minSize) * sectorSize,
                            Le(limits.maxSize) * sectorSize);
    } catch (const OrvErrorException& e) {
        return uint32_t(e.code);
    }
}

uint32_t OrvEngine::checkReached(const orvact::ObjID_tag& id, const std::string& leftBSDName,
                                 uint64_t asked, uint64_t minBytes, uint64_t maxBytes) {
    // The applied model, as the engine's current manager holds it.
    _OBJ_ID_QUERY query{};
    std::memcpy(&query.id, id.data(), id.size());
    act(0, orv::kActObjectById, &query, sizeof query);
    _PARTITION_INFO left;
    left.set_u64(P::kOffSelf, Le(query.handle));
    act(0, orv::kActPartitionInfo, left.raw, sizeof left.raw);
    const uint32_t sectorSize = left.u32(P::kOffSectorSize);
    const uint64_t reached = left.u64(P::kOffSize) * sectorSize;
    // A size outside the limits is carried out as far as they go: the
    // engine clamps it, and the limit is what the resize must reach.
    const uint64_t aim = minBytes <= maxBytes ? std::clamp(asked, minBytes, maxBytes) : asked;
    const uint64_t off = reached > aim ? reached - aim : aim - reached;
    if (off <= AlignmentBytes(sectorSize)) {
        return 0;
    }
    const std::string text =
        "The resize of " + leftBSDName + " ended at " + std::to_string(reached) +
        " bytes, not at the " + std::to_string(asked) + " bytes asked (it may have " +
        std::to_string(minBytes) + " to " + std::to_string(maxBytes) + " bytes)";
    std::fprintf(stderr, "%s\n", text.c_str());
    plat::syslog(plat::LOG_ERR, "%s", text.c_str());
    return orvact::kResizeNotReached;
}

void OrvEngine::resize(const std::string& leftBSDName, uint64_t newSize, Completion completion) {
    plat::dispatch_async(m_queue,
                         [this, name = leftBSDName, newSize, completion = std::move(completion)] {
                             PostResult(completion, resizeOnQueue(name, newSize));
                         });
}

void OrvEngine::givenSizes(const std::string& leftBSDName, SizesCompletion completion) {
    plat::dispatch_async(m_queue, [this, name = leftBSDName, completion = std::move(completion)] {
        GivenSizes sizes;
        uint32_t result = 0;
        try {
            auto named = m_partitionMap.find(name);
            if (named == m_partitionMap.end()) {
                throw OrvErrorException{int32_t(orv::kActPartitionInfo), int32_t(kBadParameter)};
            }
            auto bytes = [](const _PARTITION_INFO& p) {
                return p.u64(P::kOffSize) * p.u32(P::kOffSectorSize);
            };
            _OBJ_ID_QUERY query{};
            std::memcpy(&query.id, named->second.data(), named->second.size());
            act(0, orv::kActObjectById, &query, sizeof query);
            _PARTITION_INFO left;
            left.set_u64(P::kOffSelf, Le(query.handle));
            act(0, orv::kActPartitionInfo, left.raw, sizeof left.raw);
            sizes.left = bytes(left);
            _REDISTRIBUTE_INFO limits{};
            limits.partition.handle = query.handle;
            act(0, orv::kActRedistributionInfo, &limits, kRedistributeQuerySize);
            _PARTITION_INFO right;
            right.set_u64(P::kOffSelf, Le(limits.partner));
            act(0, orv::kActPartitionInfo, right.raw, sizeof right.raw);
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
        auto named = m_diskMap.find(diskBSDName);
        if (named == m_diskMap.end()) {
            throw OrvErrorException{int32_t(orv::kActCheckLayout), int32_t(kBadParameter)};
        }
        _OBJ_CHECK_INFO check{};
        check.object.handle = Le(objectById(named->second));
        check.checkFlags = Le(kCheckFix);
        actOnStep(orv::kActCheckLayout, &check, sizeof check);
        applyStep();
        return 0;
    } catch (const OrvErrorException& e) {
        return uint32_t(e.code);
    }
}

void OrvEngine::fixLayout(const std::string& diskBSDName, Completion completion) {
    plat::dispatch_async(m_queue, [this, name = diskBSDName, completion = std::move(completion)] {
        PostResult(completion, fixLayoutOnQueue(name));
    });
}
