// The dedup base file: its layout, loading it at service start (asking for
// another place when it cannot be had), saving it through a temporary file
// renamed over it, and rebuilding it from data files.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "archive/na_file.h"
#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "imagemgm/image_disk.h"
#include "imagemgm/zove/zove_disk.h"
#include "runtime/engine_state.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/dedup/dedup_internal.h"
#include "stub1/dedup/dedup_service.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "zodure/zodure.h"

using namespace dedup;
using base::LoadLe32;
using base::LoadLe64;
using base::StoreLe32;
using base::StoreLe64;

namespace dedup {

namespace {

uint8_t* (*g_questionAllocator)(size_t) = nullptr;

// Records are read and written this many at a time.
constexpr uint32_t kRecordsPerIo = 4096;

// A name of the base must be a plain file name: it is put after the data
// folder, so a separator or a dot folder would reach outside it.
bool PlainName(const char* name) {
    return name[0] != 0 && std::strchr(name, '/') == nullptr &&
           std::strchr(name, '\\') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

struct FileCloser {
    CNAFile* file;
    bool open = false;
    ~FileCloser() {
        if (file != nullptr && open) {
            file->CloseFile();
        }
        delete file;
    }
};

}  // namespace

void SetQuestionAllocator(uint8_t* (*allocate)(size_t)) {
    g_questionAllocator = allocate;
}

}  // namespace dedup

uint32_t VOZDFileBlockDedupServer::LoadSaveBaseFileHeader(CNAFile* file, bool save) {
    uint8_t header[kBaseHeaderSize] = {};
    if (save) {
        StoreLe32(header, kBaseMagic);
        StoreLe32(header + 4, kBaseVersion);
        StoreLe64(header + kOffRecordCount, m_map.size());
        StoreLe32(header + kOffNameCount, uint32_t(m_names.size()));
        if (file->WriteFile(header, sizeof header) != 0) {
            return Report(kBaseIo, __LINE__);
        }
        for (const std::string& name : m_names) {
            char field[kBaseNameSize] = {};
            std::memcpy(field, name.c_str(), std::min<size_t>(name.size(), kBaseNameSize - 1));
            if (file->WriteFile(field, sizeof field) != 0) {
                return Report(kBaseIo, __LINE__);
            }
        }
        return 0;
    }
    if (file->ReadFileEx(header, sizeof header, 0) != 0) {
        return Report(kBaseIo, __LINE__);
    }
    if (LoadLe32(header) != kBaseMagic) {
        return Report(kBaseDamaged, __LINE__);
    }
    if ((LoadLe32(header + 4) & 0xFFFFF0) != kBaseVersion) {
        return Report(kBadVersion, __LINE__);
    }
    const uint32_t names = LoadLe32(header + kOffNameCount);
    for (uint32_t i = 0; i < names; ++i) {
        char field[kBaseNameSize] = {};
        if (file->ReadFileEx(field, sizeof field, kBaseHeaderSize + uint64_t(i) * kBaseNameSize) !=
            0) {
            return Report(kBaseIo, __LINE__);
        }
        field[kBaseNameSize - 1] = 0;
        if (!PlainName(field)) {
            return Report(kBaseDamaged, __LINE__);
        }
        m_names.emplace_back(field);
    }
    return 0;
}

uint32_t VOZDFileBlockDedupServer::WriteRecords(CNAFile* file) {
    std::vector<uint8_t> chunk(size_t(kRecordsPerIo) * kBaseRecordSize);
    const uint64_t all = m_map.size();
    uint64_t written = 0;
    size_t used = 0;
    for (const auto& [id, where] : m_map) {
        uint8_t* r = chunk.data() + used;
        std::memcpy(r, &id, sizeof id);
        StoreLe64(r + 32, where.index);
        StoreLe32(r + 40, where.mark);
        StoreLe32(r + 44, where.fileNumber);
        used += kBaseRecordSize;
        ++written;
        if (used == chunk.size() || written == all) {
            if (file->WriteFile(chunk.data(), uint32_t(used)) != 0) {
                return Report(kBaseIo, __LINE__);
            }
            used = 0;
            stub1SetOperStatistic(nullptr, float(written * 100 / all), 0, 100);
        }
    }
    return 0;
}

uint32_t VOZDFileBlockDedupServer::ReadRecords(CNAFile* file, uint64_t size) {
    std::vector<uint8_t> chunk(size_t(kRecordsPerIo) * kBaseRecordSize);
    uint64_t offset = kBaseHeaderSize + uint64_t(m_names.size()) * kBaseNameSize;
    // The end of the file ends the records; a piece of a record there is a
    // cut write and is left out. A failed read is an error, never an end.
    while (offset < size && size - offset >= kBaseRecordSize) {
        const uint64_t whole = (size - offset) / kBaseRecordSize;
        const auto count = uint32_t(std::min<uint64_t>(whole, kRecordsPerIo));
        const uint32_t bytes = count * kBaseRecordSize;
        if (file->ReadFileEx(chunk.data(), bytes, offset) != 0) {
            return Report(kBaseIo, __LINE__);
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* r = chunk.data() + size_t(i) * kBaseRecordSize;
            api::BlockID id;
            std::memcpy(&id, r, sizeof id);
            const BlockData where{LoadLe64(r + 32), LoadLe32(r + 40), LoadLe32(r + 44)};
            if (!m_map.emplace(id, where).second) {
                return Report(kBaseDamaged, __LINE__);
            }
        }
        offset += bytes;
        stub1SetOperStatistic(nullptr, float(offset * 100 / size), 0, 100);
    }
    return 0;
}

uint32_t VOZDFileBlockDedupServer::LoadSaveBaseFile(CNAFile* file, bool save) {
    if (file == nullptr) {
        return Report(kBaseBadParam, __LINE__);
    }
    if (save) {
        const uint32_t r = LoadSaveBaseFileHeader(file, true);
        return r != 0 ? r : WriteRecords(file);
    }
    const uint64_t size = file->GetFileSize();
    if (size == kNaBadSize) {
        return Report(kBaseIo, __LINE__);
    }
    const uint32_t r = LoadSaveBaseFileHeader(file, false);
    return r != 0 ? r : ReadRecords(file, size);
}

void VOZDFileBlockDedupServer::GetTmpFilePath(char* path) const {
    std::string folder(m_base.path);
    const char* slash = LastSlash(m_base.path);
    folder.resize(slash != nullptr ? size_t(slash - m_base.path) + 1 : 0);
    const bool rooted = !folder.empty() && (folder[0] == '/' || folder[0] == '\\');
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) {
        folder.pop_back();
    }
    std::string out;
    if (!folder.empty()) {
        out = folder + "/";
    } else if (rooted) {
        out = "/";
    }
    out += kTmpBaseName;
    std::snprintf(path, kStubPathSize, "%s", out.c_str());
}

