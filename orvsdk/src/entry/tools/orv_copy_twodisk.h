// The runner of the orv_copy commands that copy from one image to another
// through an act: a simulated Mac whose disk0 is the source image and disk1
// the target (its running system lies on a third disk), the engine started
// with its data and logs in the working directory, the act run in a planning
// step with writes off and then applied for real. A power cut
// (SIMMAC_POWER_CUT_AFTER_WRITES) is the device layer's: it counts the
// images' writes from the process's start, and the planning pass makes none.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub_entry.h"
#include "entry/tools/sim_machine.h"
#include "orv/acts.h"
#include "runtime/error_text.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/engine_services.h"
#include "stub1/part.h"

namespace orvcopy {

inline constexpr uint32_t kSourceDisk = 0;
inline constexpr uint32_t kTargetDisk = 1;

class TwoDiskRun {
public:
    TwoDiskRun() = default;
    ~TwoDiskRun() { Stop(); }
    TwoDiskRun(const TwoDiskRun&) = delete;
    TwoDiskRun& operator=(const TwoDiskRun&) = delete;

    // Makes the machine over the two images, starts the engine and opens
    // the planning step. `command` names the command in messages; false
    // after a message on stderr.
    // `scratch`, when given, is a third disk (disk2) for the engine's
    // temporary files.
    bool Start(const std::string& source, const std::string& target, const char* command,
               const std::string& scratch = std::string()) {
        m_command = command;
        char full[2][PATH_MAX];
        if (::realpath(source.c_str(), full[0]) == nullptr ||
            ::realpath(target.c_str(), full[1]) == nullptr) {
            std::fprintf(
                stderr, "orv_copy: %s: cannot open %s\n", command,
                ::realpath(source.c_str(), full[0]) == nullptr ? source.c_str() : target.c_str());
            return false;
        }
        if (std::strcmp(full[0], full[1]) == 0) {
            std::fprintf(stderr, "orv_copy: %s: the source and the target are one image\n",
                         command);
            return false;
        }
        char here[PATH_MAX];
        if (::getcwd(here, sizeof here) == nullptr ||
            std::strlen(here) >= sizeof(_STUB_INIT_PARAMS::dataDirectory)) {
            std::fprintf(stderr, "orv_copy: the working directory's path is too long\n");
            return false;
        }
        m_here = here;
        std::vector<std::string> images{full[0], full[1]};
        if (!scratch.empty()) {
            char third[PATH_MAX];
            if (::realpath(scratch.c_str(), third) == nullptr) {
                std::fprintf(stderr, "orv_copy: %s: cannot open %s\n", command, scratch.c_str());
                return false;
            }
            if (std::strcmp(third, full[0]) == 0 || std::strcmp(third, full[1]) == 0) {
                std::fprintf(stderr, "orv_copy: %s: the scratch disk is the source or the target\n",
                             command);
                return false;
            }
            images.push_back(third);
        }
        if (!m_machine.Make(images, "orv_copy.")) {
            std::fprintf(stderr, "orv_copy: cannot make the simulated machine\n");
            return false;
        }
        // An image's description beside it ("IMAGE.json": its block size,
        // kind of drive) describes its disk.
        for (int i = 0; i < 2; ++i) {
            const std::string description = std::string(full[i]) + ".json";
            const std::string link = m_machine.Root() + "/disks/disk" + std::to_string(i) + ".json";
            if (::access(description.c_str(), R_OK) == 0 &&
                ::symlink(description.c_str(), link.c_str()) != 0) {
                std::fprintf(stderr, "orv_copy: cannot use %s\n", description.c_str());
                return false;
            }
        }
        _STUB_INIT_PARAMS params{};
        std::memcpy(params.dataDirectory, here, std::strlen(here));
        CBaseObj::m_writeEnable = 0;
        uint32_t r = stubInit(kStubInitIgnoreSIP, &params);
        if (r != 0) {
            std::fprintf(stderr, "orv_copy: engine start: 0x%08X (%s)\n", r,
                         getErrorDescription(int32_t(r)));
            return false;
        }
        m_started = true;
        // The command line asked for the copy: the question before a bootable
        // target is overwritten is answered yes.
        r = stubAct(0, 257, reinterpret_cast<void*>(&Answer), 0);
        if (r != 0) {
            std::fprintf(stderr, "orv_copy: cannot set the answers: 0x%08X\n", r);
            return false;
        }
        uint64_t step = 0;
        r = stubAct(0, orv::kActOpenStep, &step, sizeof step);
        if (r != 0 || step == 0) {
            std::fprintf(stderr, "orv_copy: cannot open a step: 0x%08X\n", r);
            return false;
        }
        m_step = step;
        return true;
    }

    void Stop() {
        if (m_started) {
            CBaseObj::m_writeEnable = 0;
            stubDone();
            m_started = false;
            m_step = 0;
        }
    }

    uint64_t Step() const { return m_step; }
    // The working directory, absolute: the engine's data folder.
    const std::string& Here() const { return m_here; }
    // A path of the command line made absolute against the working directory.
    std::string Absolute(const std::string& path) const {
        return !path.empty() && path[0] == '/' ? path : m_here + "/" + path;
    }

