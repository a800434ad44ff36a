#include "winfix/bcd_process.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "base/guid_text.h"
#include "base/utf16.h"
#include "core/api/result_codes.h"
#include "winfix/reg_file.h"

namespace {

constexpr char kElementValue[] = "Element";

uint32_t Len(const char* text) {
    return uint32_t(std::strlen(text));
}

}  // namespace

void BcdStagedFile::Attach(reg::RegApi* file) {
    m_file = file;
    m_live = false;
    m_pending.clear();
    log = file->log;
    mm = file->mm;
}

reg::Result BcdStagedFile::Read(uint32_t offset, void* buffer, uint32_t size) {
    reg::Result r = m_file->Read(offset, buffer, size);
    if (r != api::kOk) {
        return r;
    }
    // What was written since is what a read must see.
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t end = uint64_t(offset) + size;
    for (const Pending& p : m_pending) {
        const uint64_t pEnd = uint64_t(p.offset) + p.bytes.size();
        if (p.resize || pEnd <= offset || p.offset >= end) {
            continue;
        }
        const uint64_t from = std::max<uint64_t>(offset, p.offset);
        const uint64_t to = std::min(end, pEnd);
        std::memcpy(out + (from - offset), p.bytes.data() + (from - p.offset), size_t(to - from));
    }
    return api::kOk;
}

