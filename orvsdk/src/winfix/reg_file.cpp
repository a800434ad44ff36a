#include "winfix/reg_file.h"

#include <cstring>
#include <new>
#include <string>

#include "archive/arc_file.h"
#include "base/byte_order.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "core/log_channel.h"
#include "core/log_stream.h"
#include "reg/hive_format.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/teletype.h"
#include "winfix/store_backup.h"
#include "winfix/vsr_files.h"

namespace {

constexpr uint32_t kRegistryErrorMessage = 782;
constexpr uint32_t kRegTraceMask = 31;
constexpr uint32_t kSeqPrimary = REG_FIELD(reg::regf_header, primarySeq);
constexpr uint32_t kSeqSecondary = REG_FIELD(reg::regf_header, secondarySeq);

// The higher of a base block's two sequence numbers; false when the block
// is no hive base block.
bool HighestSequence(const uint8_t* header, uint32_t* sequence) {
    if (std::memcmp(header, "regf", 4) != 0) {
        return false;
    }
    uint32_t a = base::LoadLe32(header + kSeqPrimary);
    uint32_t b = base::LoadLe32(header + kSeqSecondary);
    *sequence = a > b ? a : b;
    return true;
}

}  // namespace

RegFile::RegFile() {
    mm = static_cast<api::IMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
    m_log = new (std::nothrow) core::TLog("reg", kRegTraceMask);
    m_stream = new (std::nothrow) core::TLogStreamCallback(nullptr, StubRegTrace, StubRegError);
    if (m_log != nullptr && m_stream != nullptr) {
        m_log->AddStream(m_stream);
    }
    // Without its log the library refuses to open a hive.
    log = m_log;
}

RegFile::~RegFile() {
    delete m_file;
    if (m_log != nullptr) {
        if (m_stream != nullptr) {
            m_log->DelStream(m_stream);
        }
        m_log->Release();
    }
    delete m_stream;
}

reg::Result RegFile::Read(uint32_t offset, void* buffer, uint32_t size) {
    if (m_file == nullptr) {
        return api::kEngBadParam;
    }
    return m_file->ReadFileEx(buffer, size, offset) == 0 ? api::kOk : api::kEngRead;
}

reg::Result RegFile::BeforeChange() {
    if (!m_keepCopy || m_copied) {
        return api::kOk;
    }
    uint32_t error = 0;
    const std::string copy = m_path + kHiveCopySuffix;
    if (!VSR_CopyFile(m_volume, m_path.c_str(), nullptr, m_volume, copy.c_str(), nullptr, true,
                      &error, false)) {
        logprintf("Registry file \"%s\": no copy could be kept (0x%x), left as it is.\n",
                  m_path.c_str(), error);
        m_failed = true;
        return api::kEngWrite;
    }
    m_copied = true;
    return api::kOk;
}

reg::Result RegFile::Write(uint32_t offset, const void* buffer, uint32_t size) {
    if (m_file == nullptr) {
        return api::kEngBadParam;
    }
    if (m_readOnly) {
        return api::kEngWrite;
    }
    reg::Result r = BeforeChange();
    if (r == api::kOk && m_file->WriteFileEx(buffer, size, offset) != 0) {
        r = api::kEngWrite;
    }
    m_failed = m_failed || r != api::kOk;
    return r;
}

reg::Result RegFile::SetSize(uint32_t size) {
    if (m_file == nullptr) {
        return api::kEngBadParam;
    }
    if (m_readOnly) {
        return api::kEngWrite;
    }
    reg::Result r = BeforeChange();
    if (r == api::kOk && m_file->SetFileSize(size) != 0) {
        r = api::kEngWrite;
    }
    m_failed = m_failed || r != api::kOk;
    return r;
}

reg::Result RegFile::Sync() {
    if (m_file == nullptr) {
        return api::kEngBadParam;
    }
    if (m_readOnly) {
        return api::kOk;
    }
    const reg::Result r = m_file->Flush() == 0 ? api::kOk : api::kEngWrite;
    m_failed = m_failed || r != api::kOk;
    return r;
}

uint32_t RegFile::Close() {
    if (m_file == nullptr) {
        return 0;
    }
    uint32_t r = m_file->CloseFile();
    delete m_file;
    m_file = nullptr;
    if (m_copied && !m_failed && r == 0) {
        // The file is whole again: its copy has done its work.
        uint32_t error = 0;
        const std::string copy = m_path + kHiveCopySuffix;
        if (!VSR_DeleteFile(m_volume, copy.c_str(), nullptr, false, &error)) {
            logprintf("Registry file \"%s\": its copy stays (0x%x).\n", copy.c_str(), error);
        }
    }
    m_copied = false;
    m_failed = false;
    return r;
}

CNAFile* RegFile::MakeFile(api::IDeviceRWBlock* volume) {
    return volume != nullptr ? CreateVozdFile(volume) : CreateArcFile();
}

bool RegFile::LogsNewerThanHive(const char* path, api::IDeviceRWBlock* volume) {
    uint8_t header[reg::kHeaderBytes];
    uint32_t hiveSequence;
    if (m_file->ReadFileEx(header, sizeof header, 0) != 0 ||
        !HighestSequence(header, &hiveSequence)) {
        return false;  // no hive: the library refuses it anyway
    }
    for (const char* suffix : {".LOG", ".LOG1", ".LOG2"}) {
        CNAFile* logFile = MakeFile(volume);
        if (logFile == nullptr) {
            continue;
        }
        const std::string name = std::string(path) + suffix;
        uint32_t logSequence = 0;
        bool newer = logFile->OpenCreateFile(name.c_str(), kNaOpenExisting, kNaRead, 0) == 0 &&
                     logFile->ReadFileEx(header, sizeof header, 0) == 0 &&
                     HighestSequence(header, &logSequence) && logSequence > hiveSequence;
        delete logFile;
        if (newer) {
            std::strncpy(m_newerLog, suffix, sizeof m_newerLog - 1);
            return true;
        }
    }
    return false;
}