    // A disk of the step's model: kSourceDisk or kTargetDisk.
    bool Disk(uint32_t number, _OBJ_REF* ref) {
        _DISK_HANDLE_INFO h{number, 0};
        if (stubAct(m_step, orv::kActDiskHandle, &h, sizeof h) != 0 || h.diskHandle == 0) {
            std::fprintf(stderr, "orv_copy: %s: no disk %u\n", m_command, unsigned(number));
            return false;
        }
        return Ref(h.diskHandle, ref);
    }

    // The index-th partition of a disk, from 1, in the order of its table:
    // the primaries, then the logicals of an extended partition where it
    // lies; free blocks and the extended container do not count.
    bool Partition(uint32_t disk, uint32_t index, _OBJ_REF* ref) {
        CDisk* d = DiskObject(disk);
        if (d == nullptr) {
            return false;
        }
        uint32_t n = 0;
        for (CPartition* p = d->GetFirstNotFreePartitionEx(); p != nullptr;
             p = d->GetNextNotFreePartitionEx(p)) {
            if (++n == index) {
                return Ref(p->GetHandle(), ref);
            }
        }
        std::fprintf(stderr, "orv_copy: %s: disk %u has no partition %u\n", m_command,
                     unsigned(disk), unsigned(index));
        return false;
    }

    // The block of a disk, partition or free space, that holds `sector`.
    bool BlockAt(uint32_t disk, uint64_t sector, _OBJ_REF* ref) {
        _OBJ_REF d{};
        if (!Disk(disk, &d)) {
            return false;
        }
        _PART_FIND_INFO f{};
        f.address = sector;
        f.findFlags = kFindByAddress;
        f.diskHandle = d.handle;
        if (stubAct(m_step, orv::kActFindPartition, &f, sizeof f) != 0 || f.partHandle == 0) {
            std::fprintf(stderr, "orv_copy: %s: nothing of disk %u at sector %llu\n", m_command,
                         unsigned(disk), static_cast<unsigned long long>(sector));
            return false;
        }
        return Ref(f.partHandle, ref);
    }

    // The disk's object in the step's model, for reading its layout.
    CDisk* DiskObject(uint32_t disk) {
        _OBJ_REF d{};
        if (!Disk(disk, &d)) {
            return nullptr;
        }
        CBaseObj* o = CBaseObj::FromHandle(d.handle);
        return CDisk::Valid(o) ? static_cast<CDisk*>(o) : nullptr;
    }

    // The source and the target disk put in a request at their offsets;
    // false after a message.
    bool PutDisks(void* record, size_t sourceAt, size_t targetAt) {
        _OBJ_REF source{}, target{};
        if (!Disk(kSourceDisk, &source) || !Disk(kTargetDisk, &target)) {
            return false;
        }
        PutRef(record, sourceAt, source);
        PutRef(record, targetAt, target);
        return true;
    }

    static void PutRef(void* record, size_t offset, const _OBJ_REF& ref) {
        std::memcpy(static_cast<uint8_t*>(record) + offset, &ref, sizeof ref);
    }

    // The act in the planning step, writes off; when it passes (or copies in
    // part), the step applied with writes on, whose answer is the act's.
    // A refusal of the planning pass writes nothing.
    uint32_t Run(uint32_t code, void* record, size_t length) {
        CBaseObj::m_writeEnable = 0;
        uint32_t r = stubAct(m_step, code, record, length);
        if (r != 0 && r != api::kEngCopyPartial) {
            return r;
        }
        uint64_t none = 0;
        const uint32_t applied = stubAct(m_step, orv::kActApplySteps, &none, sizeof none);
        CBaseObj::m_writeEnable = 0;
        // The apply rebuilds the engine: the step is gone with its handles.
        m_step = 0;
        return applied != 0 ? applied : r;
    }

    // An act that changes no disk (an estimate, a query): once, in the step.
    uint32_t Query(uint32_t code, void* record, size_t length) {
        CBaseObj::m_writeEnable = 0;
        return stubAct(m_step, code, record, length);
    }

    // The result code with its text on standard output; the exit status.
    int Report(uint32_t r) const {
        std::printf("%s: 0x%08X (%s)\n", m_command, r, getErrorDescription(int32_t(r)));
        std::fflush(stdout);
        return r == 0 ? 0 : 1;
    }

private:
    static int32_t Answer(int32_t question, int32_t* record) {
        if (question == 1 && record != nullptr && *record == 4) {
            return 1;
        }
        return EmptyCritAns(question, record);
    }

    bool Ref(uint64_t handle, _OBJ_REF* ref) {
        _OBJ_ID_QUERY q{};
        q.handle = handle;
        if (stubAct(m_step, orv::kActObjectId, &q, sizeof q) != 0) {
            std::fprintf(stderr, "orv_copy: %s: an object without identifier\n", m_command);
            return false;
        }
        ref->handle = handle;
        ref->id = q.id;
        return true;
    }

    SimMachine m_machine;  // outlives the engine: Stop() runs first
    std::string m_here;
    const char* m_command = "orv_copy";
    uint64_t m_step = 0;
    bool m_started = false;
};

}  // namespace orvcopy
