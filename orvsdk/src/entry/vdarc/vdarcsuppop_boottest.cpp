// The boot test of an archive item: a small virtual machine over the
// item's Windows and the partitions it boots from, with the archive's own
// drives under differencing images (or a fresh export where the hypervisor
// cannot use them), never written itself.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/vdarc/vdarcsuppop_export.h"
#include "entry/vdarc/vdarcsuppop_export_util.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupp_paths.h"
#include "stub1/vdarc/vdarcsupp_restore.h"
#include "stub1/vdarc/vdarcsupp_select.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "winfix/nt_searcher.h"

namespace VD_ArcSuppOp {

namespace {

using VD_ArcCore::_VDPartSelect;
using VM = _VIRTUAL_MACHINE_CREATE_CONFIG;
using E = _EXPORT_VIRTUAL_DRIVES_ARCHIVE_INFO;

constexpr uint32_t kVmware = 3;
constexpr uint32_t kHyperV = 8;
constexpr const char kBootTestFolder[] = "BootTest";
constexpr const char kHyperVDisks[] = "Virtual Hard Disks";
constexpr const char kDefaultUtilityFile[] = "BootTest.xml";
constexpr uint32_t kNone = 0xFFFFFFFF;

// The drive formats a hypervisor uses as they are.
bool UsesDirectly(uint32_t hypervisor, uint32_t format) {
    // Format 3 fits only kVmware; any other hypervisor takes 8 or 4. So format 8 under kVmware
    // gives false, and the caller exports the partitions instead of making differencing images.
    return hypervisor == kVmware ? format == 3 : format == 8 || format == 4;
}

// The name carries the local time to the minute, so two tests within one minute share it. tm
// counts months from 0 and years from 1900: values 2 and 124 print as 03 and 2024.
std::string MachineName() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char name[64];
    std::snprintf(name, sizeof name, "ScreenLogon_%02d-%02d-%04d_%02d-%02d", t.tm_mday,
                  t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min);
    return name;
}

// The item selector starts with two 32-bit numbers, the disk index at byte 0 and the partition
// index at byte 4. memcpy reads them whatever the alignment of the byte field.
uint32_t Selector32(const _VDPartSelect* e, size_t at) {
    uint32_t v;
    std::memcpy(&v, e->itemSelector + at, 4);
    return v;
}

// The test's partitions: the Windows partition's dependences among the
// selection, then the Windows partition itself.
struct TestParts {
    // Borrowed pointers into the selection list given to FindWindows, usable only while that list
    // exists. boot stays null when no dependence of a bootable kind was found.
    std::vector<_VDPartSelect*> parts;
    _VDPartSelect* windows = nullptr;
    _VDPartSelect* boot = nullptr;
};

// Takes the first partition whose recorded Windows version equals the wanted one and in which a
// search finds a Windows root. For Windows on disk 0, partition 3, with a dependence of kind 1 on
// disk 0, partition 1, parts becomes partition 1, partition 3, and boot points to partition 1.
uint32_t FindWindows(CStubMan* manager, VD_Arc::VDArc* arc, PtrsList<_VDPartSelect>& selection,
                     uint32_t version, TestParts* out, CLogFile* log) {
    NTSearcher searcher(0);
    for (_VDPartSelect* e : selection) {
        // The tests on the stored record come first, so that SearchForNTs runs only on partitions
        // that can match.
        if (e->archivePart == nullptr || !CPartition::Valid(e->partition) ||
            e->archivePart->source.u32(VD_Arc::_VDPartHandle::kOffWinVersion) != version) {
            continue;
        }
        searcher.SearchForNTs(e->partition, 1, 0, 0, 1);
        if (searcher.HasNTRoot(e->partition, nullptr)) {
            out->windows = e;
            break;
        }
    }
    (void)manager;
    if (out->windows == nullptr) {
        const uint32_t r = ORV_ERROR(kVdArcErrNotValidForOp);
        VD_LOG_ERROR(log, "Can not found windows partition inside archive");
        return r;
    }
    const uint32_t diskIndex = Selector32(out->windows, 0);
    const uint32_t partIndex = Selector32(out->windows, 4);
    VD_ArcSuppOp_Log(log, "Found windows partition inside archive on partition %u of disk %u.\n",
                     partIndex, diskIndex);
    uint32_t r = 0;
    const VD_Arc::_VDArcDisk* disk = VD_Arc::VD_Arc_GetVDArcDisk(arc, diskIndex, &r, false);
    if (disk == nullptr) {
        return r != 0 ? r : ORV_ERROR(api::kEngBadParam);
    }
    VD_Arc::_VDArcItemSelector selector;
    selector.diskIndex = diskIndex;
    selector.partIndex = partIndex;
    _VIRTUAL_DRIVES_PART_DEPENDENCES_ITEM* deps = nullptr;
    r = VD_ArcSupp::VD_ArcSupp_GetVDArcPartDepParts(disk, &selector, &deps);
    // The array ends with an entry of kind 0 and belongs to this function, which frees it below. A
    // dependence on a partition outside the selection is passed over without an error.
    for (size_t i = 0; r == 0 && deps != nullptr && deps[i].kind != 0; ++i) {
        for (_VDPartSelect* e : selection) {
            if (e == out->windows || Selector32(e, 0) != deps[i].disk ||
                Selector32(e, 4) != deps[i].partition) {
                continue;
            }
            out->parts.push_back(e);
            // Only the first dependence of kind 1 or 4 becomes the boot partition; further ones
            // are still added to parts.
            if ((deps[i].kind == 1 || deps[i].kind == 4) && out->boot == nullptr) {
                out->boot = e;
                VD_ArcSuppOp_Log(
                    log, "Found bootable partition inside archive on partition %u of disk %u.\n",
                    deps[i].partition, deps[i].disk);
            }
        }
    }
    std::free(deps);
    out->parts.push_back(out->windows);
    return r;
}

}  // namespace

