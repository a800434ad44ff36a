/*
 * Answers questions about virtual machine targets, guest systems, devices and disk files from a
 * parameter tree that is parsed out of an XML file. Callers pass flat byte records: a query reads
 * its inputs at fixed offsets, walks the tree and writes its results back into the same record.
 * The tree is loaded by DelayedXmlLoader on the first query that needs it and then shared by the
 * later ones, so a bad file shows up as a query error and not when the object is created. Display
 * names come from the built-in tables, joined to the tree by numeric id. GetVmAdjustInfo follows
 * offsets found in its record, so P2V_CheckVmAdjustRecord has to pass first, and a path made by
 * GetDriveLocation is given back through FreeDriveLocation.
 */
#include "p2v_db.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/arc_file.h"
#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "p2v_tables.h"
#include "p2v_xml.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "vm/src/base/vmbase.h"

VrdP2VDB* g_P2VDB = nullptr;

using namespace p2vrec;

namespace {

constexpr uint32_t kBadParam = api::kEngBadParam;
constexpr uint32_t kNoMemory = api::kEngNoMemory;
// The file exists but another process holds it.
constexpr uint32_t kFileInUse = 0x1004F;

// Records keep the address of this array after a query returns, so it must have static storage.
const char kEmpty[] = "";

// The record helpers work on byte offsets and copy with memcpy because fields need not be aligned.
// The folder pointer of a drive location record, for one, starts at byte 177, where a direct
// 64-bit access would be undefined behaviour.
uint8_t* At(void* record, size_t off) {
    return static_cast<uint8_t*>(record) + off;
}
uint32_t Ld32(void* record, size_t off) {
    uint32_t v;
    std::memcpy(&v, At(record, off), 4);
    return v;
}
uint64_t Ld64(void* record, size_t off) {
    uint64_t v;
    std::memcpy(&v, At(record, off), 8);
    return v;
}
void St32(void* record, size_t off, uint32_t v) {
    std::memcpy(At(record, off), &v, 4);
}
void St64(void* record, size_t off, uint64_t v) {
    std::memcpy(At(record, off), &v, 8);
}
// Pointers always take eight bytes in a record, whatever the pointer size of the build. Only the
// address is stored, so the target must live as long as the record is used.
void StPtr(void* record, size_t off, const void* p) {
    St64(record, off, reinterpret_cast<uintptr_t>(p));
}
// Reads back an address written by StPtr or by the caller. Nothing is checked here, so callers
// test for null before they follow it.
template <class T>
T* LdPtr(void* record, size_t off) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(Ld64(record, off)));
}

// Like the other Find helpers, this returns the first match in list order, so a later entry with
// the same id is never reached. Null means that no entry matches.
HypervisorInfo_xml_t* FindHypervisor(P2vParameters_xml_t* tree, uint32_t target) {
    for (HypervisorInfo_xml_t* h : tree->hypervisors) {
        if (h->HypervisorId == target) {
            return h;
        }
    }
    return nullptr;
}

// Versions are addressed by their position in the list, not by an id. A null hypervisor is passed
// through as null, which lets GetDeviceInfo cover both lookups with one check.
HypervisorVersionInfo_xml_t* VersionAt(HypervisorInfo_xml_t* h, uint32_t version) {
    return h != nullptr ? h->versions.Get(version) : nullptr;
}

// The version must not be null; callers check the result of VersionAt before they come here.
OsDevices_xml_t* FindOsEntry(HypervisorVersionInfo_xml_t* v, uint32_t os) {
    for (OsDevices_xml_t* e : v->OSes) {
        if (e->OsId == os) {
            return e;
        }
    }
    return nullptr;
}

// Matches the whole type value, so a mask of several types finds nothing unless an entry holds
// exactly that mask.
VmDeviceType_xml_t* FindDevice(OsDevices_xml_t* entry, uint32_t type) {
    for (VmDeviceType_xml_t* d : entry->devices) {
        if (d->Type == type) {
            return d;
        }
    }
    return nullptr;
}

VirtualDiskTemplate_xml_t* FindTemplate(P2vParameters_xml_t* tree, uint32_t id) {
    for (VirtualDiskTemplate_xml_t* t : tree->templates) {
        if (t->Id == id) {
            return t;
        }
    }
    return nullptr;
}

// Device types are combined into masks elsewhere, but here a single type is expected: 8 is a
// controller, while 12, the mask of 4 and 8, is not.
bool IsDiskController(uint32_t type) {
    return type == 4 || type == 8 || type == 16;
}

}  // namespace

// --- DelayedXmlLoader ---------------------------------------------------------

DelayedXmlLoader::DelayedXmlLoader(const char* path) {
    // The strict comparison leaves room for the terminator. A null path or one that does not fit
    // is not cut short, since that could name another file; m_pathValid is simply not set and
    // GetP2vParameters_xml then passes null to the reader.
    if (path != nullptr && std::strlen(path) < sizeof m_path) {
        std::memcpy(m_path, path, std::strlen(path) + 1);
        m_pathValid = true;
    }
}

DelayedXmlLoader::~DelayedXmlLoader() {
    ReleaseP2vParameters_xml();
}

// Ends the life of every tree pointer handed out by GetP2vParameters_xml. Resetting the member
// prevents a second delete and makes the next request read the file again.
void DelayedXmlLoader::ReleaseP2vParameters_xml() {
    delete m_params;
    m_params = nullptr;
}