uint32_t RegFile::Init(const char* path, api::IDeviceRWBlock* volume, bool readOnly) {
    Close();
    m_readOnly = readOnly;
    m_newerLog[0] = '\0';
    m_keepCopy = false;
    m_volume = volume;
    m_path = path != nullptr ? path : "";
    if (path == nullptr) {
        return api::kEngBadParam;
    }
    m_file = MakeFile(volume);
    if (m_file == nullptr) {
        return api::kEngCannotOpen;
    }
    uint32_t r =
        m_file->OpenCreateFile(path, kNaOpenExisting, readOnly ? kNaRead : kNaReadWrite, 0);
    if (r == 0 && !readOnly && LogsNewerThanHive(path, volume)) {
        // Writing now would put our change under the changes Windows still
        // has to replay from the log.
        logprintf("Registry init: log \"%s%s\" is newer than the hive, opened read-only.\n", path,
                  m_newerLog);
        m_readOnly = true;
        m_file->CloseFile();
        r = m_file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0);
    }
    if (r != 0) {
        delete m_file;
        m_file = nullptr;
    }
    return r;
}

uint32_t Reg_RegInit(RegFile** holder, reg::HREG* hive, api::IDeviceRWBlock* volume,
                     const char* path, bool readOnly) {
    if (holder == nullptr) {
        return api::kEngBadParam;
    }
    if (*holder != nullptr) {
        return 0;
    }
    *holder = new (std::nothrow) RegFile();
    if (*holder == nullptr) {
        return api::kEngNoMemory;
    }
    uint32_t r = (*holder)->Init(path, volume, readOnly);
    if (r != 0) {
        const uint32_t mapped = MapVozError(int32_t(r));
        logprintf("Registry init: Open reg file \"%s\" failed with 0x%x.\n",
                  path != nullptr ? path : "", mapped);
        return mapped == api::kEngJournalNotEmpty ? api::kEngJournalNotEmpty : api::kEngCannotOpen;
    }
    if (!readOnly) {
        // What a cut write left is mended first; the next write keeps a
        // copy of the hive until it is whole again.
        if (MendHiveFromCopy(**holder, volume, path) != 0) {
            return api::kEngCannotOpen;
        }
        (*holder)->KeepCopyWhileWriting();
    }
    if (hive == nullptr) {
        return 0;
    }
    r = reg::RegInit(*holder, hive, readOnly || (*holder)->IsReadOnly());
    if (r != api::kOk) {
        logprintf("Registry init: RegInit file \"%s\" failed with 0x%x.\n", path, r);
        return api::kEngFileIo;
    }
    return 0;
}

uint32_t Reg_RegClose(RegFile** holder, reg::HREG* hive) {
    uint32_t r = 0;
    if (hive != nullptr && *hive != nullptr) {
        r = reg::RegClose(*hive);
        *hive = nullptr;
    }
    if (holder != nullptr && *holder != nullptr) {
        // A volume file's size and times reach its directory at the close.
        if ((*holder)->Close() != 0 && r == 0) {
            r = api::kEngWrite;
        }
        delete *holder;
        *holder = nullptr;
    }
    return r;
}

void StubRegTrace(void*, uint32_t, const char* text) {
    logprintf("RegTrace: %s\n", text != nullptr ? text : "");
}

void StubRegError(void*, int32_t code, const char*, uint32_t, const char* text) {
    const uint32_t c = uint32_t(code);
    // Lookups that miss are the normal way to ask whether something exists.
    if (c == reg::kErrKeyNotFound || c == reg::kErrValueNotFound) {
        return;
    }
    CStub1Teletype(0, kRegistryErrorMessage, c);
    if (text == nullptr) {
        text = "";
    }
    const size_t n = std::strlen(text);
    logprintf("RegError: %s%s", text, n != 0 && text[n - 1] == '\n' ? "" : "\n");
}

uint32_t Reg_Convert(int32_t direction, const void* source, uint32_t sourceLength,
                     void* destination, uint32_t capacity, uint32_t* length, int32_t copyPastNul) {
    if (source == nullptr && sourceLength != 0) {
        return api::kEngBadParam;
    }
    const auto* in = static_cast<const uint8_t*>(source);
    uint32_t count = 0;
    if (direction != 0) {
        auto* out = static_cast<uint8_t*>(destination);
        while (count < sourceLength && count < capacity) {
            const uint16_t unit = base::LoadLe16(in + 2 * size_t(count));
            if (unit == 0 && copyPastNul == 0) {
                break;
            }
            if (out != nullptr) {
                out[count] = uint8_t(unit);
            }
            ++count;
        }
        if (count < capacity && out != nullptr) {
            out[count] = 0;
        }
        if (length != nullptr) {
            *length = count;
        }
        return 0;
    }
    auto* out = static_cast<uint8_t*>(destination);
    while (count < sourceLength && count < capacity) {
        const uint8_t byte = in[count];
        if (byte == 0 && copyPastNul == 0) {
            break;
        }
        if (out != nullptr) {
            base::StoreLe16(out + 2 * size_t(count), byte);
        }
        ++count;
    }
    uint32_t units = count;
    if (count < capacity) {
        if (out != nullptr) {
            base::StoreLe16(out + 2 * size_t(count), 0);
        }
        ++units;
    }
    if (length != nullptr) {
        *length = units * 2;
    }
    return 0;
}
