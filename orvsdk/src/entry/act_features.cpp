#include "act_features.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "act_record.h"
#include "name_tables.h"
#include "runtime/error_text.h"

namespace {

struct ActName {
    int code;
    const char* name;
};

// In the catalogue's own order.
constexpr ActName kActs[] = {
    {382, "buildPcHandle"},
    {129, "getPartitionHandle"},
    {21, "getDiskHandle"},
    {547, "doScript"},
    {7, "loadLayout"},
    {1, "diskCopy"},
    {23, "checkCopyDisk"},
    {8, "saveLayout"},
    {11, "updateMBR"},
    {19, "preserveMBR"},
    {17, "getDiskInfo"},
    {18, "getAddressInfo"},
    {145, "deletPartition"},
    {146, "setPartitionFlags"},
    {147, "copyPartitionToZip"},
    {152, "copyPartition"},
    {153, "checkCopyPartition"},
    {186, "getVOZDhost"},
    {167, "mountPartition"},
    {174, "getPartitionInfo"},
    {175, "makePartitionPrimary"},
    {176, "makePartitionLocal"},
    {177, "getPartitionSerial"},
    {178, "undeletePartition"},
    {180, "findDeletedPartition"},
    {181, "checkFilesystem"},
    {182, "testSurface"},
    {183, "setPartitionType"},
    {257, "setCritAns"},
    {258, "openStep"},
    {259, "closeStep"},
    {260, "getPreviousStep"},
    {261, "getNextStep"},
    {262, "applyStep"},
    {130, "setLabel"},
    {266, "break"},
    {267, "readDirect"},
    {268, "writeDirect"},
    {269, "wipe"},
    {272, "restore"},
    {273, "checkRestore"},
    {274, "backup"},
    {275, "setStatisticsPrint"},
    {278, "getArchiveHandle"},
    {279, "getArchiveParent"},
    {280, "getArchiveChildren"},
    {337, "queryArchivePartitionDependences"},
    {281, "mergeArchives"},
    {282, "getArchiveInfo"},
    {283, "getCDburners"},
    {284, "getStub1version"},
    {285, "checkApplyStep"},
    {286, "getErrorDescription"},
    {289, "setProgressFunc"},
    {290, "getPrimarySlots"},
    {291, "setPrimarySlots"},
    {292, "getBurnerInfo"},
    {293, "getMountableFilesystems"},
    {294, "checkIntegrity"},
    {296, "generateScript"},
    {297, "predictArchiveSize"},
    {298, "applyStepWithReboot"},
    {299, "mergePartitions"},
    {300, "break2"},
    {301, "getPRogressFunctions"},
    {302, "getObjectHandle"},
    {303, "dynamic2basic"},
    {306, "getArchiveInfo2"},
    {307, "getArchiveIndexInfo"},
    {310, "getCritAns"},
    {312, "deleteArchive"},
    {313, "getObjectID"},
    {314, "setComment"},
    {315, "setComment2"},
    {316, "getComment"},
    {317, "getComment2"},
    {328, "addArchiveToDB"},
    {513, "movePartition"},
    {514, "checkMovePartition"},
    {515, "createPartition"},
    {516, "formatPartition"},
    {517, "getDefaultFormatInfo"},
    {518, "restoreLayout"},
    {519, "defragment"},
    {520, "getBusyLetters"},
    {521, "convertPartition"},
    {522, "getDefaultConvertInfo"},
    {523, "correctBootRecord"},
    {131, "updateNtfsBootCode"},
    {524, "setSwitcher"},
    {526, "flushLogs"},
    {527, "getNeighbourPartition"},
    {529, "validateSteps"},
    {530, "getWipeParams"},
    {531, "getWipeETA"},
    {532, "getArchiveDirectory"},
    {533, "getBadBlockMaps"},
    {534, "getNTFSsearchItem"},
    {535, "getMailLog"},
    {536, "getActFeatures"},
    {769, "extractISO"},
    {770, "installBootMan"},
    {771, "uninstallBootMan"},
    {772, "getBooManOptions"},
    {773, "setBootManOptions"},
    {776, "vsrPrepareFiles"},
    {777, "vsrInstallFiles"},
    {778, "vsrRestoreFiles"},
    {779, "vsrInstallConfigBM"},
    {318, "rearrangeArchive"},
    {537, "compactMFT"},
    {538, "getVolumeClustersMap"},
    {539, "CorrectBootIni"},
    {540, "CorrectBCD"},
    {541, "getDeviceFreeSpace"},
    {544, "redistributePartition"},
    {548, "dedupBaseUpdate"},
    {355, "adjustOStoPhysicalHardware"},
    {356, "adjustOStoVirtualHardware"},
    {333, "isThereBH"},
    {334, "deleteBH"},
    {335, "updateArcPathInDB"},
    {343, "saveArchiveDB"},
    {344, "setArchiveDBPath"},
    {347, "getArchiveExcludeFiles"},
    {370, "makeIncrement"},
    {375, "makeIncrementalBackup"},
    {371, "makeCDPIncrement"},
    {189, "dumpFilesystem"},
    {304, "splitPartition"},
    {833, "backupToVirtual"},
    {834, "backupIncToVirtual"},
    {835, "restoreFromVirtual"},
    {836, "backupHvToVirtual"},
    {837, "backupHvIncToVirtual"},
    {838, "restoreHvFromVirtual"},
    {839, "backupVssToVirtual"},
    {840, "backupJdbToVirtual"},
    {848, "queryHvMachines"},
    {849, "queryHvMachineSnapshots"},
    {850, "restoreFromVirtualGetChangedDisksNumber"},
    {851, "restoreFromVirtualGetChangedPartsNumber"},
    {852, "getVirtualDrivesArchiveInfo"},
    {853, "getVirtualDrivesArchiveDiskInfo"},
    {854, "getVirtualDrivesArchivePartInfo"},
    {855, "queryVirtualDrivesVolumePartitions"},
    {856, "queryVirtualDrivesPartitionDependences"},
    {857, "deleteVirtualDrivesArchive"},
    {858, "mergeVirtualDrivesArchive"},
    {859, "pinVirtualDrivesArchive"},
    {860, "changesVirtualDrivesArchiveLabel"},
    {861, "addVirtualDrivesArchiveToDatabase"},
    {862, "deleteVirtualDrivesArchiveFromDatabase"},
    {863, "checkVirtualDrivesArchiveIntegrity"},
    {864, "getVirtualDrivesArchiveTree"},
    {865, "getVirtualDrivesArchiveVolumeRwBlock"},
    {866, "releaseVirtualDrivesArchiveVolumeRwBlock"},
    {867, "getVirtualDrivesArchiveItemSource"},
    {868, "createVirtualDrivesArchiveIndex"},
    {869, "exportVirtualDrivesArchive"},
    {870, "createVirtualDrivesArchiveBootTest"},
    {872, "convertVirtualDrivesArchiveToVm"},
};

// The feature word an act starts with.
uint32_t StartFeatures(int code) {
    using actrec::In;
    if ((code >= 833 && code <= 840) ||
        In(code, {1,   130, 131, 145, 146, 147, 152, 167, 175, 176, 178, 181,
                  182, 183, 189, 269, 272, 274, 291, 299, 303, 304, 334, 355,
                  356, 370, 371, 375, 513, 515, 516, 519, 521, 523, 537, 548})) {
        return kActFeatureChanges | kActFeatureMailLogged;
    }
    if (In(code, {11, 19, 343, 539, 540, 544, 769, 773, 776, 777, 778, 779})) {
        return kActFeatureChanges;
    }
    if (In(code, {273, 281, 294, 296, 770, 771})) {
        return kActFeatureMaintenance | kActFeatureChanges | kActFeatureMailLogged;
    }
    if (In(code, {318, 547})) {
        return kActFeatureMaintenance | kActFeatureChanges;
    }
    if (code == 312) {
        return kActFeatureMaintenance | kActFeatureInformational;
    }
    if (code == 262 || code == 298) {
        return kActFeatureVirtual;
    }
    return kActFeatureInformational;
}

ActsFeaturesImpl* g_actsFeatures = nullptr;

// One text for every item's description, as callers of the catalogue have
// always shared it.
char g_description[128];

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A run of decimal digits; a value too long for an int saturates, so that it
// names no act.
const char* ParseNumber(const char* p, long long* value) {
    long long v = 0;
    while (IsDigit(*p)) {
        if (v < 0x7FFFFFFFFFFFll / 10) {
            v = v * 10 + (*p - '0');
        }
        ++p;
    }
    *value = v;
    return p;
}

}  // namespace

