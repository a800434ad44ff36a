#include "cdb/src/ccdb_udf_descriptors_data_section.h"

#include <array>
#include <cstring>

#include "cdb/src/ccdb_udf_file_system.h"
#include "cdb/src/cdb_private.h"

namespace {

constexpr std::array<unsigned short, 256> MakeCrcTable() {
    std::array<unsigned short, 256> table{};
    for (unsigned int i = 0; i < 256; ++i) {
        unsigned int crc = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        }
        table[i] = static_cast<unsigned short>(crc);
    }
    return table;
}

constexpr std::array<unsigned short, 256> l__USHORT__CRCTable = MakeCrcTable();

const char kImplementationId[] = "*UDF VID UVU";
const unsigned char kZeroSuffix[8] = {};

}  // namespace

unsigned short UDF_CRC(const unsigned char* data, unsigned int length) {
    unsigned int crc = 0;
    for (unsigned int i = 0; i < length; ++i) {
        crc = ((crc << 8) ^ l__USHORT__CRCTable[((crc >> 8) ^ data[i]) & 0xFF]) & 0xFFFF;
    }
    return static_cast<unsigned short>(crc);
}

Ccdb_UDFDescriptorsDataSection::Ccdb_UDFDescriptorsDataSection(Ccdb_UDFFileSystem* owner,
                                                               int dvdMode)
    : Ccdb_BaseDataSection(owner), m_pCcdbUdfFileSystemOwner(owner), m_intDvdMode(dvdMode) {
    m_ulongSizeInLBs = kSizeInLBs;
}

Ccdb_UDFDescriptorsDataSection::~Ccdb_UDFDescriptorsDataSection() = default;

void Ccdb_UDFDescriptorsDataSection::FormatTagDescriptor(Ccdb_UDFFileSystem* owner,
                                                         unsigned char* descriptor,
                                                         unsigned int length,
                                                         unsigned short identifier,
                                                         unsigned int location) {
    UdfPut16(descriptor + 0, identifier);
    UdfPut16(descriptor + 2, owner != nullptr ? owner->GetTagDescriptorVersion() : 2);
    descriptor[4] = 0;
    descriptor[5] = 0;
    UdfPut16(descriptor + 6, owner != nullptr && owner->IsDVD() ? 0 : 1);
    unsigned int crcLength = length > 16 ? length - 16 : 0;
    UdfPut16(descriptor + 8, UDF_CRC(descriptor + 16, crcLength));
    UdfPut16(descriptor + 10, crcLength);
    UdfPut32(descriptor + 12, location);
    unsigned int sum = 0;
    for (int i = 0; i < 16; ++i) {
        if (i != 4) {
            sum += descriptor[i];
        }
    }
    descriptor[4] = static_cast<unsigned char>(sum);
}

void Ccdb_UDFDescriptorsDataSection::FormatDstring(unsigned char* out, unsigned int fieldLength,
                                                   const char* text) {
    std::memset(out, 0, fieldLength);
    if (fieldLength < 2) {
        return;
    }
    out[0] = 16;
    unsigned int room = (fieldLength - 2) / 2;
    unsigned int written = 0;
    if (text != nullptr) {
        for (; written < room && text[written] != '\0'; ++written) {
            out[1 + 2 * written] = 0;
            out[2 + 2 * written] = static_cast<unsigned char>(text[written]);
        }
    }
    out[fieldLength - 1] = static_cast<unsigned char>(2 * written + 1);
}

void Ccdb_UDFDescriptorsDataSection::FormatCharacterSetSpecification(unsigned char* out) {
    static const char kOsta[] = "OSTA Compressed Unicode";
    std::memset(out, 0, 64);
    out[0] = 0;
    std::memcpy(out + 1, kOsta, sizeof kOsta - 1);
}

void Ccdb_UDFDescriptorsDataSection::FormatEntityIdentifier(unsigned char* out, unsigned char flags,
                                                            const char* identifier,
                                                            const unsigned char* suffix) {
    std::memset(out, 0, 32);
    out[0] = flags;
    if (identifier != nullptr) {
        size_t n = std::strlen(identifier);
        std::memcpy(out + 1, identifier, n > 23 ? 23 : n);
    }
    if (suffix != nullptr) {
        std::memcpy(out + 24, suffix, 3);
    }
}

