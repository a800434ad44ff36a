// The volume descriptors of a UDF image: the main and reserve sequences, the
// closed logical volume integrity sequence and the first anchor, 225 blocks
// from block 32 of the file system. The static formatters write the common
// encodings (tags, d-strings, character sets, entity identifiers) for the
// other UDF sections too.
#pragma once

#include <cstdint>

#include "cdb/src/ccdb_base_data_section.h"

class Ccdb_UDFFileSystem;

// Little-endian stores of the on-disc fields.
inline void UdfPut16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void UdfPut32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}
inline void UdfPut64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}
inline uint32_t UdfGet16(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8;
}
inline uint32_t UdfGet32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The CRC of descriptor tags (ITU-T CRC-16, polynomial 0x1021, initial 0).
unsigned short UDF_CRC(const unsigned char* data, unsigned int length);

// Tag identifiers.
enum : unsigned short {
    UDF_TAG_PRIMARY_VOLUME = 1,
    UDF_TAG_ANCHOR = 2,
    UDF_TAG_IMPLEMENTATION_USE = 4,
    UDF_TAG_PARTITION = 5,
    UDF_TAG_LOGICAL_VOLUME = 6,
    UDF_TAG_UNALLOCATED_SPACE = 7,
    UDF_TAG_TERMINATING = 8,
    UDF_TAG_INTEGRITY = 9,
    UDF_TAG_FILE_SET = 256,
    UDF_TAG_FILE_IDENTIFIER = 257,
    UDF_TAG_FILE_ENTRY = 261,
    UDF_TAG_EXTENDED_ATTRIBUTE_HEADER = 262,
};

class Ccdb_UDFDescriptorsDataSection : public Ccdb_BaseDataSection {
public:
    static constexpr unsigned int kSizeInLBs = 225;
    // Blocks relative to the start of the file system.
    static constexpr unsigned int kMainSequenceLBA = 32;
    static constexpr unsigned int kReserveSequenceLBA = 48;
    static constexpr unsigned int kIntegrityLBA = 64;
    static constexpr unsigned int kAnchorLBA = 256;
    static constexpr unsigned int kSequenceBlocks = 6;

    Ccdb_UDFDescriptorsDataSection(Ccdb_UDFFileSystem* owner, int dvdMode);
    ~Ccdb_UDFDescriptorsDataSection() override;

    int Prepare() override;
    int GetData(unsigned int lba, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;

    // Blocks given to the partition: from its start to the end of the image,
    // in DVD mode to the start of the tail anchors.
    unsigned int GetPartitionLengthInLBs();

    // `location` is the tag location: the block the descriptor lies in.
    void FormatPrimaryVolumeDescriptor(unsigned char* out, unsigned int location);
    void FormatImplementationUseVolumeDescriptor(unsigned char* out, unsigned int location);
    void FormatPartitionDescriptor(unsigned char* out, unsigned int location);
    void FormatLogicalVolumeDescriptor(unsigned char* out, unsigned int location);
    void FormatUnallocatedSpaceDescriptor(unsigned char* out, unsigned int location);
    void FormatLogicalVolumeIntegrityDescriptor(unsigned char* out, unsigned int location,
                                                uint64_t nextUniqueId);
    void FormatLogicalVolumeIntegrityDescriptorImplementationUse(unsigned char* out);
    void FormatAnchorVolumeDescriptorPointer(unsigned char* out, unsigned int location);
    void FormatImplementationUseVolumeDescriptorImplementationUse(unsigned char* out);

    static void FormatTerminatingDescriptor(Ccdb_UDFFileSystem* owner, unsigned char* out,
                                            unsigned int location);
    // Fills the 16-byte tag at the start of `descriptor`, whose `length`
    // bytes (tag included) are already written; the CRC covers bytes 16 to
    // length.
    static void FormatTagDescriptor(Ccdb_UDFFileSystem* owner, unsigned char* descriptor,
                                    unsigned int length, unsigned short identifier,
                                    unsigned int location);
    // A d-string of `fieldLength` bytes: compression 16, at most
    // (fieldLength - 2) / 2 characters, the length in the last byte.
    static void FormatDstring(unsigned char* out, unsigned int fieldLength, const char* text);
    static void FormatCharacterSetSpecification(unsigned char* out);
    static void FormatEntityIdentifier(unsigned char* out, unsigned char flags,
                                       const char* identifier, const unsigned char* suffix);
    // "*UDF VID UVU" with a zero suffix.
    static void FormatImplementationIdentifier(unsigned char* out);

private:
    Ccdb_UDFFileSystem* m_pCcdbUdfFileSystemOwner;
    const _UDF_TIMESTAMP* m_pudfTimestampTimeStamp = nullptr;
    int m_intDvdMode;
    unsigned char m_ucharMainSequence[kSequenceBlocks * 2048] = {};
    unsigned char m_ucharReserveSequence[kSequenceBlocks * 2048] = {};
    // The integrity descriptor directly followed by its terminator.
    unsigned char m_ucharIntegrity[134 + 512] = {};
    unsigned char m_ucharAnchor[512] = {};
};