void ActFeaturesImpl::setFeatures(uint32_t features) {
    m_current = (m_current & ~kActFeatureSettable) | (features & kActFeatureSettable);
}

const char* ActFeaturesImpl::description() {
    const char* text = getActCodeComment(uint32_t(m_code));
    if (text != nullptr && *text != '\0') {
        return text;
    }
    std::snprintf(g_description, sizeof g_description, "actcode %x (name unknown)",
                  unsigned(m_code));
    return g_description;
}

ActsFeaturesImpl::ActsFeaturesImpl() {
    add(-1, "", 0);
    for (const ActName& act : kActs) {
        add(act.code, act.name, StartFeatures(act.code));
    }
}

ActsFeaturesImpl::~ActsFeaturesImpl() {
    for (uint32_t i = 0; i < m_count; ++i) {
        delete m_items[i];
    }
}

ActsFeaturesImpl& ActsFeaturesImpl::add(int code, const char* name, uint32_t features) {
    if (m_count < kCapacity) {
        if (auto* item = new (std::nothrow) ActFeaturesImpl(code, name, features)) {
            m_items[m_count++] = item;
        }
    }
    return *this;
}

ActFeaturesImpl* ActsFeaturesImpl::item(int code) {
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_items[i]->code() == code) {
            return m_items[i];
        }
    }
    return nullptr;
}

