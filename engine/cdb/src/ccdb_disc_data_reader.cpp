#include "cdb/src/ccdb_disc_data_reader.h"

#include "cdb/src/cdb_private.h"

namespace {

// The table holds at most this many tracks, whatever count a drive gave.
constexpr unsigned int kMaxTracks = sizeof(_CDB_TOC_INFO::entries) / sizeof(_CDB_TOC_ENTRY);

}  // namespace

Ccdb_DiscDataReader::Ccdb_DiscDataReader(unsigned char drive) : m_ucharDrive(drive) {
    const int status = cdbi_GetTOCInfo(drive, &m_cdbTocInfoToc);
    m_ulongInitStatus = static_cast<unsigned int>(status);
    if (status != 0) {
        CDB_LOG("Failed to get TOC information for the drive %d.\n", drive);
    }
}

Ccdb_DiscDataReader::~Ccdb_DiscDataReader() = default;

unsigned int Ccdb_DiscDataReader::GetInitStatus() {
    return m_ulongInitStatus;
}

int Ccdb_DiscDataReader::GetData(unsigned int block, void* buffer,
                                 _CDB_FILESYSTEM_CURRENT_DATA_INFO*) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG("Object wasn't initialized correctly, error code is %d(0x%04X).\n",
                static_cast<int>(m_ulongInitStatus), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    if (buffer == nullptr) {
        return CDB_BAD_BUFFER;
    }
    // The drive takes a signed 32-bit address.
    if (block > 0x7FFFFFFFu) {
        return CDB_INVALID;
    }
    return cdbi_Read(m_ucharDrive, buffer, static_cast<int>(kCdbBlockSize), static_cast<int>(block),
                     1);
}

const _CDB_TOC_ENTRY* Ccdb_DiscDataReader::Track(unsigned int track) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG("Object wasn't initialized correctly, error code is %d(0x%04X).\n",
                static_cast<int>(m_ulongInitStatus), m_ulongInitStatus);
        return nullptr;
    }
    unsigned int count = m_cdbTocInfoToc.trackCount;
    if (count > kMaxTracks) {
        count = kMaxTracks;
    }
    if (track < 1 || track > count) {
        CDB_LOG("Track number %d is out of range (%d-%d).\n", static_cast<int>(track), 1,
                static_cast<int>(count));
        return nullptr;
    }
    return &m_cdbTocInfoToc.entries[track - 1];
}

unsigned int Ccdb_DiscDataReader::GetTrackSizeInLBs(unsigned int track) {
    const _CDB_TOC_ENTRY* entry = Track(track);
    // A track that ends before it starts holds nothing.
    if (entry == nullptr || entry->start < 0 || entry->end < entry->start) {
        return 0;
    }
    return static_cast<unsigned int>(entry->end - entry->start) + 1;
}

unsigned int Ccdb_DiscDataReader::GetTrackFirstLBA(unsigned int track) {
    const _CDB_TOC_ENTRY* entry = Track(track);
    if (entry == nullptr || entry->start < 0) {
        return 0;
    }
    return static_cast<unsigned int>(entry->start);
}

int Ccdb_DiscDataReader::IsDataTrack(unsigned int track) {
    const _CDB_TOC_ENTRY* entry = Track(track);
    return entry != nullptr && entry->dataTrack != 0 ? 1 : 0;
}

int Ccdb_DiscDataReader::GetTrackCount(unsigned int* count) {
    if (m_ulongInitStatus != 0) {
        CDB_LOG("Object wasn't initialized correctly, error code is %d(0x%04X).\n",
                static_cast<int>(m_ulongInitStatus), m_ulongInitStatus);
        return static_cast<int>(m_ulongInitStatus);
    }
    if (count == nullptr) {
        CDB_LOG("Parameter p__PULONG__TrackCount is invalid - NULL pointer.\n");
        return CDB_INVALID;
    }
    *count = m_cdbTocInfoToc.trackCount > kMaxTracks ? kMaxTracks : m_cdbTocInfoToc.trackCount;
    return 0;
}
