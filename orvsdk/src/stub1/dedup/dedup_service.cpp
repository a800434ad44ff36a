// The dedup service: identities, storing and fetching blocks, data files,
// the settings and the process-wide instance.
#include "stub1/dedup/dedup_service.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "archive/arc_file.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "crypto/stub_random.h"
#include "hash/api/hash.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/zove/zove_disk.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/dedup/dedup_internal.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "stub1/vhd/drive_address.h"
#include "zodure/layout_ini.h"

VOZDFileBlockDedupServer* s_pDedupService = nullptr;

namespace dedup {

namespace {

FileFactory g_factory = nullptr;
std::string g_password = kDefaultDataPassword;

}  // namespace

uint32_t ClampBlockSizeKb(uint32_t kb) {
    if (kb > 1024) {
        return 1024;
    }
    return kb <= 127 ? 128 : kb;
}

uint64_t ClampBlocksPerFile(uint64_t n) {
    if (n > 4096) {
        return 4096;
    }
    return n <= 15 ? 16 : n;
}

uint8_t CompressionOfLevel(uint8_t level) {
    switch (level) {
        case 0:
            return 0;
        case 1:
            return 3;
        case 3:
            return 1;
        default:
            return 2;
    }
}

void SetFileFactory(FileFactory factory) {
    g_factory = factory;
}

void SetDataFilePassword(const char* password) {
    g_password = password != nullptr && *password != 0 ? password : kDefaultDataPassword;
}

const std::string& DataFilePassword() {
    return g_password;
}

_STUB_FILE_INFO PlainLocator(const char* path) {
    _STUB_FILE_INFO f{};
    std::snprintf(f.path, sizeof f.path, "%s", path != nullptr ? path : "");
    return f;
}

CNAFile* MakeFile(const _STUB_FILE_INFO* locator, bool readOnly) {
    if (locator != nullptr && locator->isVozdPath != 0) {
        // A path on a partition that is not there names no host file.
        CPartition* part =
            CModelRoot::FirstRoot() != nullptr ? SFI_GetPart(locator, nullptr) : nullptr;
        if (part == nullptr) {
            return nullptr;
        }
        if (part->IsVozdRequired(readOnly ? 1 : 0, 0)) {
            return CreateOrvVozdFile(part, readOnly ? 1 : 0);
        }
    }
    if (g_factory != nullptr) {
        return g_factory(locator, readOnly);
    }
    CNAFile* file = CreateArcFile();
    if (file != nullptr && locator != nullptr &&
        locator->netCredentials.kind == kNetCredentialsSmb &&
        locator->netCredentials.smb.smbUser[0] != 0) {
        file->SmbSetCredentials(locator->netCredentials.smb.smbUser,
                                locator->netCredentials.smb.smbPassword);
    }
    return file;
}

uint32_t Report(uint32_t code, int line) {
    return OrvError(code, kSource, uint32_t(line));
}

t_Layout__* Settings() {
    return CModelRoot::GetLayout();
}

const char* SettingText(int32_t key) {
    const layout::KeyRow* row = layout::FindKey(key);
    return row != nullptr ? Settings()->text(row->at.off) : "";
}

uint64_t SettingValue(int32_t key) {
    return GetLayoutKeyValue(Settings(), key);
}

bool FileExists(const _STUB_FILE_INFO* locator) {
    CNAFile* file = MakeFile(locator, true);
    if (file == nullptr) {
        return false;
    }
    const bool exists = file->OpenCreateFile(locator->path, kNaOpenExisting, kNaRead, 0) == 0;
    if (exists) {
        file->CloseFile();
    }
    delete file;
    return exists;
}

const char* LastSlash(const char* path) {
    const char* a = std::strrchr(path, '/');
    const char* b = std::strrchr(path, '\\');
    return a > b ? a : b;
}

}  // namespace dedup

using namespace dedup;