void Ccdb_UDFDescriptorsDataSection::FormatImplementationIdentifier(unsigned char* out) {
    FormatEntityIdentifier(out, 0, kImplementationId, kZeroSuffix);
}

void Ccdb_UDFDescriptorsDataSection::FormatTerminatingDescriptor(Ccdb_UDFFileSystem* owner,
                                                                 unsigned char* out,
                                                                 unsigned int location) {
    std::memset(out, 0, 512);
    FormatTagDescriptor(owner, out, 512, UDF_TAG_TERMINATING, location);
}

unsigned int Ccdb_UDFDescriptorsDataSection::GetPartitionLengthInLBs() {
    Ccdb_UDFFileSystem* owner = m_pCcdbUdfFileSystemOwner;
    unsigned int start = owner->GetPartitionStartingLocation();
    // The partition ends before the tail's anchors, so that no reader finds
    // an anchor inside it.
    unsigned int end = owner->GetEndLBA();
    end = end >= 256 ? end - 256 : 0;
    return end > start ? end - start : 0;
}

void Ccdb_UDFDescriptorsDataSection::FormatPrimaryVolumeDescriptor(unsigned char* out,
                                                                   unsigned int location) {
    const char* id = m_pCcdbUdfFileSystemOwner->GetImageId();
    std::memset(out, 0, 512);
    UdfPut32(out + 16, 0);
    UdfPut32(out + 20, 0);
    FormatDstring(out + 24, 32, id);
    UdfPut16(out + 56, 1);
    UdfPut16(out + 58, 1);
    UdfPut16(out + 60, 2);
    UdfPut16(out + 62, 2);
    UdfPut32(out + 64, 1);
    UdfPut32(out + 68, 1);
    FormatDstring(out + 72, 128, id);
    FormatCharacterSetSpecification(out + 200);
    FormatCharacterSetSpecification(out + 264);
    std::memcpy(out + 376, m_pudfTimestampTimeStamp, 12);
    FormatImplementationIdentifier(out + 388);
    FormatTagDescriptor(m_pCcdbUdfFileSystemOwner, out, 512, UDF_TAG_PRIMARY_VOLUME, location);
}

void Ccdb_UDFDescriptorsDataSection::FormatImplementationUseVolumeDescriptorImplementationUse(
    unsigned char* out) {
    std::memset(out, 0, 460);
    FormatCharacterSetSpecification(out + 0);
    FormatDstring(out + 64, 128, m_pCcdbUdfFileSystemOwner->GetImageId());
    FormatImplementationIdentifier(out + 300);
}

void Ccdb_UDFDescriptorsDataSection::FormatImplementationUseVolumeDescriptor(
    unsigned char* out, unsigned int location) {
    std::memset(out, 0, 512);
    UdfPut32(out + 16, 1);
    FormatEntityIdentifier(
        out + 20, 0, "*UDF LV Info",
        m_pCcdbUdfFileSystemOwner->GetEntityIdentifierIdentifierSuffixUDFLogicalVolumeInfo());
    FormatImplementationUseVolumeDescriptorImplementationUse(out + 52);
    FormatTagDescriptor(m_pCcdbUdfFileSystemOwner, out, 512, UDF_TAG_IMPLEMENTATION_USE, location);
}

void Ccdb_UDFDescriptorsDataSection::FormatPartitionDescriptor(unsigned char* out,
                                                               unsigned int location) {
    Ccdb_UDFFileSystem* owner = m_pCcdbUdfFileSystemOwner;
    std::memset(out, 0, 512);
    UdfPut32(out + 16, 2);
    UdfPut16(out + 20, 1);
    UdfPut16(out + 22, 0);
    FormatEntityIdentifier(out + 24, m_intDvdMode ? 2 : 0,
                           owner->GetEntityIdentifierIdentifierNSR(), kZeroSuffix);
    UdfPut32(out + 184, 1);
    UdfPut32(out + 188, owner->GetPartitionStartingLocation());
    UdfPut32(out + 192, GetPartitionLengthInLBs());
    FormatImplementationIdentifier(out + 196);
    FormatTagDescriptor(owner, out, 512, UDF_TAG_PARTITION, location);
}