// Hands out the cached tree, reading the file only when there is none. The loader keeps ownership,
// so callers must not delete the result.
uint32_t DelayedXmlLoader::GetP2vParameters_xml(P2vParameters_xml_t** out) {
    if (out == nullptr) {
        P2V_ERROR("Error in p2v DB. Bad parameters. Code = %x.", kBadParam);
        return kBadParam;
    }
    // Only a successful read is cached. After a failure m_params is still null, so the next query
    // tries the file again and can succeed once the file is in order.
    if (m_params == nullptr) {
        auto* params = new (std::nothrow) P2vParameters_xml_t();
        if (params == nullptr) {
            P2V_ERROR("Error in p2v DB. Can not allocate memory. Code = %x.", kNoMemory);
            *out = nullptr;
            return kNoMemory;
        }
        const uint32_t r = ReadXmlConfig(m_pathValid ? m_path : nullptr, params);
        if (r != 0) {
            P2V_ERROR("Error in p2v DB. ReadXmlConfig failed. Code = %x.", r);
            // The reader may have filled part of the tree before it failed, so the whole tree is
            // dropped and no query sees half a database.
            delete params;
            *out = nullptr;
            return r;
        }
        // The member is set only after the read has succeeded, which keeps the rule that a
        // non-null m_params is a complete tree.
        m_params = params;
    }
    *out = m_params;
    return 0;
}

// --- the queries --------------------------------------------------------------

VrdP2VImplOverXml::VrdP2VImplOverXml(const char* path) : m_loader(path) {
    if (path != nullptr) {
        // A path that is too long is cut here, whereas the loader refuses it; file reading goes by
        // the loader's copy.
        std::strncpy(m_path, path, sizeof m_path - 1);
    }
}

// The object must have come from new, as it does in CreateP2vDbOverXml, and must not be touched
// afterwards. The loader goes with it and frees the tree, so addresses of tree data left in
// records become stale.
void VrdP2VImplOverXml::Destroy() {
    delete this;
}

// Returns the ids of the listed systems OR-ed into one mask. There is no room for an error code: a
// failed load gives 0, the same answer as a database without systems, and only the log tells them
// apart.
uint32_t VrdP2VImplOverXml::GetOses() {
    P2V_LOG("VrdP2VImplOverXml::GetOses.");
    P2vParameters_xml_t* tree = nullptr;
    const uint32_t r = m_loader.GetP2vParameters_xml(&tree);
    if (r != 0) {
        P2V_ERROR("Error in p2v DB. GetOses failed. Can't extract p2v DB from XML. Code = %x.", r);
        return 0;
    }
    uint32_t oses = 0;
    for (P2vOs_xml_t* os : tree->OSes) {
        oses |= os->Id;
    }
    return oses;
}

// Collects the hypervisors whose WizzardTargets share a bit with the caller's tlist.
uint32_t VrdP2VImplOverXml::GetTargets(void* rec) {
    if (rec == nullptr) {
        P2V_ERROR("Error in p2v DB. GetTargets failed. Code = %x.", kBadParam);
        return kBadParam;
    }
    const uint32_t tlist = Ld32(rec, kTargetsTlist);
    P2V_LOG("VrdP2VImplOverXml::GetTargets. Params: tlist=%x", tlist);
    P2vParameters_xml_t* tree = nullptr;
    const uint32_t r = m_loader.GetP2vParameters_xml(&tree);
    if (r != 0) {
        P2V_ERROR("Error in p2v DB. GetTargets failed. Can't extract p2v DB from XML. Code = %x.",
                  r);
        return r;
    }
    uint32_t targets = 0;
    for (HypervisorInfo_xml_t* h : tree->hypervisors) {
        // One common bit is enough. With tlist 15 a hypervisor with mask 8 is taken, one with mask
        // 16 is not, and a tlist of 0 selects nothing.
        if ((h->WizzardTargets & tlist) != 0) {
            targets |= h->HypervisorId;
        }
    }
    St32(rec, kTargetsTargets, targets);
    return 0;
}

// Joins two sources: the memory limits come from the XML tree and the display name from the
// built-in table g_P2VOSes.
uint32_t VrdP2VImplOverXml::GetOSInfo(void* rec) {
    if (rec == nullptr) {
        P2V_ERROR("Error in p2v DB. GetOSInfo failed. Code = %x.", kBadParam);
        return kBadParam;
    }
    const uint32_t os = Ld32(rec, kOsInfoOs);
    P2V_LOG("VrdP2VImplOverXml::GetOSInfo. Params: os=%x", os);
    P2vParameters_xml_t* tree = nullptr;
    const uint32_t r = m_loader.GetP2vParameters_xml(&tree);
    if (r != 0) {
        P2V_ERROR("Error in p2v DB. GetOSInfo failed. Can't extract p2v DB from XML. Code = %x.",
                  r);
        return r;
    }
    P2vOs_xml_t* found = nullptr;
    for (P2vOs_xml_t* item : tree->OSes) {
        if (item->Id == os) {
            found = item;
            break;
        }
    }
    size_t row = 0;
    // The system must be in both sources. The test for found comes first, so row is used below
    // only after a successful table search.
    if (found == nullptr || !SearchItem_P2VOSes(os, &row)) {
        P2V_ERROR("Error in p2v DB. GetOSInfo failed. Os id==%d, Code = %x.", int(os), kBadParam);
        return kBadParam;
    }
    StPtr(rec, kOsInfoName, P2V_DisplayName(g_P2VOSes[row].message));
    St32(rec, kOsInfoMinMemory, found->minMemory);
    St32(rec, kOsInfoRecMemory, found->recMemory);
    St32(rec, kOsInfoMaxMemory, found->maxMemory);
    return 0;
}

