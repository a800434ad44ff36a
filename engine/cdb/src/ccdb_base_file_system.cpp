#include "cdb/src/ccdb_base_file_system.h"

#include "cdb/src/ccdb_base_data_reader.h"
#include "cdb/src/ccdb_base_data_section.h"
#include "cdb/src/ccdb_base_tree_node.h"
#include "cdb/src/ccdb_common_tree_node.h"
#include "cdb/src/ccdb_content_reader.h"
#include "cdb/src/ccdb_image_file_reader.h"
#include "cdb/src/cdb_private.h"

// What an import of an outside tree has seen: the blocks of the track, the
// directory extents already visited and the records read. An outside image
// may name any extent, its own directory included.
struct Ccdb_ImportState {
    unsigned int trackFirst = 0;
    uint64_t trackEnd = uint64_t{1} << 32;  // one past the last block
    unsigned int depth = 0;
    unsigned int records = 0;
    // An open-addressed set of visited extents, each stored with bit 32 set
    // so that 0 marks a free slot; kept at most half full.
    uint64_t* visited = nullptr;
    unsigned int visitedCount = 0;
    unsigned int visitedRoom = 0;  // a power of two

    Ccdb_ImportState() = default;
    Ccdb_ImportState(const Ccdb_ImportState&) = delete;
    Ccdb_ImportState& operator=(const Ccdb_ImportState&) = delete;
    ~Ccdb_ImportState() { OsWrap_FreeMemory(visited); }

    static unsigned int Slot(unsigned int extent, unsigned int room) {
        return (extent * 2654435761u) & (room - 1);
    }
    static bool Insert(uint64_t* slots, unsigned int room, unsigned int extent) {
        const uint64_t key = uint64_t{1} << 32 | extent;
        for (unsigned int i = Slot(extent, room);; i = (i + 1) & (room - 1)) {
            if (slots[i] == key) {
                return false;
            }
            if (slots[i] == 0) {
                slots[i] = key;
                return true;
            }
        }
    }
    // 1 when newly visited, 0 when seen before, -1 when memory runs out.
    int Visit(unsigned int extent) {
        if (2 * (visitedCount + 1) > visitedRoom) {
            const unsigned int room = visitedRoom == 0 ? 64 : visitedRoom * 2;
            auto* grown = static_cast<uint64_t*>(OsWrap_AllocateMemory(size_t{room} * 8));
            if (grown == nullptr) {
                return -1;
            }
            OsWrap_ZeroMemory(grown, size_t{room} * 8);
            for (unsigned int i = 0; i < visitedRoom; ++i) {
                if (visited[i] != 0) {
                    Insert(grown, room, static_cast<unsigned int>(visited[i]));
                }
            }
            OsWrap_FreeMemory(visited);
            visited = grown;
            visitedRoom = room;
        }
        if (!Insert(visited, visitedRoom, extent)) {
            return 0;
        }
        ++visitedCount;
        return 1;
    }
    // The extent of length bytes lies inside the track.
    bool Inside(unsigned int extent, unsigned int length) const {
        const uint64_t blocks = (uint64_t{length} + kCdbBlockSize - 1) / kCdbBlockSize;
        return extent >= trackFirst && uint64_t{extent} + blocks <= trackEnd;
    }
};

namespace {

constexpr unsigned int kRecordFixed = 33;
constexpr unsigned char kFlagDirectory = 0x02;
constexpr unsigned char kFlagMultiExtent = 0x80;

void PutBoth32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
    PutBE32(p + 4, v);
}

int Damaged(const char* what, unsigned int block, unsigned int offset) {
    CDB_LOG(
        "Ccdb_BaseFileSystem::ImportDirectory(): EXITing with failure, %s at block %u offset "
        "%u, status %ld ( 0x%X )\n",
        what, block, offset, Ld(CDB_INVALID), Hx(CDB_INVALID));
    return CDB_INVALID;
}

}  // namespace

Ccdb_BaseFileSystem::Ccdb_BaseFileSystem(CDB_CRITICAL_CALLBACK callback)
    : m_pfnCriticalCallback(callback) {}

