// The file-block dedup repository: every block is kept once, under a
// 32-byte identity made from its content, in data files (zove images) of a
// data folder; the base file maps each identity to its data file and index.
// One process-wide instance; the copy engine reaches it through the
// registry (id 0xFB0C) as api::IFileBlockDedupServer.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "stub1/act_records.h"
#include "vozd/api/dedup_server.h"

class CNAFile;
namespace api {
class IHash;
}
namespace imagemgm {
class ImageDisk;
}

// The counters of a dedup run.
struct _DEDUP_BASE_STAT {
    uint64_t processed;  // non-empty blocks handed in, and blocks met in a rebuild
    uint64_t added;      // new blocks stored (met, in lookup mode)
    uint64_t read;       // blocks fetched or verified
    uint64_t total;      // identities in the base
};
static_assert(sizeof(_DEDUP_BASE_STAT) == 32);

// Where a block is: its 0-based index in data file `fileNumber`.
struct BlockData {
    uint64_t index;
    uint32_t mark;  // always 1
    uint32_t fileNumber;
};
static_assert(sizeof(BlockData) == 16);

// Identities are ordered bytewise over all 32 bytes.
struct ltBlockID {
    bool operator()(const api::BlockID& a, const api::BlockID& b) const {
        return std::memcmp(&a, &b, sizeof a) < 0;
    }
};

namespace dedup {

inline constexpr uint32_t kBaseMagic = 0x3A464244;  // "DBF:"
inline constexpr uint32_t kBaseVersion = 0x20;
inline constexpr uint32_t kBaseHeaderSize = 660;
inline constexpr uint32_t kBaseNameSize = 1024;
inline constexpr uint32_t kBaseRecordSize = 48;
inline constexpr size_t kOffRecordCount = 136;
inline constexpr size_t kOffNameCount = 144;
inline constexpr char kTmpBaseName[] = "$dedup_base_tmp.bin";
inline constexpr char kDefaultBasePath[] = "dedup_base.bin";
inline constexpr char kDefaultDataPath[] = "dedup_data";
inline constexpr char kDefaultDataPassword[] = "malk7rinoqZPTWSFA";
inline constexpr char kSource[] = "orvsdk/src/stub1/vozddedup";

// The settings keys the service reads.
inline constexpr int32_t kKeyUncPassword = 119;
inline constexpr int32_t kKeyUncUser = 120;
inline constexpr int32_t kKeyLevel = 121;
inline constexpr int32_t kKeyDataPath = 122;
inline constexpr int32_t kKeyBasePath = 123;
inline constexpr int32_t kKeyBlocksPerFile = 124;
inline constexpr int32_t kKeyBlockSizeKb = 125;
inline constexpr int32_t kKeyUpdateSystemOnly = 126;
inline constexpr int32_t kKeyUpdateOnBackup = 127;
inline constexpr int32_t kKeyUseDedup = 128;

// The clamps of the settings.
uint32_t ClampBlockSizeKb(uint32_t kb);
uint64_t ClampBlocksPerFile(uint64_t n);
// Compression service id of a level: None 0, Fast RLE 3, Normal LZ4 2,
// Best zlib 1; anything else LZ4.
uint8_t CompressionOfLevel(uint8_t level);

// How the service makes its file objects (the base file, its temporary
// file, folder listings and copies of data files). The engine's objects by
// default: a file of a partition's volume when the locator names one that
// the file-system library serves, else a plain file with the locator's
// credentials. Tools and tests lend their own plain files; null restores
// the default.
using FileFactory = CNAFile* (*)(const _STUB_FILE_INFO* locator, bool readOnly);
void SetFileFactory(FileFactory factory);
CNAFile* MakeFile(const _STUB_FILE_INFO* locator, bool readOnly);

// The password every data file is made and opened with; it stays here and
// is never logged. Null or empty restores the default.
void SetDataFilePassword(const char* password);

// The memory function handed to the caller with the file-selection
// question (the engine entry lends its own); none by default.
void SetQuestionAllocator(uint8_t* (*allocate)(size_t));

// A plain host-path locator.
_STUB_FILE_INFO PlainLocator(const char* path);

}  // namespace dedup

class VOZDFileBlockDedupServer final : public api::IFileBlockDedupServer {
public:
    // Locators with an empty path (or null) come from the settings; a null
    // level takes the level setting.
    VOZDFileBlockDedupServer(bool update, const _STUB_FILE_INFO* base, const _STUB_FILE_INFO* data,
                             const uint8_t* level);
    ~VOZDFileBlockDedupServer() override;
    VOZDFileBlockDedupServer(const VOZDFileBlockDedupServer&) = delete;
    VOZDFileBlockDedupServer& operator=(const VOZDFileBlockDedupServer&) = delete;

    uint32_t GetBlockSize() override { return m_blockSize; }
    uint32_t GetMinDedupSize() override { return 4096; }
    api::Result PutBlocks(api::BlockID* ids, uint32_t n, const void* data) override;
    api::Result CalcBlocks(api::BlockID* ids, uint32_t n, const void* data) override;
    api::Result GetBlocks(const api::BlockID* ids, uint32_t n, void* out) override;
    api::Result QueryBlocks(const api::BlockID* ids, uint32_t n) override;