// Reports the name of a target and the range of its versions that can be offered for a guest
// system, as a first index, a count and a recommended index.
uint32_t VrdP2VImplOverXml::GetTargetInfo(void* rec) {
    if (rec == nullptr) {
        P2V_ERROR("Error in p2v DB. GetTargetInfo failed. Code = %x.", kBadParam);
        return kBadParam;
    }
    const uint32_t target = Ld32(rec, kTargetInfoTarget);
    const uint32_t os = Ld32(rec, kTargetInfoOs);
    P2V_LOG("VrdP2VImplOverXml::GetTargetInfo. Params: target=%x, os=%x", target, os);
    P2vParameters_xml_t* tree = nullptr;
    const uint32_t r = m_loader.GetP2vParameters_xml(&tree);
    if (r != 0) {
        P2V_ERROR(
            "Error in p2v DB. GetTargetInfo failed. Can't extract p2v DB from XML. Code = %x.", r);
        return r;
    }
    HypervisorInfo_xml_t* h = FindHypervisor(tree, target);
    if (h == nullptr) {
        P2V_ERROR("Error in p2v DB. GetTargetInfo failed. Target ID=%x, OSID=%x. Code = %x.",
                  target, os, kBadParam);
        return kBadParam;
    }
    size_t row = 0;
    // A target that is in the tree but not in the name table is still answered; it gets the empty
    // name instead of an error.
    StPtr(
        rec, kTargetInfoName,
        SearchItem_P2VTargets(target, &row) ? P2V_DisplayName(g_P2VTargets[row].message) : kEmpty);
    St32(rec, kTargetInfoFirst, 0);
    uint32_t recommended = static_cast<uint32_t>(h->RecomendedVersion);
    const uint32_t versions = static_cast<uint32_t>(h->versions.GetCount());
    // System 0 means no filter: the range is all versions, starting at the index 0 written above,
    // and the recommendation is passed on as it stands.
    if (os == 0) {
        St32(rec, kTargetInfoCount, versions);
        St32(rec, kTargetInfoRecommended, recommended);
        return 0;
    }
    // If no version lists the system, the count stays 0 and the call still returns 0, so callers
    // have to look at the count and not only at the result.
    St32(rec, kTargetInfoCount, 0);
    for (uint32_t i = 0; i < versions; ++i) {
        // The range runs from the first version that lists the system to the end of the list. With
        // 3 versions, the system first listed at index 1 and version 0 recommended, the record
        // gets first 1, count 2 and recommended 1.
        if (FindOsEntry(h->versions.Get(i), os) != nullptr) {
            St32(rec, kTargetInfoFirst, i);
            St32(rec, kTargetInfoCount, versions - i);
            // The recommendation is only ever raised, so that it does not point below the start of
            // the range.
            if (recommended < i) {
                recommended = i;
            }
            break;
        }
    }
    St32(rec, kTargetInfoRecommended, recommended);
    return 0;
}