void Ccdb_UDFDescriptorsDataSection::FormatLogicalVolumeDescriptor(unsigned char* out,
                                                                   unsigned int location) {
    Ccdb_UDFFileSystem* owner = m_pCcdbUdfFileSystemOwner;
    std::memset(out, 0, 446);
    UdfPut32(out + 16, 3);
    FormatCharacterSetSpecification(out + 20);
    FormatDstring(out + 84, 128, owner->GetImageId());
    UdfPut32(out + 212, 2048);
    FormatEntityIdentifier(out + 216, 0, "*OSTA UDF Compliant",
                           owner->GetEntityIdentifierIdentifierSuffixOSTA_UDFCompliant());
    // The file set descriptor: 2048 bytes at block 0 of partition 0.
    UdfPut32(out + 248, 2048);
    UdfPut32(out + 252, 0);
    UdfPut16(out + 256, 0);
    UdfPut32(out + 264, 6);
    UdfPut32(out + 268, 1);
    FormatImplementationIdentifier(out + 272);
    UdfPut32(out + 432, 4096);
    UdfPut32(out + 436, GetFirstLBA() - kMainSequenceLBA + kIntegrityLBA);
    out[440] = 1;
    out[441] = 6;
    UdfPut16(out + 442, 1);
    UdfPut16(out + 444, 0);
    FormatTagDescriptor(owner, out, 446, UDF_TAG_LOGICAL_VOLUME, location);
}

void Ccdb_UDFDescriptorsDataSection::FormatUnallocatedSpaceDescriptor(unsigned char* out,
                                                                      unsigned int location) {
    std::memset(out, 0, 24);
    UdfPut32(out + 16, 4);
    UdfPut32(out + 20, 0);
    FormatTagDescriptor(m_pCcdbUdfFileSystemOwner, out, 24, UDF_TAG_UNALLOCATED_SPACE, location);
}

void Ccdb_UDFDescriptorsDataSection::FormatLogicalVolumeIntegrityDescriptorImplementationUse(
    unsigned char* out) {
    Ccdb_UDFFileSystem* owner = m_pCcdbUdfFileSystemOwner;
    std::memset(out, 0, 46);
    FormatImplementationIdentifier(out + 0);
    UdfPut32(out + 32, owner->GetNumberOfFiles());
    UdfPut32(out + 36, owner->GetNumberOfDirectories());
    UdfPut16(out + 40, owner->GetMinimumReadRevision());
    UdfPut16(out + 42, owner->GetMinimumWriteRevision());
    UdfPut16(out + 44, owner->GetMaximumWriteRevision());
}

void Ccdb_UDFDescriptorsDataSection::FormatLogicalVolumeIntegrityDescriptor(unsigned char* out,
                                                                            unsigned int location,
                                                                            uint64_t nextUniqueId) {
    std::memset(out, 0, 134);
    std::memcpy(out + 16, m_pudfTimestampTimeStamp, 12);
    UdfPut32(out + 28, 1);
    UdfPut64(out + 40, nextUniqueId);
    UdfPut32(out + 72, 1);
    UdfPut32(out + 76, 46);
    UdfPut32(out + 80, 0);
    UdfPut32(out + 84, GetPartitionLengthInLBs());
    FormatLogicalVolumeIntegrityDescriptorImplementationUse(out + 88);
    FormatTagDescriptor(m_pCcdbUdfFileSystemOwner, out, 134, UDF_TAG_INTEGRITY, location);
}

void Ccdb_UDFDescriptorsDataSection::FormatAnchorVolumeDescriptorPointer(unsigned char* out,
                                                                         unsigned int location) {
    unsigned int base = GetFirstLBA() - kMainSequenceLBA;
    std::memset(out, 0, 512);
    UdfPut32(out + 16, 16 * 2048);
    UdfPut32(out + 20, base + kMainSequenceLBA);
    UdfPut32(out + 24, 16 * 2048);
    UdfPut32(out + 28, base + kReserveSequenceLBA);
    FormatTagDescriptor(m_pCcdbUdfFileSystemOwner, out, 512, UDF_TAG_ANCHOR, location);
}