bool VOZDFileBlockDedupServer::AskSelectFilePath(bool save, uint32_t question, uint32_t refusal,
                                                 _STUB_FILE_INFO* locator) {
    _CRIT_MESSAGE message{getMessage(int32_t(question)), 0xC5000000};
    int32_t answer = CritAns != nullptr ? CritAns(273, reinterpret_cast<int32_t*>(&message)) : 0;
    if (answer == 1) {
        uint8_t record[1762] = {};
        CModelRoot* root = CModelRoot::FirstRoot();
        StoreLe32(record, sizeof record);
        record[8] = root == nullptr ? 1 : 0;
        const auto allocate = g_questionAllocator;
        std::memcpy(record + 74, &allocate, sizeof allocate);
        std::snprintf(reinterpret_cast<char*>(record + 736), kStubPathSize, "%s", locator->path);
        answer = CritAns(save ? 284 : 285, reinterpret_cast<int32_t*>(record));
        if (answer != 0) {
            *locator = _STUB_FILE_INFO{};
            std::memcpy(locator->path, record + 736, kStubPathSize - 1);
            CModelRoot::ConvertSlashes(locator->path, true);
            if (LoadLe32(record + 4) == 3 && root != nullptr && root->GetComputer() != nullptr) {
                CDisk* disk = root->GetDiskByNumber(LoadLe32(record + 9));
                CPartition* part = nullptr;
                if (disk != nullptr) {
                    part = record[17] != 0 ? disk->GetPrimaryPartByNumber(LoadLe32(record + 13))
                                           : disk->GetLogicalPartByNumber(LoadLe32(record + 13));
                }
                if (part != nullptr && root->GetObjID(part, &locator->partID) == 0) {
                    locator->isVozdPath = 1;
                }
            }
            return true;
        }
    }
    CStub1Teletype(0, refusal, locator->path);
    return false;
}

