#include "vbfrwb/src/vbfexp.h"

#include <cstring>

#include "archive/arc_errors.h"
#include "vbfrwb/src/vbf_util.h"

namespace VBF {

namespace {

using detail::ByteSum;
using detail::GetU32;
using detail::PutU32;

constexpr char kMagic[4] = {'F', 'B', 'V', 'D'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kFooterChecksumAt = 8;

// The footer of a tagged data file: magic, version, checksum, zeros.
void BuildFooter(uint8_t* footer) {
    std::memset(footer, 0, kFooterSize);
    std::memcpy(footer, kMagic, 4);
    PutU32(footer + 4, kVersion);
    footer[kFooterChecksumAt] = ByteSum(footer, kFooterSize);
}

bool FooterValid(const uint8_t* footer) {
    if (std::memcmp(footer, kMagic, 4) != 0) {
        return false;
    }
    // The sum of every byte but the checksum itself.
    const uint8_t sum = uint8_t(ByteSum(footer, kFooterSize) - footer[kFooterChecksumAt]);
    return sum == footer[kFooterChecksumAt];
}

class VbfDataFileImpl final : public VbfDataFile {
public:
    VbfDataFileImpl(api::IMemoryManager* mm, api::ILog* log, api::IFile* file)
        : m_mm(mm), m_log(log), m_file(file) {}
    ~VbfDataFileImpl() override { m_mm->Free(m_record); }

    void Destroy() override { detail::Delete<VbfDataFileImpl>(m_mm, this); }

    bool IsEOF() override { return m_record != nullptr && GetU32(m_record) == 0; }

    void GetData(VbfTagData* out) override {
        if (out == nullptr) {
            return;
        }
        *out = VbfTagData{};
        if (m_record != nullptr) {
            out->tag = GetU32(m_record);
            out->size = GetU32(m_record + 4);
            out->data = m_record + kTagHeaderSize;
        }
    }

    uint32_t LoadNext() override;
    uint32_t AddData(const VbfTagData* record) override;
    uint32_t Finalize() override;

    // The reader's start: the footer checked, the first record loaded.
    uint32_t OpenForReading();

private:
    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    api::IFile* m_file;
    uint64_t m_position = 0;
    uint64_t m_dataEnd = 0;       // 0 while writing
    uint8_t* m_record = nullptr;  // header and data of the current record
};

uint32_t VbfDataFileImpl::OpenForReading() {
    uint64_t size = 0;
    if (uint32_t rc = m_file->GetSize(&size); rc != 0) {
        return VBF_ERROR(m_log, rc);
    }
    if (size < kFooterSize) {
        return VBF_ERROR(m_log, kNaUnsupported);
    }
    uint8_t footer[kFooterSize];
    if (uint32_t rc = m_file->ReadBytes(size - kFooterSize, footer, kFooterSize); rc != 0) {
        return VBF_ERROR(m_log, rc);
    }
    if (!FooterValid(footer)) {
        return VBF_ERROR(m_log, kNaInternal);
    }
    m_dataEnd = size - kFooterSize;
    m_position = 0;
    return LoadNext();
}

uint32_t VbfDataFileImpl::LoadNext() {
    // Every record, its header included, lies inside the data area: a
    // record reaching into the footer or past the file is damage.
    if (m_position > m_dataEnd || m_dataEnd - m_position < kTagHeaderSize) {
        return VBF_ERROR(m_log, kNaInternal);
    }
    uint8_t head[kTagHeaderSize];
    if (uint32_t rc = m_file->ReadBytes(m_position, head, kTagHeaderSize); rc != 0) {
        return VBF_ERROR(m_log, rc);
    }
    if (ByteSum(head, 8) != head[8]) {
        return VBF_ERROR(m_log, kNaInternal);
    }
    const uint32_t size = GetU32(head + 4);
    if (uint64_t{size} > m_dataEnd - m_position - kTagHeaderSize) {
        return VBF_ERROR(m_log, kNaInternal);
    }
    const size_t total = size_t{size} + kTagHeaderSize;
    auto* record = static_cast<uint8_t*>(m_mm->Malloc(total, uint32_t{0}));
    if (record == nullptr) {
        return VBF_ERROR(m_log, kNaOutOfMemory);
    }
    if (size == 0) {
        std::memcpy(record, head, kTagHeaderSize);
    } else if (uint32_t rc = m_file->ReadBytes(m_position, record, total); rc != 0) {
        m_mm->Free(record);
        return VBF_ERROR(m_log, rc);
    } else if (std::memcmp(record, head, kTagHeaderSize) != 0) {
        // The file changed under the reader.
        m_mm->Free(record);
        return VBF_ERROR(m_log, kNaInternal);
    }
    m_mm->Free(m_record);
    m_record = record;
    m_position += total;
    return 0;
}

uint32_t VbfDataFileImpl::AddData(const VbfTagData* rec) {
    if (rec == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    const size_t total = size_t{rec->size} + kTagHeaderSize;
    auto* record = static_cast<uint8_t*>(m_mm->Malloc(total, uint32_t{0}));
    if (record == nullptr) {
        return VBF_ERROR(m_log, kNaOutOfMemory);
    }
    std::memset(record, 0, total);
    if (rec->data != nullptr) {
        PutU32(record, rec->tag);
        PutU32(record + 4, rec->size);
        std::memcpy(record + kTagHeaderSize, rec->data, rec->size);
    }
    record[8] = ByteSum(record, 8);
    const uint64_t end = m_position + total;
    uint32_t rc = m_file->SetSize(end);
    if (rc == 0) {
        rc = m_file->WriteBytes(m_position, record, total);
    }
    if (rc != 0) {
        m_mm->Free(record);
        return VBF_ERROR(m_log, rc);
    }
    m_mm->Free(m_record);
    m_record = record;
    m_position = end;
    return 0;
}

uint32_t VbfDataFileImpl::Finalize() {
    uint8_t tail[kTagHeaderSize + kFooterSize] = {};
    BuildFooter(tail + kTagHeaderSize);
    uint32_t rc = m_file->SetSize(m_position + sizeof tail);
    if (rc == 0) {
        rc = m_file->WriteBytes(m_position, tail, sizeof tail);
    }
    return rc != 0 ? VBF_ERROR(m_log, rc) : 0;
}

uint32_t NewDataFile(api::IMemoryManager* mm, api::ILog* log, api::IFile* file, VbfDataFile** out,
                     VbfDataFileImpl** impl) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (mm == nullptr || file == nullptr || out == nullptr) {
        return VBF_ERROR(log, kNaBadParam);
    }
    *impl = detail::New<VbfDataFileImpl>(mm, mm, log, file);
    return *impl != nullptr ? 0 : VBF_ERROR(log, kNaOutOfMemory);
}

}  // namespace

uint32_t OpenDataFile(api::IMemoryManager* mm, api::ILog* log, api::IFile* file,
                      VbfDataFile** out) {
    VbfDataFileImpl* impl = nullptr;
    if (uint32_t rc = NewDataFile(mm, log, file, out, &impl); rc != 0) {
        return rc;
    }
    if (uint32_t rc = impl->OpenForReading(); rc != 0) {
        impl->Destroy();
        return rc;
    }
    *out = impl;
    return 0;
}

uint32_t CreateDataFile(api::IMemoryManager* mm, api::ILog* log, api::IFile* file,
                        VbfDataFile** out) {
    VbfDataFileImpl* impl = nullptr;
    if (uint32_t rc = NewDataFile(mm, log, file, out, &impl); rc != 0) {
        return rc;
    }
    if (uint32_t rc = file->SetSize(0); rc != 0) {
        impl->Destroy();
        return VBF_ERROR(log, rc);
    }
    *out = impl;
    return 0;
}

}  // namespace VBF