reg::Result BcdStagedFile::Write(uint32_t offset, const void* buffer, uint32_t size) {
    if (m_live) {
        return m_file->Write(offset, buffer, size);
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    m_pending.push_back(Pending{offset, false, std::vector<uint8_t>(p, p + size)});
    return api::kOk;
}

reg::Result BcdStagedFile::SetSize(uint32_t size) {
    if (m_live) {
        return m_file->SetSize(size);
    }
    m_pending.push_back(Pending{size, true, {}});
    return api::kOk;
}

reg::Result BcdStagedFile::Sync() {
    return m_live ? m_file->Sync() : api::kOk;
}

reg::Result BcdStagedFile::GoLive() {
    m_live = true;
    std::vector<Pending> pending;
    pending.swap(m_pending);
    for (const Pending& p : pending) {
        reg::Result r = p.resize
                            ? m_file->SetSize(p.offset)
                            : m_file->Write(p.offset, p.bytes.data(), uint32_t(p.bytes.size()));
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

void BcdStagedFile::Drop() {
    m_pending.clear();
    m_live = false;
}

reg::Result BcdProcess::Open(void* file) {
    if (file == nullptr) {
        return api::kErrInvalid;
    }
    auto* target = static_cast<reg::RegApi*>(file);
    if (target->log == nullptr || target->mm == nullptr) {
        return api::kErrInvalid;
    }
    // A hive file that refuses changes (read-only, or with logs Windows has
    // still to replay) gives a hive that says so.
    const auto* regFile = dynamic_cast<const RegFile*>(target);
    const bool readOnly = regFile != nullptr && regFile->IsReadOnly();
    m_file.Attach(target);
    reg::Result r = reg::RegInit(&m_file, &hive, readOnly);
    if (r != api::kOk) {
        hive = nullptr;
        m_file.Drop();
        return r;
    }
    r = BcdOpenKey(hive, 0, kBcdObjects, &objects);
    if (r != api::kOk) {
        Discard();
    }
    return r;
}

reg::Result BcdProcess::Commit() {
    if (hive == nullptr) {
        return api::kErrInvalid;
    }
    reg::Result r = api::kOk;
    if (reg::IsRegDirty(hive) && !reg::IsRegReadOnly(hive)) {
        r = m_file.GoLive();
    }
    if (r != api::kOk) {
        Discard();
        return r;
    }
    r = reg::RegClose(hive);
    hive = nullptr;
    m_file.Drop();
    return r;
}

void BcdProcess::Discard() {
    if (hive != nullptr) {
        reg::SetRegDirty(hive, false);
        reg::RegClose(hive);
        hive = nullptr;
    }
    m_file.Drop();
}

std::string BcdNameText(const uint8_t* name, bool wide, uint32_t length) {
    std::string out;
    if (name == nullptr) {
        return out;
    }
    if (!wide) {
        base::Utf16ToUtf8(name, length, &out, base::Unpaired::kReplace);
        return out;
    }
    std::u16string units(length, u'\0');
    for (uint32_t i = 0; i < length; ++i) {
        units[i] = char16_t(base::LoadLe16(name + 2 * size_t(i)));
    }
    base::Utf16ToUtf8(units.data(), units.size(), &out, base::Unpaired::kReplace);
    return out;
}

bool BcdIsBootManager(const uint8_t* name, bool wide, uint32_t length) {
    if (name == nullptr || length != kBcdGuidNameLength) {
        return false;
    }
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t c = wide ? base::LoadLe16(name + 2 * size_t(i)) : name[i];
        const uint32_t lower = c >= 'A' && c <= 'Z' ? c + 32 : c;
        if (lower != uint8_t(kBcdBootManager[i])) {
            return false;
        }
    }
    return true;
}

void BcdGuidText(const uint8_t guid[16], char out[37]) {
    base::Guid g;
    base::LoadGuid(guid, &g);
    base::FormatGuid(g, out, false);
    out[36] = '\0';
}

void BcdGuidName(const uint8_t guid[16], char out[kBcdGuidNameLength + 1]) {
    out[0] = '{';
    BcdGuidText(guid, out + 1);
    out[37] = '}';
    out[38] = '\0';
}

reg::Result BcdOpenKey(reg::HREG hive, reg::HKEY parent, const char* path, reg::HKEY* out) {
    return reg::OpenRegKey(hive, parent, path, false, Len(path), out);
}

reg::Result BcdAddKey(reg::HREG hive, reg::HKEY parent, const char* name, reg::HKEY* out) {
    return reg::AddRegKey(hive, parent, name, false, Len(name), out);
}

reg::Result BcdQueryElement(reg::HREG hive, reg::HKEY elements, const char* id, BcdValue* out) {
    reg::HKEY key;
    reg::Result r = BcdOpenKey(hive, elements, id, &key);
    if (r != api::kOk) {
        return r;
    }
    return reg::QueryRegValue(hive, key, kElementValue, false, sizeof kElementValue - 1, &out->data,
                              &out->size, &out->type);
}

reg::Result BcdAddElement(reg::HREG hive, reg::HKEY elements, const char* id, reg::t_RegType type,
                          const void* data, uint32_t size) {
    reg::HKEY key;
    reg::Result r = BcdAddKey(hive, elements, id, &key);
    if (r != api::kOk) {
        return r;
    }
    return reg::SetValue(hive, key, kElementValue, false, sizeof kElementValue - 1, type, data,
                         size);
}

BcdPartDevice* BcdRecordIn(const BcdValue& value, uint32_t* length) {
    if (value.data == nullptr) {
        return nullptr;
    }
    // The record's bytes belong to the loaded hive, which a caller may
    // change in place before marking the hive changed.
    auto* data = const_cast<uint8_t*>(value.data);
    if (value.size == sizeof(BcdPartDevice)) {
        *length = value.size;
        return reinterpret_cast<BcdPartDevice*>(data);
    }
    if (value.size >= kBcdDeviceOffsetInLong + sizeof(BcdPartDevice)) {
        *length = value.size - kBcdDeviceOffsetInLong;
        return reinterpret_cast<BcdPartDevice*>(data + kBcdDeviceOffsetInLong);
    }
    return nullptr;
}

std::vector<uint8_t> BcdWide(const char* text) {
    std::vector<uint8_t> out;
    for (const char* p = text;; ++p) {
        out.push_back(uint8_t(*p));
        out.push_back(0);
        if (*p == '\0') {
            break;
        }
    }
    return out;
}
