#include "archive/hd_archive.h"

#include <cstdlib>

CHDArchive::CHDArchive() = default;
CHDArchive::~CHDArchive() {
    std::free(m_header);
}

bool ArcBuffer::Reserve(uint64_t n) {
    if (n <= capacity) {
        return true;
    }
    if (n > 0xFFFFFFFFu) {
        return false;
    }
    auto* p = static_cast<uint8_t*>(std::realloc(data, size_t(n)));
    if (p == nullptr) {
        return false;
    }
    data = p;
    capacity = uint32_t(n);
    return true;
}

void ArcBuffer::Free() {
    std::free(data);
    data = nullptr;
    capacity = 0;
}

uint32_t CHDArchive::CreateArchive(const archprms_*, const IMGHDR*, CHDArchive*, CHDArchive*) {
    return kNaInternal;
}
uint32_t CHDArchive::OpenArchive(const archprms_*, IMGHDR**, CHDArchive*, const ARCHIV_GUID*,
                                 uint32_t) {
    return kNaInternal;
}
uint32_t CHDArchive::ReadHeader(IMGHDR**) {
    return kNaInternal;
}
uint32_t CHDArchive::UpdateHeader(const IMGHDR*) {
    return kNaInternal;
}
ARCHIV_GUID CHDArchive::GetImageGUID() {
    return m_header != nullptr ? m_header->guid : 0;
}
arcdiskinfo_* CHDArchive::GetDiskInfo() {
    return nullptr;
}
CNAFile* CHDArchive::CreateFile(const imgref_*, uint32_t, uint32_t* error, uint32_t) {
    if (error != nullptr) {
        *error = kNaInternal;
    }
    return nullptr;
}
uint32_t CHDArchive::WriteHeaders(const imgref_*) {
    return kNaInternal;
}
uint64_t CHDArchive::ResetSequenceReadWrite() {
    return 0;
}
uint32_t CHDArchive::MapFileError(uint32_t, uint32_t fallback) {
    return fallback;
}
void CHDArchive::CipherPiece(void*, uint32_t, uint64_t) {}
uint32_t CHDArchive::SectorSize() const {
    return 512;
}
uint64_t CHDArchive::UnitBytes(const imgblk_&) const {
    return 0;
}
uint32_t CHDArchive::Callback(uint32_t, void*, void*, void*) {
    return 0;
}
bool CHDArchive::IsNewIncrement() const {
    return false;
}
int64_t CHDArchive::ReferenceAreaRoom() const {
    return 0;
}
imgref_* CHDArchive::FirstReference() const {
    return nullptr;
}
void CHDArchive::CipherVariableArea(IMGHDR*) {}
bool CHDArchive::TakeHeader(const void*, uint32_t) {
    return false;
}
uint8_t* CHDArchive::LzrwWork() {
    return nullptr;
}