// Describes one version of a target for one guest system. An unknown target or system is an error,
// but a version that is not found is answered with an empty description and 0.
uint32_t VrdP2VImplOverXml::GetTargetVersionInfo(void* rec) {
    if (rec == nullptr) {
        P2V_ERROR("Error in p2v DB. GetTargetVersionInfo failed. Code = %x.", kBadParam);
        return kBadParam;
    }
    const uint32_t target = Ld32(rec, kVersionTarget);
    const uint32_t version = Ld32(rec, kVersionVersion);
    const uint32_t os = Ld32(rec, kVersionOs);
    P2V_LOG("VrdP2VImplOverXml::GetTargetVersionInfo. Params: target=%x, version=%x, os=%x", target,
            version, os);
    P2vParameters_xml_t* tree = nullptr;
    const uint32_t r = m_loader.GetP2vParameters_xml(&tree);
    if (r != 0) {
        P2V_ERROR(
            "Error in p2v DB. GetTargetVersionInfo failed. Can't extract p2v DB from XML. Code = "
            "%x.",
            r);
        return r;
    }
    HypervisorInfo_xml_t* h = FindHypervisor(tree, target);
    if (h == nullptr) {
        P2V_ERROR(
            "Error in p2v DB. GetTargetVersionInfo failed. Target ID=%x, Version=%x, OS ID=%x. "
            "Code = %x.",
            target, version, os, kBadParam);
        return kBadParam;
    }
    HypervisorVersionInfo_xml_t* v = VersionAt(h, version);
    if (v == nullptr) {
        P2V_ERROR(
            "Warning in p2v DB. GetTargetVersionInfo, there are not information about hypervisor "
            "versions. Target ID=%x, Version=%x, OS ID=%x.",
            target, version, os);
        StPtr(rec, kVersionName, kEmpty);
        // Clears from the minimum memory field to the end of the record, so values left from an
        // earlier query do not pass for an answer. This also wipes the device masks that are
        // otherwise added to.
        std::memset(At(rec, kVersionMinMemory), 0, kVersionInfoSize - kVersionMinMemory);
        return 0;
    }
    // The system has to be listed exactly; GetDeviceInfo, in contrast, falls back to another
    // entry.
    OsDevices_xml_t* entry = FindOsEntry(v, os);
    if (entry == nullptr) {
        P2V_ERROR(
            "Error in p2v DB. GetTargetVersionInfo failed, Current version of hypervisor does not "
            "support specified OS (hypervisor ID == %x, version ID == %x). Code = %x.",
            target, version, kBadParam);
        return kBadParam;
    }
    // Type 2 is memory and type 1 the processor. Either may be missing: that is logged as a
    // warning and the limits taken from it become 0.
    VmDeviceType_xml_t* memory = FindDevice(entry, 2);
    if (memory == nullptr) {
        P2V_ERROR(
            "Warning in p2v DB. Os doesn't have compatible RAM device (hypervisor ID == %x, "
            "version ID == %x, OS id ==%x).",
            target, version, os);
    }
    VmDeviceType_xml_t* processor = FindDevice(entry, 1);
    if (processor == nullptr) {
        P2V_ERROR(
            "Warning in p2v DB. Os doesn't have compatible processor device (hypervisor ID == %x, "
            "version ID == %x, OS id ==%x).",
            target, version, os);
    }
    // Stores the address of the tree's own name without a copy, so the caller must not free it or
    // use it after Destroy.
    StPtr(rec, kVersionName, v->LogName);
    St32(rec, kVersionMinMemory, memory != nullptr ? memory->MimimalQuantity : 0);
    St32(rec, kVersionMaxMemory, memory != nullptr ? memory->MaximalQuantity : 0);
    // For the processor the largest quantity is the processor count: MaximalQuantity 2 in the XML
    // gives 2 here.
    St32(rec, kVersionMaxProcessors, processor != nullptr ? processor->MaximalQuantity : 0);
    St32(rec, kVersionVmFlags, v->VirtualMachineFlags);
    St32(rec, kVersionConfigFormats, v->VmConfigFormats);
    St32(rec, kVersionRecommendedFormat, v->RecomendedVmConfigFormat);
    St32(rec, kVersionNetworkTypes, v->NetworkTypes);
    St32(rec, kVersionRecommendedNetwork, v->RecomendedNetworkType);
    St32(rec, kVersionDiskTemplate1, v->DiskTemplate1);
    St32(rec, kVersionDiskTemplate2, v->DiskTemplate2);
    // The three masks add to what the caller put there.
    uint32_t devices = Ld32(rec, kVersionDevices);
    uint32_t defaults = Ld32(rec, kVersionDefaultDevices);
    // Unlike the two masks this value is replaced, not OR-ed. What the caller put there survives
    // only if the entry has no disk controller.
    uint32_t controller = Ld32(rec, kVersionDiskController);
    bool defaultController = false;
    for (VmDeviceType_xml_t* d : entry->devices) {
        devices |= d->Type;
        if (d->Default) {
            defaults |= d->Type;
        }
        if (IsDiskController(d->Type)) {
            // A controller marked as default beats an unmarked one wherever it stands in the list.
            // For types 4, 8 (default) and 16 the value goes to 4, then 8, and stays 8; without
            // the mark the last one listed, 16, would be kept. Among several defaults the last
            // wins.
            if (d->Default) {
                controller = d->Type;
                defaultController = true;
            } else if (!defaultController) {
                controller = d->Type;
            }
        }
    }
    St32(rec, kVersionDevices, devices);
    St32(rec, kVersionDefaultDevices, defaults);
    St32(rec, kVersionDiskController, controller);
    return 0;
}

// Copies the creation limits and options of the disk template whose id equals the drive code.
uint32_t VrdP2VImplOverXml::GetVirtualDriveCreateParams(void* rec) {
    if (rec == nullptr) {
        P2V_ERROR("Error in p2v DB. GetVirtualDriveCreateParams failed. Code = %x.", kBadParam);
        return kBadParam;
    }
    const uint32_t code = Ld32(rec, kCreateCode);
    P2V_LOG("VrdP2VImplOverXml::GetVirtualDriveCreateParams. Params: code=%x.", code);
    // These two are cleared before anything can fail, so after an error they read 0. The other
    // output fields are written only on success.
    St32(rec, kCreateOptions, 0);
    St32(rec, kCreateAttributes, 0);
    P2vParameters_xml_t* tree = nullptr;
    const uint32_t r = m_loader.GetP2vParameters_xml(&tree);
    if (r != 0) {
        P2V_ERROR(
            "Error in p2v DB. GetVirtualDriveCreateParams failed. Can't extract p2v DB from XML. "
            "Drive code=%x, Code = %x.",
            code, r);
        return r;
    }
    VirtualDiskTemplate_xml_t* t = FindTemplate(tree, code);
    if (t == nullptr) {
        P2V_ERROR("Error in p2v DB. GetVirtualDriveCreateParams failed. Drive code=%x, Code = %x.",
                  code, kBadParam);
        return kBadParam;
    }
    St32(rec, kCreateVendor, t->VendorId);
    St64(rec, kCreateMinSize, t->MinimalSize);
    St64(rec, kCreateMaxSize, t->MaximalSize);
    St32(rec, kCreateOptions, t->WizzardOptions);
    St32(rec, kCreateAttributes, t->Attributes);
    St32(rec, kCreateIntermediaryVendor, t->IntermediaryVendorId);
    St32(rec, kCreateIntermediaryAttributes, t->IntermediaryAttributes);
    return 0;
}