namespace {

// A locator from a settings path: a partition's path or a host path, with
// the settings' credentials when a user name is set.
void DefaultLocator(_STUB_FILE_INFO* out, int32_t key, const char* fallback) {
    *out = _STUB_FILE_INFO{};
    const char* setting = SettingText(key);
    char rest[kStubPathSize] = {};
    CPartition* part = nullptr;
    CModelRoot* root = CModelRoot::FirstRoot();
    if (root != nullptr && setting[0] != 0) {
        part = root->GetPartByLayoutPath(setting, rest, sizeof rest);
    } else {
        std::snprintf(rest, sizeof rest, "%s", setting);
    }
    if (part != nullptr && root->GetObjID(part, &out->partID) == 0) {
        out->isVozdPath = 1;
    }
    std::snprintf(out->path, sizeof out->path, "%s", rest[0] != 0 ? rest : fallback);
    const char* user = SettingText(kKeyUncUser);
    if (user[0] != 0) {
        out->netCredentials.kind = kNetCredentialsSmb;
        std::snprintf(out->netCredentials.smb.smbUser, sizeof out->netCredentials.smb.smbUser, "%s",
                      user);
        std::snprintf(out->netCredentials.smb.smbPassword,
                      sizeof out->netCredentials.smb.smbPassword, "%s",
                      SettingText(kKeyUncPassword));
    }
}

// The record the data files' control codes exchange.
imagemgm::DedupBlockAddress Address(const api::BlockID& id, uint64_t entry, uint32_t length,
                                    void* buffer) {
    imagemgm::DedupBlockAddress a{};
    std::memcpy(a.key, &id, sizeof a.key);
    a.entry = entry;
    a.bufferLength = length;
    a.buffer = buffer;
    return a;
}

}  // namespace

VOZDFileBlockDedupServer::VOZDFileBlockDedupServer(bool update, const _STUB_FILE_INFO* base,
                                                   const _STUB_FILE_INFO* data,
                                                   const uint8_t* level)
    : m_update(update) {
    m_blockSize = ClampBlockSizeKb(uint32_t(SettingValue(kKeyBlockSizeKb))) * 1024;
    m_blocksPerFile = ClampBlocksPerFile(SettingValue(kKeyBlocksPerFile));
    m_buffer = static_cast<uint8_t*>(std::calloc(1, m_blockSize));
    m_compression =
        CompressionOfLevel(level != nullptr ? *level : uint8_t(SettingValue(kKeyLevel)));
    if (base != nullptr && base->path[0] != 0) {
        m_base = *base;
    } else {
        DefaultLocator(&m_base, kKeyBasePath, kDefaultBasePath);
    }
    if (data != nullptr && data->path[0] != 0) {
        m_data = *data;
    } else {
        DefaultLocator(&m_data, kKeyDataPath, kDefaultDataPath);
    }
    m_base.path[sizeof m_base.path - 1] = 0;
    m_data.path[sizeof m_data.path - 1] = 0;
    auto* hashes = static_cast<api::IHashFactory*>(VOZD_GetInterface(api::kSvcHashFactory));
    if (hashes != nullptr) {
        if (hashes->CreateProvider(api::kHashMd5, &m_md5) != api::kOk) {
            m_md5 = nullptr;
        }
        if (hashes->CreateProvider(api::kHashCrc32, &m_crc) != api::kOk) {
            m_crc = nullptr;
        }
    }
}

VOZDFileBlockDedupServer::~VOZDFileBlockDedupServer() {
    if (m_image != nullptr) {
        CloseDataFile();
    }
    if (m_md5 != nullptr) {
        m_md5->Destroy();
    }
    if (m_crc != nullptr) {
        m_crc->Destroy();
    }
    std::free(m_buffer);
}

void VOZDFileBlockDedupServer::GetDedupStat(_DEDUP_BASE_STAT* stat) const {
    if (stat == nullptr) {
        return;
    }
    stat->processed = m_processed;
    stat->added = m_added;
    stat->read = m_read;
    stat->total = m_map.size();
}

void VOZDFileBlockDedupServer::ClearDedup() {
    m_blocksInFile = 0;
    m_currentFile = -1;
    m_writeFile = -1;
    m_processed = 0;
    m_added = 0;
    m_read = 0;
}

api::Result VOZDFileBlockDedupServer::Hash(const void* block, uint32_t length, uint8_t* md5,
                                           uint32_t* crc) {
    if (m_md5 == nullptr || m_crc == nullptr) {
        return api::kErrNotSupported;
    }
    api::Result r = m_md5->CalcHash(block, length, md5);
    if (r == api::kOk) {
        uint8_t c[4] = {};
        r = m_crc->CalcHash(block, length, c);
        *crc = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
    }
    return r;
}