int Ccdb_UDFDescriptorsDataSection::Prepare() {
    if (m_ulongInitStatus != 0) {
        CDB_LOG(
            "Ccdb_UDFDescriptorsDataSection::Prepare(): Class was not initialized "
            "successfully. EXITing with fail.\n");
        return static_cast<int>(m_ulongInitStatus);
    }
    Ccdb_UDFFileSystem* owner = m_pCcdbUdfFileSystemOwner;
    m_pudfTimestampTimeStamp = owner->GetTimeStamp();
    // Tag locations are absolute: the file system's block 32 is this
    // section's first block.
    unsigned int base = GetFirstLBA() - kMainSequenceLBA;
    unsigned char* sequences[2] = {m_ucharMainSequence, m_ucharReserveSequence};
    unsigned int starts[2] = {kMainSequenceLBA, kReserveSequenceLBA};
    for (int s = 0; s < 2; ++s) {
        unsigned char* seq = sequences[s];
        unsigned int at = base + starts[s];
        std::memset(seq, 0, kSequenceBlocks * 2048);
        FormatPrimaryVolumeDescriptor(seq + 0 * 2048, at + 0);
        FormatImplementationUseVolumeDescriptor(seq + 1 * 2048, at + 1);
        FormatPartitionDescriptor(seq + 2 * 2048, at + 2);
        FormatLogicalVolumeDescriptor(seq + 3 * 2048, at + 3);
        FormatUnallocatedSpaceDescriptor(seq + 4 * 2048, at + 4);
        FormatTerminatingDescriptor(owner, seq + 5 * 2048, at + 5);
    }
    uint64_t value = owner->GetUniqueID();
    FormatLogicalVolumeIntegrityDescriptor(m_ucharIntegrity, base + kIntegrityLBA, value + 1);
    FormatTerminatingDescriptor(owner, m_ucharIntegrity + 134, base + kIntegrityLBA + 1);
    FormatAnchorVolumeDescriptorPointer(m_ucharAnchor, base + kAnchorLBA);
    return 0;
}

int Ccdb_UDFDescriptorsDataSection::GetData(unsigned int lba, void* buffer,
                                            _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    unsigned int first = GetFirstLBA();
    if (lba < first || lba - first >= GetSizeInLBs()) {
        CDB_LOG(
            "Ccdb_UDFDescriptorsDataSection::GetData(): EXITing with failure, block %u, "
            "buffer %p, status %ld ( 0x%X )\n",
            lba, buffer, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    if (buffer == nullptr) {
        CDB_LOG(
            "Ccdb_UDFDescriptorsDataSection::GetData(): EXITing with failure, block %u, "
            "buffer %p, status %ld ( 0x%X )\n",
            lba, buffer, Ld(CDB_BAD_BUFFER), Hx(CDB_BAD_BUFFER));
        return CDB_BAD_BUFFER;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::memset(out, 0, 2048);
    unsigned int fixed = lba - first + kMainSequenceLBA;
    if (fixed >= kMainSequenceLBA && fixed < kMainSequenceLBA + kSequenceBlocks) {
        std::memcpy(out, m_ucharMainSequence + (fixed - kMainSequenceLBA) * 2048, 2048);
    } else if (fixed >= kReserveSequenceLBA && fixed < kReserveSequenceLBA + kSequenceBlocks) {
        std::memcpy(out, m_ucharReserveSequence + (fixed - kReserveSequenceLBA) * 2048, 2048);
    } else if (fixed == kIntegrityLBA) {
        std::memcpy(out, m_ucharIntegrity, 134);
    } else if (fixed == kIntegrityLBA + 1) {
        std::memcpy(out, m_ucharIntegrity + 134, 512);
    } else if (fixed == kAnchorLBA) {
        std::memcpy(out, m_ucharAnchor, 512);
    }
    cdbi_PutDataInfo(info, "UDF Descriptors");
    return 0;
}