    // Makes the data locator name a data file: `name`, or with isNew a new
    // unused name, handed back in *name. False when the locator's file name
    // cannot be cut off.
    bool CreateDataFileName(_STUB_FILE_INFO* locator, bool isNew, std::string* name);
    // Opens (or with create, makes) the data file `locator` names (null:
    // the data locator); an open one is closed first.
    uint32_t OpenDataFile(bool create, const _STUB_FILE_INFO* locator = nullptr,
                          bool writable = false);
    uint32_t CloseDataFile();
    void GetDedupStat(_DEDUP_BASE_STAT* stat) const;
    // The reset of a reused instance: no current data file, counters 0.
    void ClearDedup();

    // The base file.
    uint32_t LoadSaveBaseFileHeader(CNAFile* file, bool save);
    uint32_t LoadSaveBaseFile(CNAFile* file, bool save);
    uint32_t OpenBaseFile(bool update, bool* exists);
    uint32_t SaveBaseFile(bool force);
    // The temporary file beside the base file, in a buffer of kStubPathSize.
    void GetTmpFilePath(char* path) const;
    bool AskSelectFilePath(bool save, uint32_t question, uint32_t refusal,
                           _STUB_FILE_INFO* locator);
    uint32_t LoadDataFile(const _STUB_FILE_INFO* locator, uint64_t* processed, uint64_t* added);
    uint32_t RebuildDataPath(const _STUB_FILE_INFO* source, const _STUB_FILE_INFO* target);
    uint32_t RebuildBaseFiles(const char* paths);
    // Deletes the data files a rebuild of the data folder found to add
    // nothing; called once the rebuilt base is saved.
    void DeleteRepeatingFiles();

    bool IsUpdate() const { return m_update; }
    uint64_t BlocksPerFile() const { return m_blocksPerFile; }
    uint8_t Compression() const { return m_compression; }
    const std::map<api::BlockID, BlockData, ltBlockID>& Map() const { return m_map; }
    const std::vector<std::string>& DataFileNames() const { return m_names; }
    const _STUB_FILE_INFO& BaseLocator() const { return m_base; }
    const _STUB_FILE_INFO& DataLocator() const { return m_data; }

private:
    api::Result Hash(const void* block, uint32_t length, uint8_t* md5, uint32_t* crc);
    // Whether a fetched block's content matches its identity.
    bool Matches(const api::BlockID& id, const void* block);
    // Makes data file `number` current and open (for writing with writable).
    uint32_t SwitchDataFile(uint32_t number, bool writable);
    uint32_t ReadBlock(const api::BlockID& id, const BlockData& where, bool report);
    uint32_t SaveNewBlock(const api::BlockID& id, const uint8_t* block);
    uint32_t ReadRecords(CNAFile* file, uint64_t size);
    uint32_t WriteRecords(CNAFile* file);
    uint32_t WriteBase(const char* tmpPath);
    // Loads a base a cut save left under the temporary name (only when the
    // base file itself is missing); 0x10062 for none.
    uint32_t LoadLeftTmpFile(bool* exists);

    std::map<api::BlockID, BlockData, ltBlockID> m_map;
    uint64_t m_processed = 0;
    uint64_t m_added = 0;
    uint64_t m_read = 0;
    bool m_update = false;
    std::vector<std::string> m_names;
    _STUB_FILE_INFO m_base{};
    _STUB_FILE_INFO m_data{};
    bool m_dataHasName = false;
    uint32_t m_blockSize = 0;
    uint64_t m_blocksInFile = 0;
    uint64_t m_blocksPerFile = 0;
    int32_t m_currentFile = -1;
    // The data file new blocks go to: only one this instance made, so
    // that a file opened for reading is never appended to with a stale
    // count.
    int32_t m_writeFile = -1;
    bool m_openWritable = false;
    uint8_t* m_buffer = nullptr;
    imagemgm::ImageDisk* m_image = nullptr;
    uint8_t m_compression = 2;
    api::IHash* m_md5 = nullptr;
    api::IHash* m_crc = nullptr;
    std::vector<_STUB_FILE_INFO> m_repeating;
};

// The process-wide instance.
extern VOZDFileBlockDedupServer* s_pDedupService;

// The instance in the mode asked for: reused (counters cleared) when one of
// that mode exists, else made with its base file loaded. Lookup mode needs
// the setting "Use dedup technology during Backup and Restore virtual"
// (else 0x1114B and the current instance, possibly null). Null on failure.
VOZDFileBlockDedupServer* VOZD_GetDedupService(uint32_t* result, bool update,
                                               const _STUB_FILE_INFO* base,
                                               const _STUB_FILE_INFO* data, const uint8_t* level);
void VOZD_FreeDedupService();
void VOZD_GetDedupStat(_DEDUP_BASE_STAT* stat);
// Saves the base of the process-wide instance when it added blocks;
// 0x10060 without one.
uint32_t VOZD_DedupBaseSave();
// A new base from data files: `paths` (layout paths, each ended by NUL, the
// list by an empty one) imported into the data folder, or with null the
// data folder itself, repeating files deleted. Replaces the base file.
uint32_t VOZD_DedupBaseRebuild(const char* paths, const _STUB_FILE_INFO* base,
                               const _STUB_FILE_INFO* data, const uint8_t* level,
                               _DEDUP_BASE_STAT* stat);
// Whether the configured base file can be opened; *result 0 or the code of
// a failure to reach it. Nothing is loaded, nobody asked.
bool VOZD_DedupBaseExists(uint32_t* result);