Ccdb_BaseFileSystem::~Ccdb_BaseFileSystem() {
    for (unsigned int i = 0; i < kMaxSections; ++i) {
        delete m_pCcdbBaseDataSectionSections[i];
        m_pCcdbBaseDataSectionSections[i] = nullptr;
    }
    delete m_pCcdbBaseTreeNodeRoot;
    m_pCcdbBaseTreeNodeRoot = nullptr;
}

unsigned int Ccdb_BaseFileSystem::GetInitStatus() {
    return m_ulongInitStatus;
}

int Ccdb_BaseFileSystem::InitDataSections() {
    return 0;
}

int Ccdb_BaseFileSystem::ImportDirectoryEntry(_CDB_ISO9660_DIRECTORY_ENTRY*, int,
                                              Ccdb_ContentReader* reader,
                                              Ccdb_BaseTreeNode** result) {
    delete reader;
    if (result != nullptr) {
        *result = nullptr;
    }
    return CDB_NOT_PROVIDED;
}

unsigned int Ccdb_BaseFileSystem::GetSizeInLBs() {
    if (m_ulongSectionCount == 0) {
        return 0;
    }
    Ccdb_BaseDataSection* last = m_pCcdbBaseDataSectionSections[m_ulongSectionCount - 1];
    if (last == nullptr) {
        return 0;
    }
    return last->GetFirstLBA() + last->GetSizeInLBs() - m_ulongFirstLba;
}

int Ccdb_BaseFileSystem::Precalculate() {
    uint64_t counter = m_ulongFirstLba;
    for (unsigned int i = 0; i < m_ulongSectionCount; ++i) {
        Ccdb_BaseDataSection* section = m_pCcdbBaseDataSectionSections[i];
        if (section == nullptr) {
            CDB_LOG(
                "Ccdb_BaseFileSystem::Precalculate(): EXITing with failure, "
                "m__PCcdb_BaseDataSection__Sections[ %ld ] failed ( %p ), status %ld ( 0x%X "
                ")\n",
                static_cast<long>(i), static_cast<void*>(section), Ld(CDB_NO_MEMORY),
                Hx(CDB_NO_MEMORY));
            return CDB_NO_MEMORY;
        }
        section->PutFirstLBA(static_cast<unsigned int>(counter));
        const int status = section->Precalculate();
        if (status != 0) {
            CDB_LOG(
                "Ccdb_BaseFileSystem::Precalculate(): EXITing with failure, Precalculate() "
                "for section %ld failed, status %ld ( 0x%X )\n",
                static_cast<long>(i), Ld(status), Hx(status));
            return status;
        }
        counter += section->GetSizeInLBs();
        // Block numbers are 32-bit: an image past the last one cannot be read.
        if (counter > 0xFFFFFFFFu) {
            CDB_LOG(
                "Ccdb_BaseFileSystem::Precalculate(): EXITing with failure, the image "
                "passes the last block at section %ld, status %ld ( 0x%X )\n",
                static_cast<long>(i), Ld(CDB_INVALID), Hx(CDB_INVALID));
            return CDB_INVALID;
        }
    }
    return 0;
}

int Ccdb_BaseFileSystem::Prepare() {
    for (unsigned int i = 0; i < m_ulongSectionCount; ++i) {
        Ccdb_BaseDataSection* section = m_pCcdbBaseDataSectionSections[i];
        if (section == nullptr) {
            CDB_LOG(
                "Ccdb_BaseFileSystem::Prepare(): EXITing with failure, "
                "m__PCcdb_BaseDataSection__Sections[ %ld ] failed ( %p ), status %ld ( 0x%X "
                ")\n",
                static_cast<long>(i), static_cast<void*>(section), Ld(CDB_NO_MEMORY),
                Hx(CDB_NO_MEMORY));
            return CDB_NO_MEMORY;
        }
        const int status = section->Prepare();
        if (status != 0) {
            CDB_LOG(
                "Ccdb_BaseFileSystem::Prepare(): EXITing with failure, Prepare() for section "
                "%ld failed, status %ld ( 0x%X )\n",
                static_cast<long>(i), Ld(status), Hx(status));
            return status;
        }
    }
    return 0;
}

const char* Ccdb_BaseFileSystem::GetVolumeIdentifier() {
    return nullptr;
}

