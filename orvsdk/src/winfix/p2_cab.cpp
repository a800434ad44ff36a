#include "p2_cab.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "archive/arc_file.h"
#include "core/api/result_codes.h"
#include "macxio/model_layers.h"
#include "runtime/engine_state.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/break_guard.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/teletype.h"
#include "zodure/zodure.h"

uint8_t i_platform = 1;
uint32_t g_bIgnoreAskWinCab = 0;

namespace {

constexpr int32_t kQuestionMessage = 273;
constexpr int32_t kQuestionLocation = 285;
constexpr uint32_t kQuestionFlags = 0xCC000000;
constexpr uint32_t kLocationPartition = 3;

constexpr uint32_t kMsgNotInRepository = 40;
constexpr uint32_t kMsgSearching = 802;
constexpr uint32_t kMsgExtracting = 803;
constexpr uint32_t kMsgCannotExtract = 807;

const char* const kPlatforms[] = {"i386", "amd64", "ia64"};

// Zero-filled memory a question's callee may hand back, freed with
// delete[] as the engine's own.
uint8_t* AllocateForCaller(size_t size) {
    return new (std::nothrow) uint8_t[size]();
}

// Copies the text, cut to fit with its end.
void CopyOut(char* out, size_t size, const std::string& text) {
    if (out == nullptr || size == 0) {
        return;
    }
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

const char* PlatformFolder(uint8_t platform) {
    return platform >= 1 && platform <= 3 ? kPlatforms[platform - 1] : kPlatforms[0];
}

// A location the user may give: a drive letter with a colon, as the Windows
// callers give it, or an absolute host path.
bool IsLocation(const char* path) {
    const unsigned char c = static_cast<unsigned char>(path[0]);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return (letter && path[1] == ':') || path[0] == '/';
}

// The folder above the chosen file: the platform folder, when there is one
// above it, sets the platform and is cut as well.
std::string BaseOfChoice(const std::string& chosen) {
    std::string base = chosen;
    const size_t slash = base.rfind('/');
    if (slash != std::string::npos) {
        base.erase(slash + 1);
        const size_t above = slash > 0 ? base.rfind('/', slash - 1) : std::string::npos;
        if (above != std::string::npos) {
            const std::string folder = base.substr(above + 1, slash - above - 1);
            i_platform = strcasecmp(folder.c_str(), "amd64") == 0  ? 2
                         : strcasecmp(folder.c_str(), "ia64") == 0 ? 3
                                                                   : 1;
            base.erase(above + 1);
        }
    } else {
        base.clear();
    }
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    return base;
}

struct Search {
    api::IDeviceRWBlock* device = nullptr;
    ModelCabHost* host = nullptr;
    const char* fileName = nullptr;
    bool seen = false;
    uint32_t stop = 0;  // a break ended the search
};

bool CabinetExists(Search& s, const std::string& path) {
    std::unique_ptr<CNAFile> file(s.device != nullptr ? s.host->CreateVolumeFile(s.device)
                                                      : CreateArcFile());
    return file != nullptr && file->OpenCreateFile(path.c_str(), kNaOpenExisting, kNaRead, 0) == 0;
}

// The first cabinet under the base that holds the file, or empty.
std::string SearchBase(Search& s, const std::string& base) {
    for (const char* platform : kPlatforms) {
        std::string names[5];
        for (int n = 4; n >= 1; --n) {
            names[4 - n] = base + platform + "/sp" + std::to_string(n) + ".cab";
        }
        names[4] = base + platform + "/driver.cab";
        for (const std::string& path : names) {
            if (!CabinetExists(s, path)) {
                continue;
            }
            s.seen = true;
            const uint32_t r = ExtractFileFromCab(s.device, path.c_str(), nullptr, nullptr,
                                                  s.fileName, nullptr, s.host);
            if (r == 0) {
                return path;
            }
            if (r == kBioErrAborted) {
                s.stop = r;
                return {};
            }
        }
    }
    return {};
}

}  // namespace

ModelCabHost::~ModelCabHost() = default;

CNAFile* ModelCabHost::CreateVolumeFile(api::IDeviceRWBlock* device) {
    return device != nullptr ? CreateVozdFile(device) : nullptr;
}

bool ModelCabHost::BreakRequested() {
    IBreakPoll* breaks = m_layers != nullptr ? m_layers->Breaks() : nullptr;
    return breaks != nullptr && breaks->CheckBreak() != 0;
}

void ModelCabHost::SuspendBreaks() {
    if (m_suspended++ == 0 && m_layers != nullptr) {
        m_guard.reset(new (std::nothrow) BreakGuard(m_layers->Disks()));
    }
}

void ModelCabHost::ResumeBreaks() {
    if (m_suspended > 0 && --m_suspended == 0) {
        m_guard.reset();
    }
}

const char* getWinDescription(WINVER_FLAGS version) {
    struct Row {
        const char* plain;
        const char* server;
        const char* x64;
        const char* serverX64;
    };
    static const Row rows[] = {
        {"9x", "9x", "9x", "9x"},
        {"ME", "ME", "ME", "ME"},
        {"NT4", "NT4 Server", "NT4", "NT4 Server"},
        {"2000", "2000 Server", "2000", "2000 Server"},
        {"XP", "XP", "XP 64-bit", "XP 64-bit"},
        {"2003", "2003 Server", "2003 64-bit", "2003 Server 64-bit"},
        {"Vista", "Server 2008", "Vista 64-bit", "Server 2008 64-bit"},
        {"7", "Server 2008 R2", "7 64-bit", "Server 2008 R2 64-bit"},
        {"8", "Server 2012", "8 64-bit", "Server 2012 64-bit"},
        {"8.1", "Server 2012 R2", "8.1 64-bit", "Server 2012 R2 64-bit"},
        {"10", "Server 2016", "10 64-bit", "Server 2016 64-bit"},
    };
    const uint32_t code = version & kWinVersionMask;
    if (code < 1 || code > std::size(rows)) {
        return "Unknown";
    }
    const Row& r = rows[code - 1];
    const bool server = (version & kWinServer) != 0;
    if ((version & kWin64) != 0) {
        return server ? r.serverX64 : r.x64;
    }
    return server ? r.server : r.plain;
}

int32_t P2_GetDriverCritAns(const char* question, char* path, CModelRoot* manager,
                            CPartition** partition, IBreakPoll* breaks) {
    if (partition != nullptr) {
        *partition = nullptr;
    }
    if (breaks == nullptr && manager != nullptr) {
        breaks = manager->Layers().Breaks();
    }
    if (breaks != nullptr && breaks->CheckBreak() != 0) {
        return 0;
    }
    if (CritAns == nullptr || path == nullptr) {
        return 0;
    }
    _CRIT_MESSAGE message{question != nullptr ? question : "", kQuestionFlags};
    const int32_t answer = CritAns(kQuestionMessage, reinterpret_cast<int32_t*>(&message));
    if (answer != 1) {
        return answer;
    }
    auto* record = new (std::nothrow) P2CabLocation{};
    if (record == nullptr) {
        return 0;
    }
    std::unique_ptr<P2CabLocation> owner(record);
    record->size = sizeof(P2CabLocation);
    record->hostOnly = manager == nullptr ? 1 : 0;
    record->allocate = AllocateForCaller;
    CopyOut(record->path, sizeof record->path, std::string(path, strnlen(path, kP2CabPathSize)));
    if (CritAns(kQuestionLocation, reinterpret_cast<int32_t*>(record)) == 0) {
        return 0;
    }
    // The callee's text may fill the field: it ends where the field does.
    std::string chosen(record->path, strnlen(record->path, sizeof record->path));
    for (char& c : chosen) {
        if (c == '\\') {
            c = '/';
        }
    }
    CopyOut(path, kP2CabPathSize, chosen);
    if (partition != nullptr && manager != nullptr && record->kind == kLocationPartition) {
        CDisk* disk = manager->GetDiskByNumber(record->disk);
        if (disk != nullptr) {
            *partition = record->primary != 0 ? disk->GetPrimaryPartByNumber(record->partition)
                                              : disk->GetLogicalPartByNumber(record->partition);
        }
    }
    return 1;
}

uint32_t P2_ExtractFileFromCab(api::IDeviceRWBlock* sourceVolume, const char* cabBase,
                               char* altCabBase, WINVER_FLAGS version,
                               api::IDeviceRWBlock* targetVolume, const char* targetFolder,
                               const char* fileName, const char* targetName, uint32_t* cabinetSeen,
                               char* cabinetPath, uint32_t* foundInCabinet, uint32_t* extractError,
                               IModelLayers* layers) {
    if (cabBase == nullptr || targetFolder == nullptr || fileName == nullptr ||
        fileName[0] == '\0') {
        if (extractError != nullptr) {
            *extractError = api::kEngBadParam;
        }
        return 0;
    }
    CStub1Teletype(0, kMsgSearching, fileName);
    ModelCabHost host(layers);
    Search s;
    s.host = &host;
    s.fileName = fileName;
    // The first pass on the Windows volume, the others on the host.
    s.device = sourceVolume;
    std::string found = SearchBase(s, cabBase);
    if (found.empty() && s.stop == 0 && altCabBase != nullptr) {
        const std::string alternative(altCabBase, strnlen(altCabBase, kP2CabPathSize));
        s.device = nullptr;
        if (alternative != cabBase) {
            found = SearchBase(s, alternative);
        }
        IBreakPoll* breaks = layers != nullptr ? layers->Breaks() : nullptr;
        while (found.empty() && s.stop == 0 && g_bIgnoreAskWinCab == 0) {
            std::string proposal(altCabBase, strnlen(altCabBase, kP2CabPathSize));
            proposal += PlatformFolder(i_platform);
            proposal += "/driver.cab";
            char location[kP2CabPathSize];
            CopyOut(location, sizeof location, proposal);
            char text[1024];
            const char* format = getMessage(int32_t(kMsgNotInRepository));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            std::snprintf(text, sizeof text, format != nullptr ? format : "%s %s", fileName,
                          getWinDescription(version));
#pragma GCC diagnostic pop
            const int32_t answer = P2_GetDriverCritAns(text, location, nullptr, nullptr, breaks);
            if (answer == 2) {
                g_bIgnoreAskWinCab = 1;
                break;
            }
            if (answer != 1) {
                break;
            }
            if (!IsLocation(location)) {
                continue;  // asked again
            }
            CopyOut(altCabBase, kP2CabPathSize, BaseOfChoice(location));
            found = SearchBase(s, std::string(altCabBase));
        }
    }
    if (s.seen && cabinetSeen != nullptr) {
        *cabinetSeen = 1;
    }
    if (found.empty()) {
        if (s.stop != 0 && extractError != nullptr) {
            *extractError = s.stop;
        }
        return 0;
    }
    CStub1Teletype(0, kMsgExtracting, fileName, found.c_str());
    const uint32_t r = ExtractFileFromCab(s.device, found.c_str(), targetVolume, targetFolder,
                                          fileName, targetName, &host);
    if (foundInCabinet != nullptr) {
        *foundInCabinet = 1;
    }
    if (r != 0) {
        CStub1Teletype(0, kMsgCannotExtract, fileName, targetFolder != nullptr ? targetFolder : "");
        if (extractError != nullptr) {
            *extractError = r;
        }
        return 0;
    }
    CopyOut(cabinetPath, kP2CabPathSize, found);
    return 1;
}