api::Result VOZDFileBlockDedupServer::CalcBlocks(api::BlockID* ids, uint32_t n, const void* data) {
    if (ids == nullptr || data == nullptr) {
        return api::kErrInvalid;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t length = ids[i].Length512() * 512;
        if (length == 0) {
            continue;
        }
        // A used length past the block would read the next slot.
        if (length > m_blockSize) {
            return api::kErrInvalid;
        }
        uint8_t md5[16];
        uint32_t crc = 0;
        api::Result r = Hash(bytes + size_t(i) * m_blockSize, length, md5, &crc);
        if (r != api::kOk) {
            return r;
        }
        auto* id = reinterpret_cast<uint8_t*>(&ids[i]);
        std::memcpy(id + 8, md5, 16);
        std::memcpy(id + 12, &crc, 4);
    }
    return api::kOk;
}

bool VOZDFileBlockDedupServer::Matches(const api::BlockID& id, const void* block) {
    const uint32_t length = id.Length512() * 512;
    uint8_t md5[16];
    uint32_t crc = 0;
    if (length > m_blockSize || Hash(block, length, md5, &crc) != api::kOk) {
        return false;
    }
    const auto* want = reinterpret_cast<const uint8_t*>(&id);
    return std::memcmp(want + 8, md5, 4) == 0 && std::memcmp(want + 12, &crc, 4) == 0 &&
           std::memcmp(want + 16, md5 + 8, 8) == 0;
}

bool VOZDFileBlockDedupServer::CreateDataFileName(_STUB_FILE_INFO* locator, bool isNew,
                                                  std::string* name) {
    char* path = locator->path;
    if (locator == &m_data && m_dataHasName) {
        char* slash = const_cast<char*>(LastSlash(path));
        if (slash == nullptr) {
            return false;
        }
        slash[1] = 0;
    } else {
        const size_t n = std::strlen(path);
        if (n != 0 && path[n - 1] != '/' && path[n - 1] != '\\') {
            if (n + 1 >= kStubPathSize) {
                return false;
            }
            path[n] = '/';
            path[n + 1] = 0;
        }
    }
    const size_t folder = std::strlen(path);
    if (isNew) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        CStubRandom random;
        for (;;) {
            char text[64];
            std::snprintf(text, sizeof text, "dedup_data_%04d%02d%02d%02d%02d_%016llx.zove",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, static_cast<unsigned long long>(random.GetRandom8()));
            if (folder + std::strlen(text) >= kStubPathSize) {
                return false;
            }
            std::memcpy(path + folder, text, std::strlen(text) + 1);
            if (!FileExists(locator)) {
                *name = text;
                break;
            }
        }
    } else {
        if (name->empty() || folder + name->size() >= kStubPathSize) {
            return false;
        }
        std::memcpy(path + folder, name->c_str(), name->size() + 1);
    }
    if (locator == &m_data) {
        m_dataHasName = true;
    }
    return true;
}

uint32_t VOZDFileBlockDedupServer::CloseDataFile() {
    if (m_image == nullptr) {
        return 0;
    }
    imagemgm::ImageDisk* image = m_image;
    m_image = nullptr;
    m_openWritable = false;
    const api::Result r = image->Close();
    return r == api::kOk ? 0 : Report(MapVozError(int32_t(r)), __LINE__);
}