ActFeatures* ActsFeaturesImpl::operator[](int code) {
    ActFeaturesImpl* found = item(code);
    return found != nullptr ? found : m_items[0];
}

ActFeatures* ActsFeaturesImpl::getByIndex(uint32_t index) {
    return index < m_count ? m_items[index] : nullptr;
}

void ActsFeaturesImpl::loadFromString(const char* text) {
    if (text == nullptr) {
        return;
    }
    // The whole text is read: the settings field holds more than the first
    // few pairs, and a pair dropped here would be lost at the next save.
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (!IsDigit(*p)) {
            return;
        }
        long long code = 0;
        p = ParseNumber(p, &code);
        if (*p != ':') {
            return;
        }
        ++p;
        if (*p == '\0') {
            return;
        }
        long long value = 0;
        if (IsDigit(*p)) {
            p = ParseNumber(p, &value);
        }
        // The one character after the value separates the pairs.
        const bool more = *p != '\0';
        if (code <= 0x7FFFFFFF) {
            if (ActFeaturesImpl* found = item(int(code))) {
                found->setFeatures(uint32_t(value) & kActFeatureSettable);
            }
        }
        if (!more) {
            return;
        }
        ++p;
    }
}

char* ActsFeaturesImpl::saveToString() {
    std::string text;
    for (uint32_t i = 0; i < m_count; ++i) {
        ActFeaturesImpl* it = m_items[i];
        if (it->code() == -1 || it->features() == it->defaultFeatures()) {
            continue;
        }
        char pair[32];
        std::snprintf(pair, sizeof pair, "%d:%u,", it->code(),
                      unsigned(it->features() & kActFeatureSettable));
        text += pair;
    }
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, text.c_str(), text.size() + 1);
    }
    return out;
}

ActsFeaturesImpl* getActsFeatures(bool existing) {
    if (g_actsFeatures == nullptr && !existing) {
        g_actsFeatures = new (std::nothrow) ActsFeaturesImpl();
    }
    return g_actsFeatures;
}

void freeActsFeatures() {
    ActsFeaturesImpl* catalogue = g_actsFeatures;
    g_actsFeatures = nullptr;
    delete catalogue;
}