uint32_t VOZDFileBlockDedupServer::LoadLeftTmpFile(bool* exists) {
    char tmp[kStubPathSize];
    GetTmpFilePath(tmp);
    FileCloser file{MakeFile(&m_base, true)};
    file.open = file.file != nullptr && file.file->GetFileAttributes(m_base.path) == kNaFail &&
                file.file->OpenCreateFile(tmp, kNaOpenExisting, kNaRead, 0) == 0;
    if (!file.open) {
        return kBaseIo;
    }
    if (exists != nullptr) {
        *exists = true;
        return 0;
    }
    CStub1Teletype(0, 966u, tmp);
    const uint32_t r = LoadSaveBaseFile(file.file, false);
    if (r != 0) {
        m_map.clear();
        m_names.clear();
    }
    return r;
}

uint32_t VOZDFileBlockDedupServer::OpenBaseFile(bool update, bool* exists) {
    for (;;) {
        uint32_t r = 0;
        FileCloser file{MakeFile(&m_base, true)};
        file.open = file.file != nullptr &&
                    file.file->OpenCreateFile(m_base.path, kNaOpenExisting, kNaRead, 0) == 0;
        // A save cut between removing the old base and renaming the new
        // one left the new one under the temporary name.
        if (!file.open && LoadLeftTmpFile(exists) == 0) {
            return 0;
        }
        if (file.open) {
            if (exists != nullptr) {
                *exists = true;
                return 0;
            }
            CStub1Teletype(0, 966u, m_base.path);
            r = LoadSaveBaseFile(file.file, false);
        } else if (update) {
            // A base that is there but cannot be read is never taken for a
            // missing one: the next save would replace it.
            const bool present =
                file.file != nullptr && file.file->GetFileAttributes(m_base.path) != kNaFail;
            char tmp[kStubPathSize];
            GetTmpFilePath(tmp);
            FileCloser probe{MakeFile(&m_base, false)};
            if (!present && probe.file != nullptr) {
                probe.file->InternalMakeDir(tmp, 1);
                if (probe.file->OpenCreateFile(tmp, kNaCreate, kNaReadWrite, 0) == 0) {
                    probe.file->CloseFile();
                    probe.file->DeleteFile(tmp);
                    return 0;
                }
            }
            r = Report(kDedupNoStorage, __LINE__);
        } else if (exists != nullptr) {
            return 0;
        } else {
            r = Report(kDedupNoStorage, __LINE__);
        }
        if (r == 0 || exists != nullptr) {
            return r;
        }
        if (!AskSelectFilePath(update, update ? 53 : 52, update ? 970 : 969, &m_base)) {
            return r;
        }
        // The next place is loaded from scratch.
        m_map.clear();
        m_names.clear();
    }
}