uint32_t VOZDFileBlockDedupServer::OpenDataFile(bool create, const _STUB_FILE_INFO* locator,
                                                bool writable) {
    if (m_image != nullptr) {
        const uint32_t closed = CloseDataFile();
        if (closed != 0) {
            return closed;
        }
    }
    if (locator == nullptr) {
        locator = &m_data;
    }
    imagemgm::ImageParam param{};
    param.memoryManager =
        static_cast<api::IMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
    param.log = static_cast<api::ILog*>(VOZD_GetInterface(api::kSvcLog));
    param.fileIo = static_cast<api::IFileIo*>(VOZD_GetInterface(api::kSvcFileIo));
    param.compress =
        static_cast<api::ICompressFactory*>(VOZD_GetInterface(api::kSvcCompressFactory));
    param.crypt = static_cast<api::ICryptFactory*>(VOZD_GetInterface(api::kSvcCryptFactory));
    param.registry = static_cast<api::IInterface*>(VOZD_GetInterface(0));
    char* address = nullptr;
    uint32_t r = CreateAddressFromSFI(locator, &address);
    if (r != 0) {
        return Report(r, __LINE__);
    }
    // The password goes to the image layer with its terminating zero.
    std::string password = DataFilePassword();
    const auto passwordLength = uint32_t(password.size() + 1);
    api::Result result = api::kOk;
    imagemgm::ImageDisk* image = nullptr;
    if (create) {
        imagemgm::ImageCreationInfo info{};
        // A data file never holds more than its blocks, so its table is
        // made for them alone (at least the smallest store the format makes).
        const uint64_t sectors = m_blocksPerFile * (m_blockSize / 512);
        info.size = sectors < 0x4000 ? 0x4000 : sectors;
        imagemgm::ZoveFormatInfo z{};
        std::memcpy(z.id, "0123456789abcdef", 16);
        z.blockSize = m_blockSize;
        z.compressId = m_compression;
        z.compressLevel = 0;
        z.cipherWord = 0x10001;
        std::memcpy(&info.format, &z, sizeof z);
        result = imagemgm::CreateImageDisk(&param, address, password.data(), passwordLength,
                                           imagemgm::kFormatZove, 0, &info, nullptr, &image);
        if (result != api::kOk) {
            Report(uint32_t(result), __LINE__);
            CStub1Teletype(0, 972u, locator->path);
        }
    } else {
        result = imagemgm::OpenImageDisk(&param, imagemgm::kFormatZove, address,
                                         writable ? 0 : imagemgm::kOpenReadOnly, password.data(),
                                         passwordLength, &image);
        if (result != api::kOk) {
            Report(uint32_t(result), __LINE__);
            CStub1Teletype(0, 971u, locator->path);
        }
    }
    std::free(address);
    if (result != api::kOk) {
        return MapVozError(int32_t(result));
    }
    m_image = image;
    m_openWritable = create || writable;
    return 0;
}

uint32_t VOZDFileBlockDedupServer::SwitchDataFile(uint32_t number, bool writable) {
    if (int32_t(number) == m_currentFile && m_image != nullptr && (m_openWritable || !writable)) {
        return 0;
    }
    if (number >= m_names.size()) {
        return Report(kDedupNotFound, __LINE__);
    }
    std::string name = m_names[number];
    if (!CreateDataFileName(&m_data, false, &name)) {
        return Report(kBaseBadParam, __LINE__);
    }
    m_currentFile = int32_t(number);
    return OpenDataFile(false, nullptr, writable);
}

uint32_t VOZDFileBlockDedupServer::SaveNewBlock(const api::BlockID& id, const uint8_t* block) {
    if (m_writeFile < 0 || m_blocksInFile >= m_blocksPerFile) {
        std::string name;
        if (!CreateDataFileName(&m_data, true, &name)) {
            return Report(kBaseBadParam, __LINE__);
        }
        const uint32_t r = OpenDataFile(true);
        if (r != 0) {
            m_writeFile = -1;
            m_currentFile = -1;
            return r;
        }
        m_writeFile = int32_t(m_names.size());
        m_currentFile = m_writeFile;
        m_blocksInFile = 0;
        m_names.push_back(name);
    } else {
        const uint32_t r = SwitchDataFile(uint32_t(m_writeFile), true);
        if (r != 0) {
            return r;
        }
    }
    imagemgm::DedupBlockAddress a = Address(id, 0, m_blockSize, const_cast<uint8_t*>(block));
    imagemgm::DedupBlockAddress out{};
    size_t returned = 0;
    const api::Result r =
        m_image->IoControl(imagemgm::kZoveSaveBlock, &a, sizeof a, &out, sizeof out, &returned);
    if (r != api::kOk) {
        Report(uint32_t(r), __LINE__);
        return Report(kDedupSaveFailed, __LINE__);
    }
    m_map.emplace(id, BlockData{m_blocksInFile, 1, uint32_t(m_writeFile)});
    ++m_blocksInFile;
    ++m_added;
    return 0;
}

api::Result VOZDFileBlockDedupServer::PutBlocks(api::BlockID* ids, uint32_t n, const void* data) {
    if (ids == nullptr || data == nullptr) {
        return api::kErrInvalid;
    }
    api::Result r = CalcBlocks(ids, n, data);
    if (r != api::kOk || n == 0) {
        return r;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < n; ++i) {
        if (ids[i].Length512() == 0) {
            continue;
        }
        ++m_processed;
        if (m_map.count(ids[i]) != 0) {
            continue;
        }
        if (!m_update) {
            ++m_added;
            return api::kErrNotFound;
        }
        const uint32_t saved = SaveNewBlock(ids[i], bytes + size_t(i) * m_blockSize);
        if (saved != 0) {
            return saved;
        }
    }
    return api::kOk;
}