// Makes one differencing image per entry of testDisks in the folder into, and appends each to out
// in the same order. testSizes runs parallel to testDisks, hence the equal-length test. The images
// get the archive's own format and name its drives as parents.
uint32_t MakeDiffDrives(CStubMan* manager, const VD_Arc::VDArc* arc, const _STUB_FILE_INFO& index,
                        const char* password, const std::string& into,
                        const std::vector<uint32_t>& testDisks,
                        const std::vector<uint64_t>& testSizes, std::vector<MachineDrive>* out,
                        CLogFile* log) {
    if (manager == nullptr || arc == nullptr || out == nullptr ||
        testSizes.size() != testDisks.size()) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint32_t format = arc->vdKind;
    uint32_t result = 0;
    std::vector<MachineDrive>& testDrives = *out;
    std::vector<_VIRTUAL_DRIVE_LOCATOR> parents;
    result =
        VD_Arc::VD_Arc_GetVDArcDriveLocators(arc, &index, false, &parents, nullptr, &testDisks);
    // The filter keeps archive order: put them in machine order.
    std::vector<uint32_t> sorted = testDisks;
    std::sort(sorted.begin(), sorted.end());
    const unsigned count = unsigned(testDisks.size());
    for (unsigned n = 1; result == 0 && n <= count; ++n) {
        // parents is in ascending disk order, so the position of a disk in the sorted list is its
        // position in parents. For testDisks 2, 0 the sorted list is 0, 2: the first image takes
        // parents[1], the second parents[0].
        const size_t at =
            size_t(std::find(sorted.begin(), sorted.end(), testDisks[n - 1]) - sorted.begin());
        // Fewer locators than disks came back, so a requested drive is not among them; indexing on
        // would read past the end.
        if (at >= parents.size()) {
            result = ORV_ERROR(api::kEngBadParam);
            break;
        }
        char path[kStubPathSize] = {};
        std::memcpy(path, into.c_str(), std::min(into.size(), sizeof path - 1));
        // Turns the folder in path into the file name of drive n - 1, in place. The names
        // therefore follow the machine order, not the archive's disk indexes.
        if (!VD_ArcSupp::VD_ArcSupp_FormatPath(path, nullptr, false, false, format, n - 1, 0)) {
            result = ORV_ERROR(api::kEngBadParam);
            break;
        }
        auto request = std::make_unique<_VIRTUAL_DRIVE_INFO>();
        using I = _VIRTUAL_DRIVE_INFO;
        using B = _VIRTUAL_DRIVE_BASIC_INFO;
        request->set_u32(I::kOffActionType, 2);
        request->set_u32(I::kOffDriveInfo + B::kOffVendor, format);
        request->set_u32(I::kOffDriveInfo + B::kOffAttributes, arc->vdKindWord);
        if (format == 8) {
            request->set_u8(I::kOffDriveInfo + 56, 1);
        } else if (format == 3) {
            request->set_u32(I::kOffDriveInfo + B::kOffAdapter, arc->vdOptions);
            request->set_u32(I::kOffDriveInfo + B::kOffSubtype, arc->vmdkSubtype);
        } else if (format != 4) {
            result = ORV_ERROR(api::kEngBadParam);
            break;
        }
        request->SetText(I::kOffPassword, I::kPasswordSize, password);
        // The parent locator makes this a differencing image: the archive's drive is read through
        // it, and later writes land in the new file.
        std::memcpy(request->raw + I::kOffParentLocation, parents[at].raw,
                    sizeof(_VIRTUAL_DRIVE_LOCATOR));
        request->set_u32(I::kOffDriveLocation + _VIRTUAL_DRIVE_LOCATOR::kOffType, 1);
        request->SetText(I::kOffDriveLocation + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath,
                         _VIRTUAL_DRIVE_LOCATOR::kFilePathSize, path);
        result = manager->CreateVHD(request->raw, false, nullptr, false, false);
        // Cleared before the result is looked at, so the failure path leaves no password in the
        // request either.
        std::memset(request->raw + I::kOffPassword, 0, I::kPasswordSize);
        if (result != 0) {
            VD_LOG_FAILED(log, result, "Create virtual drive diff '%s' (%u of %u)", path, n, count);
            // Images made so far stay on disk and in out. For the boot test this is enough, as the
            // next test removes the whole folder before it starts.
            break;
        }
        VD_ArcSuppOp_LogOk(log, "Create virtual drive diff '%s' (%u of %u)", path, n, count);
        testDrives.push_back({path, testSizes[n - 1]});
    }
    return result;
}