uint32_t VOZDFileBlockDedupServer::WriteBase(const char* tmp) {
    FileCloser file{MakeFile(&m_base, false)};
    if (file.file == nullptr) {
        return Report(kDedupNoStorage, __LINE__);
    }
    file.file->DeleteFile(tmp);
    if (file.file->OpenCreateFile(tmp, kNaCreate, kNaReadWrite, 0) != 0) {
        return Report(kDedupNoStorage, __LINE__);
    }
    file.open = true;
    file.file->SetFileAttributes(tmp, kNaAttrHidden);
    CStub1Teletype(0, 967u, m_base.path);
    uint32_t r = LoadSaveBaseFile(file.file, true);
    // The new base must be on the disk before it replaces the old one.
    if (r == 0 && file.file->Flush() != 0) {
        r = Report(kBaseIo, __LINE__);
    }
    file.open = false;
    if (file.file->CloseFile() != 0 && r == 0) {
        r = Report(kBaseIo, __LINE__);
    }
    if (r == 0) {
        uint32_t renamed = file.file->Rename(tmp, m_base.path);
        if (renamed != 0 && file.file->GetFileAttributes(m_base.path) != kNaFail) {
            // A file layer that replaces no file (the library's volumes): the
            // old base goes first. A cut in between leaves the new base, whole
            // and flushed, under the temporary name, where the loader looks.
            renamed = file.file->DeleteFile(m_base.path);
            if (renamed == 0) {
                renamed = file.file->Rename(tmp, m_base.path);
            }
        }
        if (renamed != 0) {
            r = Report(kBaseIo, __LINE__);
        }
    }
    if (r != 0) {
        // The temporary file goes only while a base is there beside it.
        if (file.file->GetFileAttributes(m_base.path) != kNaFail) {
            file.file->DeleteFile(tmp);
        }
        return r;
    }
    file.file->SetFileAttributes(m_base.path, 0);
    return 0;
}

uint32_t VOZDFileBlockDedupServer::SaveBaseFile(bool force) {
    // A data file that does not close may not hold its last blocks: a base
    // naming them is not saved, the old one stays.
    const bool wrote = m_image != nullptr && m_openWritable;
    const uint32_t closed = m_image != nullptr ? CloseDataFile() : 0;
    if (closed != 0 && wrote) {
        return closed;
    }
    if ((!force && m_added == 0) || (force && m_processed == 0)) {
        return 0;
    }
    char tmp[kStubPathSize];
    GetTmpFilePath(tmp);
    return WriteBase(tmp);
}

// ---- rebuilding from data files -------------------------------------------------

uint32_t VOZDFileBlockDedupServer::LoadDataFile(const _STUB_FILE_INFO* locator, uint64_t* processed,
                                                uint64_t* added) {
    *processed = 0;
    *added = 0;
    uint32_t r = OpenDataFile(false, locator);
    if (r != 0) {
        return r;
    }
    const auto number = uint32_t(m_names.size());
    for (uint64_t index = 0;; ++index) {
        imagemgm::DedupBlockAddress a{};
        size_t returned = 0;
        const api::Result listed = m_image->IoControl(imagemgm::kZoveListBlocks, &index,
                                                      sizeof index, &a, sizeof a, &returned);
        if (listed == imagemgm::kErrStoreFull || (listed == api::kOk && returned == 0)) {
            break;
        }
        // A table that cannot be read is no end: the file would be taken
        // for one without blocks, and a rebuild deletes those.
        if (listed != api::kOk) {
            r = Report(kBaseIo, __LINE__);
            break;
        }
        ++*processed;
        api::BlockID id;
        std::memcpy(&id, a.key, sizeof id);
        if (a.entry == 0) {
            r = Report(kBaseDamaged, __LINE__);
            break;
        }
        if (m_map.emplace(id, BlockData{a.entry - 1, 1, number}).second) {
            ++*added;
        }
    }
    if (r == 0 && *added != 0) {
        const char* slash = LastSlash(locator->path);
        const char* name = slash != nullptr ? slash + 1 : locator->path;
        if (*name == 0) {
            r = Report(kBaseBadParam, __LINE__);
        } else {
            m_names.emplace_back(name);
        }
    }
    if (r != 0) {
        // Nothing of a file that failed stays in the map.
        for (auto it = m_map.begin(); it != m_map.end();) {
            it = it->second.fileNumber == number ? m_map.erase(it) : std::next(it);
        }
    }
    CloseDataFile();
    m_currentFile = -1;
    return r;
}