// Describes one device type for a target version and guest system: its name, quantities, slots and
// subtypes. The format is only logged.
uint32_t VrdP2VImplOverXml::GetDeviceInfo(void* rec) {
    if (rec == nullptr) {
        P2V_ERROR("Error in p2v DB. GetDeviceInfo failed. Code = %x.", kBadParam);
        return kBadParam;
    }
    const uint32_t target = Ld32(rec, kDeviceTarget);
    const uint32_t version = Ld32(rec, kDeviceVersion);
    const uint32_t format = Ld32(rec, kDeviceFormat);
    const uint32_t device = Ld32(rec, kDeviceDevice);
    const uint32_t os = Ld32(rec, kDeviceOs);
    P2V_LOG(
        "VrdP2VImplOverXml::GetDeviceInfo. Params: target=%x, version=%x, format=%x, device=%x, "
        "os=%x.",
        target, version, format, device, os);
    StPtr(rec, kDeviceName, kEmpty);
    // All inputs were copied into locals above. From the subtypes to the end the record is
    // cleared, so each early return below leaves zeros and not old values.
    std::memset(At(rec, kDeviceSubtypes), 0, kDeviceInfoSize - kDeviceSubtypes);
    size_t row = 0;
    // The name needs only the built-in table, so it is filled in before the tree is loaded and is
    // present even if a later step fails.
    if (SearchItem_P2VDevices(device, &row)) {
        StPtr(rec, kDeviceName, P2V_DisplayName(g_P2VDevices[row].message));
    }
    P2vParameters_xml_t* tree = nullptr;
    const uint32_t r = m_loader.GetP2vParameters_xml(&tree);
    if (r != 0) {
        P2V_ERROR(
            "Error in p2v DB. GetDeviceInfo failed. Can't extract p2v DB from XML. Code = %x.", r);
        return r;
    }
    HypervisorInfo_xml_t* h = FindHypervisor(tree, target);
    HypervisorVersionInfo_xml_t* v = VersionAt(h, version);
    // Covers an unknown target as well as an unknown version, because VersionAt hands a null
    // hypervisor on as null.
    if (v == nullptr) {
        P2V_ERROR(
            "Error in p2v DB. GetDeviceInfo failed. Target ID=%x, Version=%x, Format id=%x, Device "
            "id=%x OS ID=%x. Code = %x.",
            target, version, format, device, os, kBadParam);
        return kBadParam;
    }
    OsDevices_xml_t* entry = FindOsEntry(v, os);
    if (entry == nullptr) {
        P2V_ERROR(
            "Warning in p2v DB. Current version of hypervisor does not supported specified "
            "OS(hypervisor ID == %x, version ID == %x, OS id ==%x).",
            target, version, os);
        // The newest Windows the version knows stands in for one it does not.
        for (OsDevices_xml_t* e : v->OSes) {
            // Newest means the largest numeric id. If the entries are 0x100 and 0x400 and the
            // caller asks for 0x1, the 0x400 entry is used, whatever the list order.
            if (entry == nullptr || e->OsId > entry->OsId) {
                entry = e;
            }
        }
        // Still null only when the version lists no systems at all, so there is nothing to fall
        // back to.
        if (entry == nullptr) {
            P2V_ERROR(
                "Error in p2v DB. GetDeviceInfo failed. Target ID=%x, Version=%x has no OS "
                "entries. Code = %x.",
                target, version, kBadParam);
            return kBadParam;
        }
    }
    VmDeviceType_xml_t* d = FindDevice(entry, device);
    // A device the system does not have is not an error: the caller gets 0 with the name, if
    // known, and zero quantities.
    if (d == nullptr) {
        return 0;
    }
    St32(rec, kDeviceMaxSlots, d->MaximalSlots);
    St32(rec, kDeviceSlots, d->Slots);
    St32(rec, kDeviceMinQuantity, d->MimimalQuantity);
    St32(rec, kDeviceMaxQuantity, d->MaximalQuantity);
    // The first subtype serves as the starting choice, so the list must not be empty. For an empty
    // one both subtype fields keep the zeros written above.
    if (!d->subtypes.IsEmpty()) {
        uint32_t all = 0;
        uint32_t chosen = d->subtypes.Get(0)->subtype;
        // Subtypes 1, 2 (default) and 4 give the mask 7 and the choice 2. Without a default the
        // first one, 1, is chosen; with several defaults, the last. Supported is not looked at
        // here, so the mask also holds unsupported subtypes.
        for (VmDeviceSubtype_xml_t* s : d->subtypes) {
            all |= s->subtype;
            if (s->Default) {
                chosen = s->subtype;
            }
        }
        St32(rec, kDeviceSubtypes, all);
        St32(rec, kDeviceDefaultSubtype, chosen);
    }
    return 0;
}