uint32_t VD_ArcSuppOp_CreateVDArcBootTest(CStubMan* manager, VD_Arc::VDArcListItem* archive,
                                          unsigned hypervisor, const char* utilityFile,
                                          CLogFile* log) {
    if (manager == nullptr || archive == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const _STUB_FILE_INFO& index = archive->selector.location;
    // Such a path is refused in either case; the branch only chooses the code. A lookup that fails
    // with an error returns that error, anything else the general refusal.
    if (index.isVozdPath != 0) {
        uint32_t error = 0;
        if (SFI_GetVozdPart(&index, &error, nullptr) != nullptr || error == 0) {
            VD_LOG_ERROR(log, "Cannot create boot test by vozd path");
            return ORV_ERROR(api::kEngPartNotValid);
        }
        return ORV_ERROR(error);
    }
    const MachineHypervisor* h = MachineHypervisorOf(hypervisor);
    if (h == nullptr) {
        VD_LOG_ERROR(log, "Invalid hypervisor type - %u", hypervisor);
        return ORV_ERROR(api::kEngBadContainerType);
    }
    uint32_t version = 0;
    // Besides the refusal, this call yields the Windows version of the archive, which later
    // selects the partition in FindWindows and the system code of the machine.
    uint32_t result = ArchiveRefusal(manager, archive, kAllowBootTestBit, kVdArcErrNotValidForOp,
                                     log, true, &version);
    if (result != 0) {
        return result;
    }
    // The chain may not change while it is read.
    ArchiveUse use;
    result = use.Take(archive, log);
    if (result != 0) {
        return result;
    }
    VD_Arc::VDArc* arc = archive->descriptor;
    if (arc == nullptr) {
        return ORV_ERROR(api::kEngVDArcOpUnsupported);
    }
    const std::string parent = FolderOf(index.path);
    if (parent.empty()) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // Only a folder this program made is removed for the next test.
    const std::string folder = parent + "/" + kBootTestFolder;
    result = RemoveOwnFolder(folder);
    if (result != 0) {
        VD_LOG_FAILED(log, result, "Remove folder '%s'", folder.c_str());
        return result;
    }
    // From here to the end there is no early return: failures travel in result, so that run.Close
    // gets the final code on each path.
    ProgressRun run(manager, 870);

    // The Windows system and what it boots from.
    std::vector<_VIRTUAL_DRIVE_LOCATOR> locators;
    result = VD_Arc::VD_Arc_GetVDArcDriveLocators(arc, &index, false, &locators, nullptr, nullptr);
    TestParts test;
    std::vector<uint32_t> testDisks;  // archive disk indexes, in machine order
    std::vector<uint64_t> testSizes;  // their sizes in bytes
    std::vector<uint64_t> partKeys;   // archive item keys of the test partitions
    bool uefi = false;
    {
        // This block limits the life of the connected drives and of selection. test points into
        // that list, so whatever is needed afterwards is copied out to testDisks, testSizes,
        // partKeys and uefi.
        ConnectedDrives drives(manager);
        if (result == 0) {
            result = drives.Connect(locators, 9, archive->selector.password, log, true, true);
        }
        PtrsList<_VDPartSelect> selection;
        if (result == 0) {
            PtrsList<CDisk> disks;
            disks.SetOwnsItems(false);
            for (CDisk* d : drives.Disks()) {
                disks.AddTail(d);
            }
            result = VD_ArcSupp::VD_ArcSupp_CreateArcPartSelectList(nullptr, 0, arc, &selection,
                                                                    &disks, true);
        }
        if (result == 0) {
            result = FindWindows(manager, arc, selection, version, &test, log);
        }
        if (result == 0) {
            const _VDPartSelect* bootOrWindows = test.boot != nullptr ? test.boot : test.windows;
            CDisk* bootDisk = bootOrWindows->partition->GetDisk();
            const uint32_t v = version & 0xFF;
            // Needs a boot disk set up for UEFI and a version above 8, or exactly 8 with bit 18
            // set. On such a disk 0x0A and 0x40008 give true, while 0x08 and 0x06 give false.
            uefi = CDisk::Valid(bootDisk) && bootDisk->IsUefiBoot() &&
                   (v > 8 || (v == 8 && (version & (1u << 18)) != 0));
            // The boot disk comes first when it has the higher number.
            auto addDisk = [&](const _VDPartSelect* e) {
                // Adds a disk once, however many test partitions it holds, and keeps testSizes in
                // step. A size is sectors times sector size, or 0 when the partition has no valid
                // disk.
                const uint32_t d = Selector32(e, 0);
                for (uint32_t have : testDisks) {
                    if (have == d) {
                        return;
                    }
                }
                testDisks.push_back(d);
                CDisk* disk = e->partition->GetDisk();
                testSizes.push_back(CDisk::Valid(disk) ? disk->GetSize() * disk->GetSectorSize()
                                                       : 0);
            };
            // The dependences in parts come in their own order, which need not begin with the boot
            // partition. With boot on disk 1 and Windows on disk 0, testDisks starts with 1;
            // addDisk ignores that disk when the loop below meets it again.
            const bool reversed =
                test.boot != nullptr && Selector32(test.boot, 0) > Selector32(test.windows, 0);
            if (reversed) {
                addDisk(test.boot);
            }
            for (const _VDPartSelect* e : test.parts) {
                addDisk(e);
            }
            for (const _VDPartSelect* e : test.parts) {
                uint64_t key = 0;
                // The disk and partition index taken together as one 8-byte key, in the layout the
                // export items start with.
                std::memcpy(&key, e->itemSelector, 8);
                partKeys.push_back(key);
            }
        }
    }

    // The test drives.
    std::vector<MachineDrive> testDrives;
    const uint32_t format = arc->vdKind;
    const bool direct = UsesDirectly(h->type, format);
    // The VMware export makes the boot-test folder itself, as its archive.
    if (result == 0 && (direct || h->type == kHyperV)) {
        result = MakeOwnFolder(folder);
    }
    if (result == 0 && direct) {
        std::string into = folder;
        // Formats 8 and 4 go one level down, to BootTest/Virtual Hard Disks; format 3 stays in
        // BootTest itself.
        if (format == 8 || format == 4) {
            into += "/";
            into += kHyperVDisks;
            result = MakeOwnFolder(into);
        }
        if (result == 0) {
            result = MakeDiffDrives(manager, arc, index, archive->selector.password, into,
                                    testDisks, testSizes, &testDrives, log);
        }
    } else if (result == 0) {
        // Another format: the test partitions exported in the hypervisor's.
        const uint32_t items = uint32_t(partKeys.size());
        std::vector<uint8_t> bytes(E::SizeFor(items), 0);
        auto* exp = reinterpret_cast<E*>(bytes.data());
        std::memcpy(exp->raw, &archive->selector, sizeof archive->selector);
        _STUB_FILE_INFO target = index;
        // For kVmware the export creates an archive named BootTest in the parent folder; otherwise
        // it creates Virtual Hard Disks inside the BootTest folder made above. Both end in the
        // same folder layout as the direct case.
        const std::string into = h->type == kVmware ? parent : folder;
        std::memset(target.path, 0, sizeof target.path);
        std::memcpy(target.path, into.c_str(), std::min(into.size(), sizeof target.path - 1));
        std::memcpy(exp->raw + E::kOffTarget, &target, sizeof target);
        exp->SetText(E::kOffArchiveName, E::kArchiveNameSize,
                     h->type == kVmware ? kBootTestFolder : kHyperVDisks);
        using B = _VIRTUAL_DRIVE_BASIC_INFO;
        exp->set_u32(E::kOffDriveInfo + B::kOffVendor, h->format);
        if (h->format == 3) {
            exp->set_u32(E::kOffDriveInfo + B::kOffAdapter, arc->vdOptions);
            exp->set_u32(E::kOffDriveInfo + B::kOffSubtype, arc->vmdkSubtype);
        }
        exp->set_u32(E::kOffItemsNumber, items);
        for (uint32_t i = 0; i < items; ++i) {
            std::memcpy(exp->raw + E::kOffItems + sizeof(_VIRTUAL_DRIVES_ARCHIVE_ITEM) * i,
                        &partKeys[i], 8);
        }
        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* made = nullptr;
        result = VD_ArcSuppOp_ExportVDArc(manager, archive, exp, &made, nullptr, nullptr, log,
                                          false, false);
        // The request starts with a copy of the archive's selector, password included, so the
        // entire buffer is cleared on success and failure alike.
        std::memset(bytes.data(), 0, bytes.size());
        if (result == 0 && made != nullptr) {
            uint32_t r = 0;
            bool created = false;
            // The export returns only a selector, so the new archive is looked up again to learn
            // where its drives lie.
            VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItem(
                manager, nullptr, made, &r, &created, false, true, true, false, false);
            std::vector<_VIRTUAL_DRIVE_LOCATOR> madeDrives;
            if (item == nullptr || item->descriptor == nullptr) {
                result = r != 0 ? r : ORV_ERROR(api::kEngBadParam);
            } else {
                result =
                    VD_Arc::VD_Arc_GetVDArcDriveLocators(item->descriptor, &item->selector.location,
                                                         false, &madeDrives, nullptr, nullptr);
            }
            for (size_t i = 0; result == 0 && i < madeDrives.size(); ++i) {
                char path[kStubPathSize];
                madeDrives[i].Text(_VIRTUAL_DRIVE_LOCATOR::kOffFilePath,
                                   _VIRTUAL_DRIVE_LOCATOR::kFilePathSize, path);
                testDrives.push_back({path, i < testSizes.size() ? testSizes[i] : 0});
            }
        }
        delete made;
        if (result == 0 && h->type == kVmware) {
            // MakeOwnFolder was not called for this folder, so it is marked here; the mark is what
            // lets the next test remove it.
            result = MarkOwnFolder(folder);
        }
        // A machine without drives would still get a configuration, so an empty list ends the test
        // here.
        if (result == 0 && testDrives.empty()) {
            result = ORV_ERROR(api::kEngNothingPassed);
        }
    }

    // The machine, the utility and the adjustment of Windows.
    const std::string name = MachineName();
    std::vector<uint8_t> description;
    _ADJUST_OS_INFO adjust;
    if (result == 0) {
        // Built once and used twice: first to determine the adjustment of Windows, then as the
        // content of the machine's configuration file.
        description = BuildMachineDescription(*h, OsCodeOf(version), uefi, testDrives, name, false);
        result = MachineAdjustInfo(manager, h->application, h->version, h->configFormat,
                                   description.data(), description.size(), &adjust, log);
    }
    if (result == 0) {
        ConnectedDrives drives(manager);
        std::vector<_VIRTUAL_DRIVE_LOCATOR> tests(testDrives.size());
        for (size_t i = 0; i < testDrives.size(); ++i) {
            std::memcpy(tests[i].raw + _VIRTUAL_DRIVE_LOCATOR::kOffFile, &index, sizeof index);
            tests[i].set_u32(_VIRTUAL_DRIVE_LOCATOR::kOffType, 1);
            tests[i].SetText(_VIRTUAL_DRIVE_LOCATOR::kOffFilePath,
                             _VIRTUAL_DRIVE_LOCATOR::kFilePathSize, testDrives[i].path.c_str());
        }
        // Now the test drives are connected, not the archive's, so the changes below go into the
        // differencing images or the exported copy.
        result = drives.Connect(tests, 8, archive->selector.password, log, false, false);
        const char* utility =
            utilityFile != nullptr && utilityFile[0] != '\0' ? utilityFile : kDefaultUtilityFile;
        const unsigned count = unsigned(drives.Disks().size());
        for (unsigned n = 1; result == 0 && n <= count; ++n) {
            CDisk* disk = drives.Disks()[n - 1];
            if (!CDisk::Valid(disk)) {
                result = ORV_ERROR(api::kEngBadParam);
                break;
            }
            // Two passes over each disk: the first call names the utility and installs it, the
            // second passes null in its place and adjusts Windows to the new machine.
            uint32_t r = disk->MakeP2Changes(0, &adjust, nullptr, utility);
            if (r != 0) {
                ORV_ERROR(r);
                VD_LOG_FAILED(log, r, "Install boot test utility for disk %u of %u", n, count);
                result = r;
                break;
            }
            VD_ArcSuppOp_LogOk(log, "Install boot test utility for disk %u of %u", n, count);
            r = disk->MakeP2Changes(0, &adjust, nullptr, nullptr);
            if (r != 0) {
                // A Windows left unadjusted would not start: the test ends.
                ORV_ERROR(r);
                VD_LOG_FAILED(log, r, "Adjust p2v disk %u of %u", n, count);
                result = r;
                break;
            }
            VD_ArcSuppOp_LogOk(log, "Adjust p2v disk %u of %u", n, count);
        }
        // The drives are disconnected on failure too, and before the configuration is written; an
        // error from this counts only if nothing failed earlier.
        const uint32_t disconnected = drives.Disconnect();
        if (result == 0) {
            result = disconnected;
        }
    }
    if (result == 0) {
        _STUB_FILE_INFO where = index;
        std::memset(where.path, 0, sizeof where.path);
        std::memcpy(where.path, folder.c_str(), std::min(folder.size(), sizeof where.path - 1));
        std::string written;
        // Written last, so a configuration appears in the folder only after the drives are
        // complete, adjusted and disconnected.
        result = WriteMachineConfig(manager, 0, h->application, h->version, h->configFormat, where,
                                    description.data(), description.size(), true, &written, log);
    }
    run.Close(result);
    return result;
}

}  // namespace VD_ArcSuppOp