Ccdb_ISO9660FileSystem* Ccdb_BaseFileSystem::GetISO9660FileSystem() {
    return nullptr;
}

void Ccdb_BaseFileSystem::PutVolumeIdentifier(const char*) {}

unsigned int Ccdb_BaseFileSystem::GetFirstLBA() {
    return m_ulongFirstLba;
}

void Ccdb_BaseFileSystem::PutFirstLBA(unsigned int block) {
    m_ulongFirstLba = block;
}

int Ccdb_BaseFileSystem::CheckIdentifier(unsigned short*, int) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_BaseFileSystem::GetNodeDirEntryOffset(const char*, unsigned char, unsigned int*,
                                               unsigned int*) {
    return CDB_NOT_PROVIDED;
}

int Ccdb_BaseFileSystem::GetData(unsigned int block, void* buffer,
                                 _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) {
    if (m_ulongInitStatus != 0) {
        return static_cast<int>(m_ulongInitStatus);
    }
    if (buffer == nullptr) {
        return CDB_BAD_BUFFER;
    }
    for (unsigned int i = 0; i < m_ulongSectionCount; ++i) {
        Ccdb_BaseDataSection* section = m_pCcdbBaseDataSectionSections[i];
        if (section == nullptr) {
            break;
        }
        if (section->Contains(block)) {
            const int status = section->GetData(block, buffer, info);
            if (status != 0) {
                CDB_LOG(
                    "Ccdb_BaseFileSystem::GetData(): EXITing with failure, GetData( %ld ) of "
                    "section %ld failed, status %ld ( 0x%X )\n",
                    static_cast<long>(block), static_cast<long>(i), Ld(status), Hx(status));
            }
            return status;
        }
    }
    CDB_LOG(
        "Ccdb_BaseFileSystem::GetData(): EXITing with failure, block %ld lies outside the "
        "image, status %ld ( 0x%X )\n",
        static_cast<long>(block), Ld(CDB_INVALID), Hx(CDB_INVALID));
    return CDB_INVALID;
}