// Looks up a subtype's display name in the built-in tables alone, so it works even when the XML
// file cannot be read.
uint32_t VrdP2VImplOverXml::GetDeviceSubtypeInfo(void* rec) {
    if (rec == nullptr) {
        P2V_ERROR("Error in p2v DB. GetDeviceSubtypeInfo failed. Code = %x.", kBadParam);
        return kBadParam;
    }
    const uint32_t device = Ld32(rec, kSubtypeDevice);
    const uint32_t subtype = Ld32(rec, kSubtypeSubtype);
    P2V_LOG("VrdP2VImplOverXml::GetDeviceSubtypeInfo. Params: device=%x, subtype=%x.", device,
            subtype);
    // An unknown device or subtype leaves the name null while the call returns 0. Callers must
    // test the pointer, since GetDeviceInfo's empty string is not used here.
    StPtr(rec, kSubtypeName, nullptr);
    size_t row = 0;
    if (SearchItem_P2VDevices(device, &row)) {
        if (const P2VSubtypeItem* item = P2V_FindSubtype(g_P2VDevices[row], subtype)) {
            StPtr(rec, kSubtypeName, P2V_DisplayName(item->message));
        }
    }
    return 0;
}

// Checks that the machine description and its device array lie inside a record of the given
// length. GetVmAdjustInfo gets no length and follows the same offsets unchecked, so this must pass
// first. Only the layout is checked; device types and subtypes are left to the query.
uint32_t P2V_CheckVmAdjustRecord(const void* record, size_t length) {
    if (record == nullptr || length < kAdjustSize) {
        return kBadParam;
    }
    // The load helpers take a non-const pointer; nothing is written through it here.
    void* rec = const_cast<void*>(record);
    // Offsets are widened to 64 bits so that the sums below cannot wrap. In 32 bits an offset near
    // 0xFFFFFFFF plus the header size would come out small and pass the comparison.
    const uint64_t vm = Ld32(rec, kAdjustVmOffset);
    // The description follows the record's own fields and lies inside it.
    if (vm < kAdjustSize || vm + kMachineHeaderSize > length) {
        return kBadParam;
    }
    const uint64_t first = vm + kMachineHeaderSize + Ld32(rec, vm + kMachineDeviceOffset);
    const uint64_t count = Ld32(rec, vm + kMachineDeviceCount);
    // The first test keeps the subtraction from going below zero. The division rounds down, so a
    // device that only partly fits is refused: with devices of 44 bytes starting at 96 in a record
    // of 228, 132 / 44 allows 3 devices and a count of 4 fails.
    if (first > length || count > (length - first) / kMachineDeviceSize) {
        return kBadParam;
    }
    return 0;
}