uint32_t VOZDFileBlockDedupServer::ReadBlock(const api::BlockID& id, const BlockData& where,
                                             bool report) {
    // A data file that cannot be opened answers its own code.
    const uint32_t r = SwitchDataFile(where.fileNumber, false);
    if (r != 0) {
        return r;
    }
    imagemgm::DedupBlockAddress a = Address(id, where.index + 1, m_blockSize, m_buffer);
    size_t returned = 0;
    const api::Result got =
        m_image->IoControl(imagemgm::kZoveGetBlock, &a, sizeof a, &a, sizeof a, &returned);
    // A data file of a smaller block size delivers less: the rest of the
    // buffer holds no earlier block.
    if (got == api::kOk && a.bufferLength < m_blockSize) {
        std::memset(m_buffer + a.bufferLength, 0, m_blockSize - a.bufferLength);
    }
    // The block must be the one its identity names: a damaged or foreign
    // data file must not hand back other data.
    if (got != api::kOk || !Matches(id, m_buffer)) {
        return report ? Report(kDedupLoadFailed, __LINE__) : kDedupLoadFailed;
    }
    ++m_read;
    return 0;
}

api::Result VOZDFileBlockDedupServer::GetBlocks(const api::BlockID* ids, uint32_t n, void* out) {
    if (ids == nullptr) {
        return api::kErrInvalid;
    }
    if (n == 0) {
        return api::kOk;
    }
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    if (m_buffer == nullptr) {
        return api::kErrNoMemory;
    }
    auto* bytes = static_cast<uint8_t*>(out);
    for (uint32_t i = 0; i < n; ++i) {
        if (ids[i].Length512() == 0) {
            continue;
        }
        ++m_processed;
        const auto it = m_map.find(ids[i]);
        if (it == m_map.end()) {
            return Report(kDedupNotFound, __LINE__);
        }
        const uint32_t r = ReadBlock(ids[i], it->second, true);
        if (r != 0) {
            return r;
        }
        std::memcpy(bytes + size_t(i) * m_blockSize, m_buffer, m_blockSize);
    }
    return api::kOk;
}

api::Result VOZDFileBlockDedupServer::QueryBlocks(const api::BlockID* ids, uint32_t n) {
    if (ids == nullptr) {
        return api::kErrInvalid;
    }
    if (n == 0) {
        return api::kOk;
    }
    if (m_buffer == nullptr) {
        return api::kErrNoMemory;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (ids[i].Length512() == 0) {
            continue;
        }
        ++m_processed;
        const auto it = m_map.find(ids[i]);
        if (it == m_map.end()) {
            return Report(kDedupNotFound, __LINE__);
        }
        const uint32_t r = ReadBlock(ids[i], it->second, false);
        if (r != 0) {
            return r;
        }
    }
    return api::kOk;
}

// ---- the process-wide instance ------------------------------------------------

VOZDFileBlockDedupServer* VOZD_GetDedupService(uint32_t* result, bool update,
                                               const _STUB_FILE_INFO* base,
                                               const _STUB_FILE_INFO* data, const uint8_t* level) {
    uint32_t local = 0;
    uint32_t& r = result != nullptr ? *result : local;
    if (!update && SettingValue(kKeyUseDedup) == 0) {
        r = api::kEngDedupUnavailable;
        return s_pDedupService;
    }
    if (s_pDedupService != nullptr && s_pDedupService->IsUpdate() != update) {
        VOZD_FreeDedupService();
    }
    if (s_pDedupService != nullptr) {
        s_pDedupService->ClearDedup();
        r = 0;
        return s_pDedupService;
    }
    auto* service = new VOZDFileBlockDedupServer(update, base, data, level);
    r = service->OpenBaseFile(update, nullptr);
    if (r != 0) {
        delete service;
        return nullptr;
    }
    s_pDedupService = service;
    return service;
}

void VOZD_FreeDedupService() {
    delete s_pDedupService;
    s_pDedupService = nullptr;
}

void VOZD_GetDedupStat(_DEDUP_BASE_STAT* stat) {
    if (stat != nullptr && s_pDedupService != nullptr) {
        s_pDedupService->GetDedupStat(stat);
    }
}