namespace {

// The names of the files (not folders) of a folder, sorted so that a
// rebuild keeps the older of two repeating data files (names carry their
// time).
uint32_t ListFiles(const _STUB_FILE_INFO* folder, std::vector<std::string>* names) {
    std::string path(folder->path);
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) {
        path.pop_back();
    }
    CPartition* part = folder->isVozdPath != 0 ? SFI_GetPart(folder, nullptr) : nullptr;
    if (part != nullptr && part->IsVozdRequired(1, 0)) {
        VozdFindRecord record{};
        void* handle = nullptr;
        const std::string mask = path + "/*";
        uint32_t r = FindFirstVozd(part, mask.c_str(), &record, &handle);
        while (r == 0) {
            const std::string name(reinterpret_cast<const char*>(record.name));
            if ((record.attributes & kVozdAttrDirectory) == 0 && name != "." && name != "..") {
                names->push_back(name);
            }
            r = FindNextVozd(mask.c_str(), handle, &record);
        }
        FindCloseVozd(part, handle);
    } else {
        CNAFile* file = MakeFile(folder, true);
        if (file == nullptr) {
            return Report(kDedupNoStorage, __LINE__);
        }
        void* handle = nullptr;
        file->OpenDir(path.c_str(), &handle);
        if (handle == nullptr) {
            delete file;
            return Report(kDedupNoStorage, __LINE__);
        }
        while (void* entry = file->ReadDir(handle)) {
            const std::string name(static_cast<dirent*>(entry)->d_name);
            if (name == "." || name == "..") {
                continue;
            }
            const std::string full = path + "/" + name;
            const uint32_t attributes = file->GetFileAttributes(full.c_str());
            if (attributes != kNaFail && (attributes & kNaAttrDirectory) == 0) {
                names->push_back(name);
            }
        }
        file->CloseDir(handle);
        delete file;
    }
    std::sort(names->begin(), names->end());
    return 0;
}

_STUB_FILE_INFO InFolder(const _STUB_FILE_INFO* folder, const std::string& name) {
    _STUB_FILE_INFO f = *folder;
    std::string path(folder->path);
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) {
        path.pop_back();
    }
    path += "/" + name;
    std::snprintf(f.path, sizeof f.path, "%s", path.c_str());
    return f;
}

// Copies a data file into another folder; a copy that fails is deleted.
uint32_t CopyDataFile(const _STUB_FILE_INFO* source, const _STUB_FILE_INFO* target) {
    FileCloser in{MakeFile(source, true)};
    FileCloser out{MakeFile(target, false)};
    if (in.file == nullptr || out.file == nullptr) {
        return Report(kDedupNoStorage, __LINE__);
    }
    in.open = in.file->OpenCreateFile(source->path, kNaOpenExisting, kNaRead, 0) == 0;
    if (!in.open) {
        return Report(kBaseIo, __LINE__);
    }
    out.file->InternalMakeDir(target->path, 1);
    out.open = out.file->OpenCreateFile(target->path, kNaCreate, kNaReadWrite, 0) == 0;
    if (!out.open) {
        return Report(kDedupNoStorage, __LINE__);
    }
    const uint64_t size = in.file->GetFileSize();
    std::vector<uint8_t> buffer(1 << 20);
    uint32_t r = size == kNaBadSize ? kBaseIo : 0;
    for (uint64_t done = 0; r == 0 && done < size;) {
        const auto n = uint32_t(std::min<uint64_t>(buffer.size(), size - done));
        if (in.file->ReadFileEx(buffer.data(), n, done) != 0 ||
            out.file->WriteFileEx(buffer.data(), n, done) != 0) {
            r = kBaseIo;
        }
        done += n;
    }
    if (r == 0 && out.file->Flush() != 0) {
        r = kBaseIo;
    }
    out.open = false;
    if (out.file->CloseFile() != 0 && r == 0) {
        r = kBaseIo;
    }
    if (r != 0) {
        out.file->DeleteFile(target->path);
        return Report(r, __LINE__);
    }
    return 0;
}

}  // namespace