// Checks the devices of an existing machine against what the target version supports for its
// system, and records the subtype for each slot and whether a driver is needed. The record must
// have passed P2V_CheckVmAdjustRecord.
uint32_t VrdP2VImplOverXml::GetVmAdjustInfo(void* rec) {
    if (rec == nullptr) {
        P2V_ERROR("Error in p2v DB. GetVmAdjustInfo failed. Code = %x.", kBadParam);
        return kBadParam;
    }
    const uint32_t target = Ld32(rec, kAdjustTarget);
    const uint32_t version = Ld32(rec, kAdjustVersion);
    const uint32_t format = Ld32(rec, kAdjustFormat);
    uint8_t* vm = At(rec, Ld32(rec, kAdjustVmOffset));
    const uint32_t os = Ld32(vm, kMachineOs);
    const uint32_t ndevices = Ld32(vm, kMachineDeviceCount);
    // The device offset counts from the end of the machine header, not from the start of the
    // record, the same way the check computes it.
    uint8_t* devices = vm + kMachineHeaderSize + Ld32(vm, kMachineDeviceOffset);
    P2V_LOG("VrdP2VImplOverXml::GetVmAdjustInfo. Params: target=%x, version=%x, format=%x.", target,
            version, format);
    P2V_LOG("VrdP2VImplOverXml::GetVmAdjustInfo.     Vm parameters: os=%x. ndevices=%x.", os,
            ndevices);
    for (uint32_t i = 0; i < ndevices; ++i) {
        uint8_t* d = devices + size_t(i) * kMachineDeviceSize;
        P2V_LOG(
            "VrdP2VImplOverXml::GetVmAdjustInfo.         Device id=%x, type=%x, subtype=%x, "
            "parent=%x.",
            i, Ld32(d, kMachineDeviceType), Ld32(d, kMachineDeviceSubtype),
            Ld32(d, kMachineDeviceParent));
    }
    // Clears only the outputs in the record's own part. The machine description begins at
    // kAdjustSize or later, which the check enforces, so it is intact for the loop below.
    std::memset(At(rec, kAdjustDevices), 0, kAdjustSize - kAdjustDevices);
    P2vParameters_xml_t* tree = nullptr;
    const uint32_t r = m_loader.GetP2vParameters_xml(&tree);
    if (r != 0) {
        P2V_ERROR(
            "Error in p2v DB. GetVmAdjustInfo failed. Can't extract p2v DB from XML. Code = %x.",
            r);
        return r;
    }
    HypervisorInfo_xml_t* h = FindHypervisor(tree, target);
    if (h == nullptr) {
        P2V_ERROR("Error in p2v DB. GetVmAdjustInfo failed. Target id=%x, Code = %x.", target,
                  kBadParam);
        return kBadParam;
    }
    HypervisorVersionInfo_xml_t* v = VersionAt(h, version);
    if (v == nullptr) {
        P2V_ERROR(
            "Error in p2v DB. Unsupported version of hypervisor (hypervisor ID == %x, version ID "
            "== "
            "%x).",
            target, version);
        return kBadParam;
    }
    // No other system stands in here, unlike in GetDeviceInfo: a system the version does not list
    // ends the query.
    OsDevices_xml_t* entry = FindOsEntry(v, os);
    if (entry == nullptr) {
        P2V_ERROR(
            "Error in p2v DB. Current version of hypervisor does not supported specified "
            "OS(hypervisor ID == %x, version ID == %x, OS id ==%x).",
            target, version, os);
        return kBadParam;
    }
    uint32_t mask = 0;
    for (uint32_t i = 0; i < ndevices; ++i) {
        uint8_t* md = devices + size_t(i) * kMachineDeviceSize;
        const uint32_t type = Ld32(md, kMachineDeviceType);
        const uint32_t subtype = Ld32(md, kMachineDeviceSubtype);
        size_t row = 0;
        if (!SearchItem_P2VDevices(type, &row)) {
            P2V_ERROR("Error in p2v DB. GetVmAdjustInfo: unknown device ID=%x. Code = %x.", type,
                      kBadParam);
            return kBadParam;
        }
        const int32_t slot = g_P2VDevices[row].slot;
        // The slot indexes the subtype array in the record, so a value outside the range would
        // write over other fields.
        if (slot < 0 || slot >= kP2VSlotCount) {
            P2V_ERROR(
                "Error in p2v DB. GetVmAdjustInfo: invalid slot ID for device ID=%x. Code = %x.",
                type, kBadParam);
            return kBadParam;
        }
        VmDeviceType_xml_t* dbDevice = FindDevice(entry, type);
        if (dbDevice == nullptr) {
            P2V_ERROR(
                "Error in p2v DB. Current device is not supported for specified OS(hypervisor ID "
                "== %x, version ID == %x, OS id ==%x, Device id == %x).",
                target, version, os, type);
            return kBadParam;
        }
        mask |= type;
        // Written on every pass, so if a later device is refused the record still shows the types
        // accepted before it.
        St32(rec, kAdjustDevices, mask);
        // The slot belongs to the device type, so two devices of the same type share it and the
        // later one's subtype remains.
        St32(rec, kAdjustSubtypes + 4 * size_t(slot), subtype);
        if (IsDiskController(type) && os != 0) {
            uint32_t supported = 0;
            uint32_t all = 0;
            for (VmDeviceSubtype_xml_t* s : dbDevice->subtypes) {
                all |= s->subtype;
                if (s->Supported) {
                    supported |= s->subtype;
                }
            }
            P2V_LOG(
                "GetVmAdjustInfo processing hdd controller. type=%x, subtype=%x, sup dev=%x, "
                "available dev=%x.",
                type, subtype, supported, all);
            // A variant the target knows but does not run needs a driver.
            if (subtype != 0 && (subtype & all & ~supported) == subtype) {
                // With known subtypes 3 and supported ones 1, subtype 2 sets the flag, since 2 & 3
                // & ~1 is 2. Subtype 1 is supported and subtype 8 is unknown to the target; both
                // give 0 and do not set it. The flag is not reset by later devices, so one such
                // controller is enough.
                At(rec, kAdjustNeedDriver)[0] = 1;
            }
        }
        // For target 128, a processor device with a value of 2 or more gets subtype 4 in place of
        // its own. This has to follow the general store above, which would otherwise overwrite it.
        if (type == 1 && target == 128 && Ld32(md, kMachineDeviceValue) >= 2) {
            St32(rec, kAdjustSubtypes + 4 * size_t(slot), 4);
        }
    }
    return 0;
}