int Ccdb_BaseFileSystem::CheckSections() {
    for (unsigned int i = 0; i < m_ulongSectionCount; ++i) {
        Ccdb_BaseDataSection* section = m_pCcdbBaseDataSectionSections[i];
        if (section == nullptr) {
            CDB_LOG(
                "Ccdb_BaseFileSystem::CheckSections(): EXITing with failure, section %ld is "
                "missing, status %ld ( 0x%X )\n",
                static_cast<long>(i), Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
            return CDB_NO_MEMORY;
        }
        const int status = static_cast<int>(section->GetInitStatus());
        if (status != 0) {
            CDB_LOG(
                "Ccdb_BaseFileSystem::CheckSections(): EXITing with failure, section %ld "
                "failed, status %ld ( 0x%X )\n",
                static_cast<long>(i), Ld(status), Hx(status));
            return status;
        }
    }
    return 0;
}

int Ccdb_BaseFileSystem::TakeRootAndSetUp(Ccdb_BaseTreeNode* root) {
    m_pCcdbBaseTreeNodeRoot = root;
    int status = static_cast<int>(root->GetInitStatus());
    if (status == 0) {
        status = InitDataSections();
    }
    if (status == 0) {
        status = CheckSections();
    }
    return status;
}

int Ccdb_BaseFileSystem::CheckNewNode(Ccdb_BaseTreeNode* node, Ccdb_ContentReader* reader,
                                      const char* creator) {
    if (node == nullptr) {
        delete reader;
        if (creator != nullptr) {
            CDB_LOG("%s(): EXITing with failure, node allocation failed, status %ld ( 0x%X )\n",
                    creator, Ld(CDB_NO_MEMORY), Hx(CDB_NO_MEMORY));
        }
        return CDB_NO_MEMORY;
    }
    const int status = static_cast<int>(node->GetInitStatus());
    if (status != 0) {
        delete node;  // with the reader
    }
    return status;
}

int Ccdb_BaseFileSystem::RegisterDataSection(Ccdb_BaseDataSection* section) {
    if (m_ulongSectionCount >= kMaxSections) {
        delete section;
        CDB_LOG(
            "Ccdb_BaseFileSystem::RegisterDataSection(): EXITing with failure, more than %u "
            "sections, status %ld ( 0x%X )\n",
            kMaxSections, Ld(CDB_INVALID), Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    m_pCcdbBaseDataSectionSections[m_ulongSectionCount++] = section;
    return 0;
}

int Ccdb_BaseFileSystem::GenerateCriticalException(unsigned int code, const void* text) {
    if (m_pfnCriticalCallback == nullptr) {
        return 0;
    }
    return m_pfnCriticalCallback(code, text);
}

int Ccdb_BaseFileSystem::IsIllegal(unsigned short unit) {
    switch (unit) {
        case '"':
        case '*':
        case '/':
        case ':':
        case ';':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return 1;
        default:
            return unit < 0x20 ? 1 : 0;
    }
}

void Ccdb_BaseFileSystem::CheckCCharacters(unsigned short* text) {
    if (text == nullptr) {
        return;
    }
    for (; *text != 0; ++text) {
        if (IsIllegal(*text) != 0) {
            *text = '_';
        }
    }
}

void Ccdb_BaseFileSystem::CheckReversedCCharacters(unsigned short* text) {
    if (text == nullptr) {
        return;
    }
    for (; *text != 0; ++text) {
        auto* bytes = reinterpret_cast<unsigned char*>(text);
        const auto unit = static_cast<unsigned short>(bytes[0] << 8 | bytes[1]);
        if (IsIllegal(unit) != 0) {
            bytes[0] = 0;
            bytes[1] = '_';
        }
    }
}

void Ccdb_BaseFileSystem::CheckDCharacters(char* text) {
    if (text == nullptr) {
        return;
    }
    for (; *text != '\0'; ++text) {
        const char c = *text;
        const bool kept = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
        if (!kept) {
            *text = '_';
        }
    }
}

int Ccdb_BaseFileSystem::ImportTrack(Ccdb_BaseDataReader* reader, unsigned int trackNumber,
                                     int fromJoliet, int withData) {
    Ccdb_MemoryManager blockBuffer(static_cast<int>(kCdbBlockSize));
    if (blockBuffer.GetData() == nullptr) {
        CDB_LOG(
            "Ccdb_BaseFileSystem::ImportTrack(): EXITing with failure, no memory for the "
            "work buffer, status = %d ( 0x%X ) \n",
            CDB_NO_MEMORY, Hx(CDB_NO_MEMORY));
        return CDB_NO_MEMORY;
    }
    if (m_ulongInitStatus != 0) {
        return static_cast<int>(m_ulongInitStatus);
    }
    if (reader == nullptr || m_pCcdbBaseTreeNodeRoot == nullptr) {
        CDB_LOG(
            "Ccdb_BaseFileSystem::ImportTrack(): EXITing with failure, invalid input "
            "parameter, status = %d ( 0x%X ) \n",
            CDB_INVALID, Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    unsigned int trackCount = 0;
    int status = reader->GetTrackCount(&trackCount);
    if (status != 0) {
        return status;
    }
    if (trackNumber < 1 || trackNumber > trackCount) {
        CDB_LOG(
            "Ccdb_BaseFileSystem::ImportTrack(): EXITing with failure, p__ULONG__TrackNumber "
            "= %d, but l__ULONG__TrackCount = %d, status = %d ( 0x%X ) \n",
            static_cast<int>(trackNumber), static_cast<int>(trackCount), CDB_INVALID,
            Hx(CDB_INVALID));
        return CDB_INVALID;
    }
    Ccdb_ImportState state;
    state.trackFirst = reader->GetTrackFirstLBA(trackNumber);
    state.trackEnd = uint64_t{state.trackFirst} + reader->GetTrackSizeInLBs(trackNumber);

    const unsigned char wanted = fromJoliet != 0 ? 2 : 1;
    unsigned char* block = blockBuffer.GetPUCHARData();
    bool found = false;
    for (unsigned int i = 16; i <= 20 && !found; ++i) {
        const uint64_t number = uint64_t{state.trackFirst} + i;
        if (number >= state.trackEnd) {
            break;
        }
        status = reader->GetData(static_cast<unsigned int>(number), block, nullptr);
        if (status != 0) {
            return status;
        }
        const bool standard = OsWrap_CompareMemory(block + 1, "CD001", 5) == 0;
        if (standard && block[0] == wanted) {
            found = true;
        } else if (standard && block[0] == 255) {
            break;  // the set terminator: nothing follows
        }
    }
    if (!found) {
        CDB_LOG(
            "Ccdb_BaseFileSystem::ImportTrack(): EXITing with failure, Appropriate volume "
            "descriptor not found, status = %d ( 0x%X ) \n",
            CDB_INVALID, Hx(CDB_INVALID));
        return CDB_INVALID;
    }

    if (fromJoliet != 0) {
        unsigned short wide[16] = {};
        for (unsigned int i = 0; i < 15; ++i) {
            wide[i] = GetBE16(block + 40 + 2 * i);
        }
        char narrow[16] = {};
        OsWrap_WideStringToDString(narrow, wide);
        PutVolumeIdentifier(narrow);
    } else {
        char narrow[33] = {};
        OsWrap_MoveMemory(narrow, block + 40, 32);
        PutVolumeIdentifier(narrow);
    }

    // The root record: a directory record of 34 bytes with an identifier of
    // one byte.
    const unsigned char* root = block + 156;
    if (root[0] < 34 || root[32] != 1 || (root[25] & kFlagDirectory) == 0) {
        return Damaged("root directory record not valid", state.trackFirst + 16, 156);
    }
    return ImportDirectory(reader, GetLE32(root + 2), GetLE32(root + 10), fromJoliet, withData,
                           m_pCcdbBaseTreeNodeRoot, &state);
}

int Ccdb_BaseFileSystem::ImportDirectory(Ccdb_BaseDataReader* reader, unsigned int extent,
                                         unsigned int dataLength, int fromJoliet, int withData,
                                         Ccdb_BaseTreeNode* parent, Ccdb_ImportState* state) {
    if (reader == nullptr || parent == nullptr) {
        return CDB_INVALID;
    }
    Ccdb_ImportState ownState;
    if (state == nullptr) {
        state = &ownState;
    }
    Ccdb_MemoryManager blockBuffer(static_cast<int>(kCdbBlockSize));
    Ccdb_MemoryManager recordBuffer(static_cast<int>(sizeof(_CDB_ISO9660_DIRECTORY_ENTRY)));
    if (blockBuffer.GetData() == nullptr || recordBuffer.GetData() == nullptr) {
        return CDB_NO_MEMORY;
    }
    if (dataLength == 0) {
        return 0;
    }
    if (state->depth >= kMaxImportDepth) {
        return Damaged("directory tree too deep", extent, 0);
    }
    if (!state->Inside(extent, dataLength)) {
        return Damaged("directory extent outside the track", extent, 0);
    }
    const int visit = state->Visit(extent);
    if (visit < 0) {
        return CDB_NO_MEMORY;
    }
    if (visit == 0) {
        return Damaged("directory extent met twice", extent, 0);
    }

    unsigned char* block = blockBuffer.GetPUCHARData();
    auto* record = static_cast<_CDB_ISO9660_DIRECTORY_ENTRY*>(recordBuffer.GetData());
    // The records of a file in several extents (ISO 9660 level 3): alike
    // but for their extents, each right behind the one before.
    struct {
        bool open = false;
        unsigned char identifier[256];
        unsigned int identifierLength = 0;
        unsigned int first = 0;
        uint64_t next = 0;  // the block the next extent must start at
        uint64_t bytes = 0;
    } parts;
    unsigned int remaining = dataLength;
    unsigned int skip = 2;  // "." and ".." open the first block
    for (unsigned int b = 0; remaining != 0; ++b) {
        const unsigned int number = extent + b;
        int status = reader->GetData(number, block, nullptr);
        if (status != 0) {
            CDB_LOG(
                "Ccdb_BaseFileSystem::ImportDirectory(): GetData(%d) failed, status %ld ( "
                "0x%X )\n",
                static_cast<int>(number), Ld(status), Hx(status));
            return status;
        }
        const unsigned int limit = remaining < kCdbBlockSize ? remaining : kCdbBlockSize;
        remaining -= limit;
        unsigned int offset = 0;
        while (offset < limit) {
            const unsigned int length = block[offset];
            if (length == 0) {
                ++offset;
                continue;
            }
            if (length < kRecordFixed + 1 || offset + length > limit) {
                return Damaged("directory record length not valid", number, offset);
            }
            const unsigned char* p = block + offset;
            const unsigned int identifierLength = p[32];
            if (identifierLength == 0 || kRecordFixed + identifierLength > length) {
                return Damaged("identifier outside its record", number, offset);
            }
            offset += length;
            if (skip != 0) {
                --skip;
                continue;
            }
            if (++state->records > kMaxImportRecords) {
                return Damaged("too many directory records", number, offset - length);
            }
            const unsigned int childExtent = GetLE32(p + 2);
            const unsigned int childLength = GetLE32(p + 10);
            const bool isDirectory = (p[25] & kFlagDirectory) != 0;
            if (childLength != 0 && !state->Inside(childExtent, childLength)) {
                return Damaged("extent outside the track", number, offset - length);
            }
            OsWrap_ZeroMemory(record, sizeof *record);
            OsWrap_MoveMemory(record, p, length);

            uint64_t fileBytes = childLength;
            unsigned int fileExtent = childExtent;
            const bool continued = !isDirectory && (p[25] & kFlagMultiExtent) != 0;
            if (parts.open || continued) {
                if (!parts.open) {
                    parts.open = true;
                    parts.identifierLength = identifierLength;
                    OsWrap_MoveMemory(parts.identifier, p + 33, identifierLength);
                    parts.first = childExtent;
                    parts.next = childExtent;
                    parts.bytes = 0;
                } else if (isDirectory || identifierLength != parts.identifierLength ||
                           OsWrap_CompareMemory(p + 33, parts.identifier, identifierLength) != 0) {
                    return Damaged("a file's extents end without their last", number,
                                   offset - length);
                }
                if ((childLength != 0 && childExtent != parts.next) ||
                    parts.bytes % kCdbBlockSize != 0) {
                    return Damaged("a file's extents are not one after another", number,
                                   offset - length);
                }
                parts.bytes += childLength;
                parts.next += (uint64_t{childLength} + kCdbBlockSize - 1) / kCdbBlockSize;
                if (continued) {
                    continue;
                }
                parts.open = false;
                fileBytes = parts.bytes;
                fileExtent = parts.first;
                // One record stands for the whole file from here on; a size
                // past 32 bits goes to the node once it is made.
                PutBoth32(record->extentLE, fileExtent);
                PutBoth32(record->dataLengthLE,
                          fileBytes > 0xFFFFFFFFu ? 0 : static_cast<unsigned int>(fileBytes));
            }

            Ccdb_ContentReader* content = nullptr;
            if (withData == 1 && !isDirectory) {
                content = new Ccdb_ImageFileReader(reader, fileExtent, fileBytes);
                if (content == nullptr) {
                    return CDB_NO_MEMORY;
                }
            }
            Ccdb_BaseTreeNode* node = nullptr;
            status = ImportDirectoryEntry(record, fromJoliet, content, &node);
            if (status != 0) {
                CDB_LOG(
                    "Ccdb_BaseFileSystem::ImportDirectory(): EXITing with failure, "
                    "ImportDirectoryEntry() failed, status %ld ( 0x%X )\n",
                    Ld(status), Hx(status));
                return status;
            }
            if (node == nullptr) {
                return CDB_NO_MEMORY;
            }
            if (fileBytes > 0xFFFFFFFFu && content == nullptr) {
                auto* common = dynamic_cast<Ccdb_CommonTreeNode*>(node);
                if (common == nullptr) {
                    delete node;
                    return Damaged("a file of several extents this image cannot hold", number,
                                   offset - length);
                }
                common->PutFileBytes(fileBytes);
            }
            status = parent->AddChildNode(node);
            if (status != 0) {
                delete node;
                return status;
            }
            if (isDirectory) {
                ++state->depth;
                status = ImportDirectory(reader, childExtent, childLength, fromJoliet, withData,
                                         node, state);
                --state->depth;
                if (status != 0) {
                    return status;
                }
            }
        }
    }
    if (parts.open) {
        return Damaged("a file's extents end without their last", extent, 0);
    }
    return 0;
}