uint32_t VOZDFileBlockDedupServer::RebuildDataPath(const _STUB_FILE_INFO* source,
                                                   const _STUB_FILE_INFO* target) {
    std::vector<std::string> names;
    uint32_t r = ListFiles(source, &names);
    std::vector<_STUB_FILE_INFO> repeating;
    for (size_t i = 0; r == 0 && i < names.size(); ++i) {
        const _STUB_FILE_INFO file = InFolder(source, names[i]);
        CStub1Teletype(0, 974u, file.path);
        uint64_t processed = 0;
        uint64_t added = 0;
        if (LoadDataFile(&file, &processed, &added) != 0) {
            CStub1Teletype(0, 975u, file.path);
            continue;
        }
        m_processed += processed;
        m_added += added;
        CStub1Teletype(0, 982u, static_cast<unsigned long long>(processed));
        if (added != 0) {
            CStub1Teletype(0, 985u, static_cast<unsigned long long>(added));
        }
        if (target != nullptr && added != 0) {
            const _STUB_FILE_INFO copy = InFolder(target, names[i]);
            // A file already there under its name (names are unique) is
            // not copied over: it may be this very file.
            if (FileExists(&copy)) {
                continue;
            }
            CStub1Teletype(0, 976u, file.path);
            r = CopyDataFile(&file, &copy);
            if (r != 0) {
                CStub1Teletype(0, 977u, file.path);
            }
        } else if (target == nullptr && added == 0) {
            repeating.push_back(file);
        }
    }
    // The repeating files go only once the new base is in place: the old
    // base may still name their blocks.
    if (r == 0) {
        m_repeating.insert(m_repeating.end(), repeating.begin(), repeating.end());
    }
    return r;
}

void VOZDFileBlockDedupServer::DeleteRepeatingFiles() {
    for (const _STUB_FILE_INFO& file : m_repeating) {
        FileCloser f{MakeFile(&file, false)};
        if (f.file != nullptr) {
            f.file->DeleteFile(file.path);
        }
    }
    m_repeating.clear();
}

uint32_t VOZDFileBlockDedupServer::RebuildBaseFiles(const char* paths) {
    if (paths == nullptr) {
        return RebuildDataPath(&m_data, nullptr);
    }
    CModelRoot* root = CModelRoot::FirstRoot();
    for (const char* p = paths; *p != 0; p += std::strlen(p) + 1) {
        _STUB_FILE_INFO source{};
        char rest[kStubPathSize] = {};
        CPartition* part =
            root != nullptr ? root->GetPartByLayoutPath(p, rest, sizeof rest) : nullptr;
        if (part != nullptr && root->GetObjID(part, &source.partID) == 0) {
            source.isVozdPath = 1;
        }
        std::snprintf(source.path, sizeof source.path, "%s", part != nullptr ? rest : p);
        const uint32_t r = RebuildDataPath(&source, &m_data);
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

// ---- the C calls -----------------------------------------------------------------

uint32_t VOZD_DedupBaseSave() {
    if (s_pDedupService == nullptr) {
        return Report(kBaseBadParam, __LINE__);
    }
    return s_pDedupService->SaveBaseFile(false);
}

uint32_t VOZD_DedupBaseRebuild(const char* paths, const _STUB_FILE_INFO* base,
                               const _STUB_FILE_INFO* data, const uint8_t* level,
                               _DEDUP_BASE_STAT* stat) {
    VOZDFileBlockDedupServer service(true, base, data, level);
    uint32_t r = service.RebuildBaseFiles(paths);
    if (r == 0) {
        r = service.SaveBaseFile(true);
    }
    if (r == 0) {
        service.DeleteRepeatingFiles();
        service.GetDedupStat(stat);
    }
    return r;
}

bool VOZD_DedupBaseExists(uint32_t* result) {
    VOZDFileBlockDedupServer service(false, nullptr, nullptr, nullptr);
    bool exists = false;
    const uint32_t r = service.OpenBaseFile(false, &exists);
    if (result != nullptr) {
        *result = r;
    }
    return exists;
}