// Builds the full path of a virtual disk file and probes whether that file exists. The path is
// allocated here and handed to the caller in the record; kLocationFlags becomes 1 if the file is
// there. A missing file is a normal answer, not an error.
uint32_t VrdP2VImplOverXml::GetDriveLocation(void* rec) {
    if (rec == nullptr) {
        P2V_ERROR("Error in p2v DB. GetDriveLocation failed. Code = %x.", kBadParam);
        return kBadParam;
    }
    const uint32_t target = Ld32(rec, kLocationTarget);
    const uint32_t version = Ld32(rec, kLocationVersion);
    const uint32_t format = Ld32(rec, kLocationFormat);
    P2V_LOG("VrdP2VImplOverXml::GetDriveLocation. Params: target=%x, version=%x, format=%x.",
            target, version, format);
    const char* dir = LdPtr<const char>(rec, kLocationDir);
    const char* name = LdPtr<const char>(rec, kLocationName);
    // This and the other early errors leave the path field as the caller set it. The record should
    // therefore start out zeroed, because FreeDriveLocation frees whatever address it finds there.
    if (dir == nullptr || name == nullptr) {
        P2V_ERROR("Error in p2v DB. GetDriveLocation failed. Code = %x.", kBadParam);
        return kBadParam;
    }
    P2vParameters_xml_t* tree = nullptr;
    const uint32_t r = m_loader.GetP2vParameters_xml(&tree);
    if (r != 0) {
        P2V_ERROR(
            "Error in p2v DB. GetDriveLocation failed. Can't extract p2v DB from XML. Code = %x.",
            r);
        return r;
    }
    HypervisorInfo_xml_t* h = FindHypervisor(tree, target);
    if (h == nullptr) {
        P2V_ERROR("Error in p2v DB. GetDriveLocation failed. target ID=%x, Code = %x.", target,
                  kBadParam);
        return kBadParam;
    }
    HypervisorVersionInfo_xml_t* v = VersionAt(h, version);
    if (v == nullptr) {
        P2V_ERROR("Error in p2v DB. GetDriveLocation failed. target ID=%x, version=%x, Code = %x.",
                  target, version, kBadParam);
        return kBadParam;
    }
    // The file extension comes from the second disk template of the version; the first appears
    // only in the log line.
    VirtualDiskTemplate_xml_t* t = FindTemplate(tree, v->DiskTemplate2);
    if (t == nullptr) {
        P2V_ERROR(
            "Error in p2v DB. GetDriveLocation failed. target ID=%x, DiskVendor1=%x, "
            "DiskVendor2=%x, Code = %x.",
            target, v->DiskTemplate1, v->DiskTemplate2, kBadParam);
        return kBadParam;
    }
    // The partition, when one is named, must be a live partition of the
    // model: a handle from the caller is never used as a pointer.
    CPartition* part = nullptr;
    // A zero handle means that no partition is named, and part stays null. Otherwise the handle is
    // looked up together with the id stored beside it in the same reference.
    if (Ld64(rec, kLocationPartition) != 0) {
        ObjID_tag id;
        std::memcpy(&id, At(rec, kLocationPartition + offsetof(_OBJ_REF, id)), sizeof id);
        uint32_t e = 0;
        part = GetStubObj<CPartition>(CModelRoot::FromRootHandle(0), Ld64(rec, kLocationPartition),
                                      &id, &e, 0, nullptr);
        if (part == nullptr) {
            P2V_ERROR("Error in p2v DB. GetDriveLocation failed. Code = %x.", kBadParam);
            return kBadParam;
        }
    }
    const uint32_t type = P2V_ConvertFormat(format, nullptr);
    // With a null buffer this call only measures the folder part; the second call below writes it.
    // Both must get the same type and folder, or the buffer size would not match.
    const size_t folder = VM::GetVirtualDiskLocation(type, dir, nullptr);
    const size_t nameLength = std::strlen(name);
    const size_t extLength = std::strlen(t->Extention);
    St32(rec, kLocationFlags, 0);
    // The extra byte is for the terminator: a folder part of 22 characters, the name disk and the
    // extension .vmdk need 22 + 4 + 5 + 1 = 32 bytes.
    char* path = static_cast<char*>(std::malloc(folder + nameLength + extLength + 1));
    if (path == nullptr) {
        P2V_ERROR("Error in p2v DB. GetDriveLocation failed. Code = %x.", kBadParam);
        return kBadParam;
    }
    VM::GetVirtualDiskLocation(type, dir, path);
    std::memcpy(path + folder, name, nameLength);
    // Copies one byte more than the extension's length, which brings the terminator that ends the
    // whole path.
    std::memcpy(path + folder + nameLength, t->Extention, extLength + 1);
    StPtr(rec, kLocationPath, path);
    // The probe goes through a file on the named partition if there is one, and through an
    // ordinary archive file otherwise.
    CNAFile* file = part != nullptr ? CreateOrvVozdFile(part, 1) : CreateArcFile();
    if (file == nullptr) {
        std::free(path);
        // The field already held the freed address. Without this reset a later FreeDriveLocation
        // would free it a second time.
        StPtr(rec, kLocationPath, nullptr);
        P2V_ERROR("Error in p2v DB. GetDriveLocation failed. Code = %x.", kNoMemory);
        return kNoMemory;
    }
    const uint32_t opened = file->OpenCreateFile(path, 1, 0x80000000, 0);
    // A file held by another process cannot be opened but does exist, so it counts as present too.
    // Any other result leaves the flag 0.
    if (opened == 0 || opened == kFileInUse) {
        St32(rec, kLocationFlags, 1);
    }
    // Only a successful open is closed; the file object is deleted in either case.
    if (opened == 0) {
        file->CloseFile();
    }
    delete file;
    return 0;
}

// Releases the path made by GetDriveLocation, which comes from malloc and so must go to free. It
// may also be called after a failed query if the path field is null, since free ignores null.
void VrdP2VImplOverXml::FreeDriveLocation(void* rec) {
    P2V_LOG("VrdP2VImplOverXml::FreeDriveLocation. Params: ploc:%p", rec);
    if (rec == nullptr) {
        return;
    }
    std::free(LdPtr<char>(rec, kLocationPath));
    // Makes a repeated call on the same record harmless.
    StPtr(rec, kLocationPath, nullptr);
}

// Creates the database object, or returns null when memory runs out. The XML file is not read yet,
// so a non-null result says nothing about the file. The caller ends the object with Destroy.
VrdP2VDB* CreateP2vDbOverXml(const char* path, CLogFile* log) {
    // The logger is a single shared instance, so a log given here also receives the lines of other
    // database objects. Null leaves the current log in place.
    if (log != nullptr) {
        P2vDbLoggerPlaceholder* logger = P2vDbLoggerPlaceholder::GetInstance();
        if (logger != nullptr) {
            logger->AttachCustumLog(log);
        }
    }
    return new (std::nothrow) VrdP2VImplOverXml(path);
}
