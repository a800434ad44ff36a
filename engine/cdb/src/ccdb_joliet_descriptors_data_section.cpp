#include "cdb/src/ccdb_joliet_descriptors_data_section.h"

#include <cstring>

#include "cdb/src/ccdb_joliet_file_system.h"
#include "cdb/src/ccdb_joliet_tree_node.h"
#include "cdb/src/cdb_private.h"

namespace {

void PutBoth16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    PutBE16(p + 2, v);
}

void PutBoth32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
    PutBE32(p + 4, v);
}

void PutLE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// A 16-bit field of size bytes: spaces and a 0x0000 unit in its whole
// units, then the label over its start followed by 0x0000.
void PutJolietText(unsigned char* field, unsigned int size, const unsigned short* label) {
    const unsigned int units = size / 2;
    std::memset(field, 0, size);
    for (unsigned int i = 0; i + 1 < units; ++i) {
        PutBE16(field + 2 * i, ' ');
    }
    unsigned int i = 0;
    for (; label != nullptr && label[i] != 0 && i + 1 < units; ++i) {
        PutBE16(field + 2 * i, label[i]);
    }
    PutBE16(field + 2 * i, 0);
}

// An 8-bit label as 16-bit units; bytes from 0x80 on are taken as Latin-1.
void Widen(unsigned short* destination, const char* source, unsigned int maximum) {
    unsigned int i = 0;
    for (; source != nullptr && source[i] != '\0' && i < maximum; ++i) {
        destination[i] = static_cast<unsigned char>(source[i]);
    }
    destination[i] = 0;
}

}  // namespace

Ccdb_JolietDescriptorsDataSection::Ccdb_JolietDescriptorsDataSection(Ccdb_BaseFileSystem* owner)
    : Ccdb_DescriptorsDataSection(owner) {}

Ccdb_JolietDescriptorsDataSection::~Ccdb_JolietDescriptorsDataSection() = default;

int Ccdb_JolietDescriptorsDataSection::Precalculate() {
    const int status = Ccdb_DescriptorsDataSection::Precalculate();
    if (status != 0) {
        return status;
    }
    m_ulongSizeInLBs += 1;
    return 0;
}

int Ccdb_JolietDescriptorsDataSection::Prepare() {
    unsigned char* d = m_supplementaryVolumeDescriptor;
    std::memset(d, 0, 2048);
    int status = Ccdb_DescriptorsDataSection::Prepare();
    if (status != 0) {
        return status;
    }
    auto* joliet = dynamic_cast<Ccdb_JolietFileSystem*>(m_pCcdbBaseFileSystemOwner);
    if (joliet == nullptr) {
        status = CDB_WRONG_STATE;
        CDB_LOG(
            "Ccdb_JolietDescriptorsDataSection::Prepare(): EXITing with failure, no Joliet "
            "owner, status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }
    if (GetEntryCount() != 0) {
        // The catalogue follows the terminator, one block later than in a
        // plain ISO 9660 image.
        PutLE32(m_ucharBootRecord + 71, m_ulongFirstLba + m_ulongSizeInLBs - 1);
    }
    d[0] = 2;
    std::memcpy(d + 1, "CD001", 5);
    d[6] = 1;
    d[7] = 0;
    PutJolietText(d + 8, 32, joliet->GetJolietSystemIdentifier());
    unsigned short fallback[64];
    const unsigned short* volume = joliet->GetJolietVolumeIdentifier();
    if (volume[0] == 0) {
        Widen(fallback, joliet->GetVolumeIdentifier(), 15);
        volume = fallback;
    }
    PutJolietText(d + 40, 32, volume);
    PutBoth32(d + 80, joliet->GetVolumeSpaceSize());
    d[88] = 0x25;
    d[89] = 0x2F;
    d[90] = 0x45;
    PutBoth16(d + 120, joliet->GetVolumeSetSize());
    PutBoth16(d + 124, joliet->GetVolumeSequenceNumber());
    PutBoth16(d + 128, joliet->GetLogicalBlockSize());
    PutBoth32(d + 132, joliet->GetJolietPathTableSize());
    PutLE32(d + 140, joliet->GetJolietLPathTableLBA());
    PutBE32(d + 148, joliet->GetJolietMPathTableLBA());
    auto* root = dynamic_cast<Ccdb_JolietTreeNode*>(joliet->GetRootNode());
    if (root == nullptr) {
        status = CDB_WRONG_STATE;
        CDB_LOG(
            "Ccdb_JolietDescriptorsDataSection::Prepare(): EXITing with failure, no root, "
            "status %ld ( 0x%X )\n",
            Ld(status), Hx(status));
        return status;
    }
    _CDB_ISO9660_DIRECTORY_ENTRY record = {};
    root->GetDirectoryRecord(&record);
    std::memcpy(d + 156, &record, 34);
    d[156 + 33] = 0;
    PutJolietText(d + 190, 128, joliet->GetJolietVolumeSetIdentifier());
    PutJolietText(d + 318, 128, joliet->GetJolietPublisherIdentifier());
    PutJolietText(d + 446, 128, joliet->GetJolietDataPreparerIdentifier());
    const unsigned short* application = joliet->GetJolietApplicationIdentifier();
    if (application[0] == 0) {
        Widen(fallback, joliet->GetApplicationIdentifier(), 63);
        application = fallback;
    }
    PutJolietText(d + 574, 128, application);
    PutJolietText(d + 702, 37, joliet->GetJolietCopyrightFileIdentifier());
    PutJolietText(d + 739, 37, joliet->GetJolietAbstractFileIdentifier());
    PutJolietText(d + 776, 37, joliet->GetJolietBibliographicFileIdentifier());
    _CDB_ISO9660_DIGIT_DATE_TIME date = {};
    joliet->GetVolumeCreationDataTime(&date);
    std::memcpy(d + 813, &date, 17);
    joliet->GetVolumeModificationDataTime(&date);
    std::memcpy(d + 830, &date, 17);
    std::memset(d + 847, '0', 16);
    d[863] = 0;
    std::memset(d + 864, '0', 16);
    d[880] = 0;
    d[881] = 1;
    return 0;
}

int Ccdb_JolietDescriptorsDataSection::GetData(unsigned int block, void* buffer,
                                               _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (buffer == nullptr) {
        CDB_LOG(
            "Ccdb_JolietDescriptorsDataSection::GetData(): EXITing with failure, invalid "
            "buffer, status %ld ( 0x%X )\n",
            Ld(CDB_BAD_BUFFER), Hx(CDB_BAD_BUFFER));
        return CDB_BAD_BUFFER;
    }
    if (!Contains(block)) {
        CDB_LOG(
            "Ccdb_JolietDescriptorsDataSection::GetData(): EXITing with failure, invalid "
            "block %u, status %ld ( 0x%X )\n",
            block, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    const unsigned int index = block - m_ulongFirstLba;
    const unsigned char* source = nullptr;
    if (index == SupplementaryIndex()) {
        source = m_supplementaryVolumeDescriptor;
    } else if (GetEntryCount() == 0) {
        source = index == 0 ? m_ucharPrimaryVolumeDescriptor : m_ucharTerminator;
    } else {
        const unsigned char* const withBoot[] = {m_ucharPrimaryVolumeDescriptor, m_ucharBootRecord,
                                                 nullptr, m_ucharTerminator, m_ucharBootCatalog};
        source = index < 5 ? withBoot[index] : nullptr;
    }
    if (source == nullptr) {
        return CDB_INVALID;
    }
    std::memcpy(buffer, source, 2048);
    cdbi_PutDataInfo(info, "Joliet Descriptors");
    return 0;
}
