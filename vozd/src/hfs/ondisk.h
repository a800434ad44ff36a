// HFS+ and HFSX on-disk layouts. Every integer on disk is big-endian; the
// driver keeps host-order mirrors with the same layout (the structures
// below) and converts keys and records only when they leave or enter a
// B-tree node. finderInfo words 0-5 and the 16 bytes of extended Finder data
// stay in disk order in the mirrors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VOZD {

// The constants are host-order values, so compare them only with a header that has been converted.
// On disk the signature is the bytes 48 2B, which a little-endian host would load as 0x2B48.
inline constexpr uint16_t kHfsPlusSignature = 0x482B;     // "H+"
inline constexpr uint16_t kHfsXSignature = 0x4858;        // "HX"
inline constexpr uint16_t kHfsWrapperSignature = 0x4244;  // "BD"
inline constexpr uint16_t kHfsPlusVersion = 4;
inline constexpr uint16_t kHfsXVersion = 5;

// Special catalog node identifiers.
inline constexpr uint32_t kHfsRootParentID = 1;
inline constexpr uint32_t kHfsRootFolderID = 2;
inline constexpr uint32_t kHfsExtentsFileID = 3;
inline constexpr uint32_t kHfsCatalogFileID = 4;
inline constexpr uint32_t kHfsBadBlockFileID = 5;
inline constexpr uint32_t kHfsAllocationFileID = 6;
inline constexpr uint32_t kHfsStartupFileID = 7;
inline constexpr uint32_t kHfsAttributesFileID = 8;
// Identifiers below 16 are reserved for the special files and folders, so ordinary files and
// folders are numbered from here up.
inline constexpr uint32_t kHfsFirstUserID = 16;

// Volume attribute bits.
inline constexpr uint32_t kHfsVolUnmounted = 0x100;
inline constexpr uint32_t kHfsVolInconsistent = 0x800;
inline constexpr uint32_t kHfsVolIdsReused = 0x1000;
inline constexpr uint32_t kHfsVolJournaled = 0x2000;
inline constexpr uint32_t kHfsVolSoftwareLock = 0x8000;

// Catalog record types and flags.
inline constexpr uint16_t kHfsFolderRecord = 1;
inline constexpr uint16_t kHfsFileRecord = 2;
inline constexpr uint16_t kHfsFolderThread = 3;
inline constexpr uint16_t kHfsFileThread = 4;
inline constexpr uint16_t kHfsFileLocked = 0x0001;
inline constexpr uint16_t kHfsHasAttributes = 0x0004;
inline constexpr uint16_t kHfsHasSecurity = 0x0008;
inline constexpr uint16_t kHfsHasFolderCount = 0x0010;
inline constexpr uint16_t kHfsHasLinkChain = 0x0020;

// B-tree node kinds and header attribute bits.
inline constexpr int8_t kBTLeafNode = -1;
inline constexpr int8_t kBTIndexNode = 0;
inline constexpr int8_t kBTHeaderNode = 1;
inline constexpr int8_t kBTMapNode = 2;
// With this bit set, a key starts with a 16-bit length, which is the form the key structures below
// have. Without it the length is a single byte.
inline constexpr uint32_t kBTBigKeys = 0x2;
// With this bit set, an index record's key takes only its own length. Without it, each key in an
// index node fills maxKeyLength bytes, and the child node number follows that space.
inline constexpr uint32_t kBTVariableIndexKeys = 0x4;
// These two are values of keyCompareType in the header record. They matter on HFSX, where the
// catalog may order names by exact code units. The choice decides the sort order, so a search
// using the wrong one can miss keys that are present.
inline constexpr uint8_t kHfsCaseFolding = 0xCF;
inline constexpr uint8_t kHfsBinaryCompare = 0xBC;
inline constexpr uint32_t kBTMaxDepth = 15;  // the search path holds heights 1 to 15

// The first character lands in the top byte, so the big-endian value on disk reads in the same
// order as the text: 'h','l','n','k' gives 0x686C6E6B. The uint8_t casts stop a char with its high
// bit set from sign-extending over the bytes above it.
inline constexpr uint32_t FourCC(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 |
           uint8_t(d);
}
// A file record is a hard link only when type and creator match as a pair: hlnk with hfs+ for
// files, fdrp with MACS for directories.
inline constexpr uint32_t kHfsHardLinkType = FourCC('h', 'l', 'n', 'k');
inline constexpr uint32_t kHfsPlusCreator = FourCC('h', 'f', 's', '+');
inline constexpr uint32_t kHfsDirLinkType = FourCC('f', 'd', 'r', 'p');
inline constexpr uint32_t kHfsDirLinkCreator = FourCC('M', 'A', 'C', 'S');
inline constexpr uint32_t kHfsSymLinkType = FourCC('s', 'l', 'n', 'k');
inline constexpr uint32_t kHfsSymLinkCreator = FourCC('r', 'h', 'a', 'p');

// Names of the hard-link folders and nodes and of the files and folders the
// driver itself keeps (UTF-16 catalog names), and attribute names (bytes).
// The sizes hold a terminator: use the length constants for the units.
inline constexpr char16_t HFSPLUSMETADATAFOLDER[] = u"\0\0\0\0HFS+ Private Data";
// Four NUL units lead the name and count towards the 21 (4 + 17). A routine that stops at a
// terminator would take the name for empty, so pass this length along with the array.
inline constexpr uint32_t kHfsMetadataFolderLength = 21;
inline constexpr char16_t HFSPLUS_DIR_METADATA_FOLDER[] = u".HFS+ Private Directory Data\r";
// The closing carriage return is part of the name and is the 29th unit.
inline constexpr uint32_t kHfsDirMetadataFolderLength = 29;
inline constexpr char HFS_INODE_PREFIX[] = "iNode";
inline constexpr char HFS_DIRINODE_PREFIX[] = "dir_";
inline constexpr char HFS_DELETE_PREFIX[] = "temp";
inline constexpr char HFS_JOURNAL[] = ".journal";
inline constexpr char HFS_JOURNAL_INFO[] = ".journal_info_block";
inline constexpr char KAUTH_FILESEC_XATTR[] = "com.apple.system.Security";
inline constexpr char FINDER_INFO_XATTR[] = "com.apple.FinderInfo";
inline constexpr char FIRST_LINK_XATTR_NAME[] = "com.apple.system.hfs.firstlink";
inline constexpr char LOST_PLUS_FOUND[] = "lost+found";
inline constexpr char DAMAGED_FILES[] = "DamagedFiles";
// sizeof counts bytes and a unit takes two, so the division gives units, with one more for the
// terminator the compiler adds.
static_assert(sizeof(HFSPLUSMETADATAFOLDER) / 2 == kHfsMetadataFolderLength + 1);
static_assert(sizeof(HFSPLUS_DIR_METADATA_FOLDER) / 2 == kHfsDirMetadataFolderLength + 1);

#pragma pack(push, 1)

// A run of adjacent allocation blocks. Both fields count blocks, not bytes, and an unused slot is
// zero in both.
struct Extent {
    uint32_t startBlock;
    uint32_t blockCount;
};

// logicalSize is in bytes, while totalBlocks counts allocation blocks over the whole fork. Only
// the first eight extents fit here. A more fragmented fork continues in the extents B-tree, under
// keys made of file ID, fork type and first block within the fork.
struct Fork {
    uint64_t logicalSize;
    uint32_t clumpSize;
    uint32_t totalBlocks;
    Extent extents[8];
};

// The size is exactly one 512-byte sector: the five forks start at byte 112 and take 80 bytes
// each, 112 + 5 * 80 = 512.
struct VolumeHeader {
    uint16_t signature;
    uint16_t version;
    uint32_t attributes;
    uint32_t lastMountedVersion;
    uint32_t journalInfoBlock;
    uint32_t createDate;
    uint32_t modifyDate;
    uint32_t backupDate;
    uint32_t checkedDate;
    uint32_t fileCount;
    uint32_t folderCount;
    uint32_t blockSize;
    uint32_t totalBlocks;
    uint32_t freeBlocks;
    uint32_t nextAllocation;
    uint32_t rsrcClumpSize;
    uint32_t dataClumpSize;
    uint32_t nextCatalogID;
    uint32_t writeCount;
    uint64_t encodingsBitmap;
    uint8_t finderInfo[24];  // words 0-5, disk order
    // Being a single 64-bit field, it is converted as one number, unlike the six words before it,
    // which are copied raw.
    uint64_t volumeId;       // finderInfo words 6-7
    Fork allocationFile;
    Fork extentsFile;
    Fork catalogFile;
    Fork attributesFile;
    Fork startupFile;
};

// Packing matters here: natural alignment would pad the structure to 16 bytes, and the first
// record of a node starts right after the descriptor, at byte 14.
struct BTNodeDescriptor {
    uint32_t fLink;
    uint32_t bLink;
    // Signed, because a leaf is stored as the byte 0xFF and has to compare equal to kBTLeafNode.
    int8_t kind;
    uint8_t height;
    uint16_t numRecords;
    uint16_t reserved;
};

// The header record as it lies in node 0 at byte 14.
struct BTHeaderRec {
    uint16_t treeDepth;
    uint32_t rootNode;
    uint32_t leafRecords;
    uint32_t firstLeafNode;
    uint32_t lastLeafNode;
    // At offset 18 of the record, so at bytes 32 and 33 of node 0. It can be read from the start
    // of the tree file before the node size is known.
    uint16_t nodeSize;
    uint16_t maxKeyLength;
    uint32_t totalNodes;
    uint32_t freeNodes;
    uint16_t reserved1;
    uint32_t clumpSize;
    uint8_t btreeType;
    uint8_t keyCompareType;
    uint32_t attributes;
    uint32_t reserved3[16];
};

struct HfsExtentKey {
    // Key lengths leave out their own two bytes: 1 + 1 + 4 + 4 = 10, in a structure of 12.
    uint16_t keyLength;  // 10
    uint8_t forkType;    // 0 data, 0xFF resource
    uint8_t pad;
    uint32_t fileID;
    uint32_t startBlock;
};

// length counts UTF-16 units, not bytes, and no terminator is stored. The name may itself contain
// NUL units.
struct HfsUniStr255 {
    uint16_t length;
    uint16_t unicode[255];
};

// keyLength is 6 + 2 * nodeName.length: a three-unit name gives 12, the longest name gives 516.
// With the length field that makes 518 bytes, and spare fills the buffer to 520.
struct CatalogKey {
    uint16_t keyLength;
    uint32_t parentID;
    HfsUniStr255 nodeName;
    uint8_t spare[2];  // the largest key buffer is 520 bytes
};

struct BSDInfo {
    uint32_t ownerID;
    uint32_t groupID;
    uint8_t adminFlags;
    uint8_t ownerFlags;
    uint16_t fileMode;
    // The meaning depends on the record: a hard link keeps the number of its indirect node here,
    // an indirect node its link count, a device file its device number.
    uint32_t special;
};

// Up to byte 48 the fields have the same widths and offsets as in CatalogFile, so one conversion
// loop serves both. From there the two layouts differ.
struct HfsCatalogFolder {
    uint16_t recordType;
    uint16_t flags;
    uint32_t valence;
    uint32_t folderID;
    uint32_t createDate;
    uint32_t contentModDate;
    uint32_t attributeModDate;
    uint32_t accessDate;
    uint32_t backupDate;
    BSDInfo bsdInfo;
    uint16_t userInfo[8];
    uint8_t finderInfo[16];
    uint32_t textEncoding;
    uint32_t folderCount;
};

// The fixed part takes 88 bytes and the two forks 80 each, 248 in all.
struct CatalogFile {
    uint16_t recordType;
    uint16_t flags;
    uint32_t reserved1;  // first link of an indirect node
    uint32_t fileID;
    uint32_t createDate;
    uint32_t contentModDate;
    uint32_t attributeModDate;
    uint32_t accessDate;
    uint32_t backupDate;
    BSDInfo bsdInfo;
    uint32_t fileType;
    uint32_t fileCreator;
    uint16_t finderFlags;
    uint16_t locationV;
    uint16_t locationH;
    uint16_t reservedInfo;
    uint8_t finderInfo[16];
    uint32_t textEncoding;
    uint32_t reserved2;
    Fork dataFork;
    Fork resourceFork;
};

// Leads from an identifier back to a name. It is stored under a key holding the item's own ID and
// an empty name, and its contents give the parent and name that form the key of the real record.
struct HfsCatalogThread {
    uint16_t recordType;
    uint16_t reserved;
    uint32_t parentID;
    HfsUniStr255 nodeName;
};

// Any catalog record in its largest buffer.
union CatalogRec {
    // Overlays the first field of each member, so it can be tested before choosing one. It is
    // valid for this once the record is in host order.
    uint16_t recordType;
    HfsCatalogFolder folder;
    CatalogFile file;
    HfsCatalogThread thread;
    uint8_t bytes[520];
};

// The name has at most 127 units and no terminator: 14 + 2 * 127 = 268 bytes. startBlock is zero
// except in keys of overflow extents.
struct AttrKey {
    uint16_t keyLength;
    uint16_t pad;
    uint32_t fileID;
    uint32_t startBlock;
    uint16_t nameLength;
    uint16_t name[127];
};

struct HfsAttrInline {
    uint32_t recordType;  // 0x10
    uint32_t reserved[2];
    // Counts the bytes of data only, without the 16 bytes of header before them.
    uint32_t attrSize;
    uint8_t data[256];
};

// Used for a value too large for the tree node: the value lies in its own blocks, and extents
// beyond the first eight go into records of type 0x30.
struct HfsAttrForkRec {
    uint32_t recordType;  // 0x20
    uint32_t reserved;
    Fork fork;
};

struct HfsAttrExtentsRec {
    uint32_t recordType;  // 0x30
    uint32_t reserved;
    Extent extents[8];
};

// Any attribute record in its largest buffer.
union AttrRec {
    uint32_t recordType;
    HfsAttrInline inlineData;
    HfsAttrForkRec forkData;
    HfsAttrExtentsRec extents;
    uint8_t bytes[272];
};

#pragma pack(pop)

// The driver's older names of the same layouts.
using HfsExtent = Extent;
using HfsFork = Fork;
using HfsVolumeHeader = VolumeHeader;
using HfsCatalogKey = CatalogKey;
using HfsBSDInfo = BSDInfo;
using HfsCatalogFile = CatalogFile;
using HfsCatalogRec = CatalogRec;
using HfsAttrKey = AttrKey;
using HfsAttrRec = AttrRec;

// The conversion routines address fields by literal byte offsets, not by member name. These checks
// stop the build when an edit moves a field, which would otherwise make the routines swap the
// wrong bytes.
static_assert(sizeof(Extent) == 8);
static_assert(sizeof(Fork) == 80);
static_assert(sizeof(VolumeHeader) == 512);
static_assert(offsetof(VolumeHeader, finderInfo) == 80);
static_assert(offsetof(VolumeHeader, volumeId) == 104);
static_assert(offsetof(VolumeHeader, allocationFile) == 112);
static_assert(offsetof(VolumeHeader, extentsFile) == 192);
static_assert(offsetof(VolumeHeader, catalogFile) == 272);
static_assert(offsetof(VolumeHeader, attributesFile) == 352);
static_assert(offsetof(VolumeHeader, startupFile) == 432);
static_assert(sizeof(BTNodeDescriptor) == 14);
static_assert(sizeof(BTHeaderRec) == 106);
static_assert(offsetof(BTHeaderRec, nodeSize) == 18);
static_assert(offsetof(BTHeaderRec, totalNodes) == 22);
static_assert(offsetof(BTHeaderRec, btreeType) == 36);
static_assert(offsetof(BTHeaderRec, attributes) == 38);
static_assert(sizeof(HfsExtentKey) == 12);
static_assert(sizeof(CatalogKey) == 520);
static_assert(offsetof(CatalogKey, nodeName) == 6);
static_assert(sizeof(BSDInfo) == 16);
static_assert(sizeof(HfsCatalogFolder) == 88);
static_assert(offsetof(HfsCatalogFolder, folderCount) == 84);
static_assert(sizeof(CatalogFile) == 248);
static_assert(offsetof(CatalogFile, fileType) == 48);
static_assert(offsetof(CatalogFile, finderInfo) == 64);
static_assert(offsetof(CatalogFile, dataFork) == 88);
static_assert(offsetof(CatalogFile, resourceFork) == 168);
static_assert(sizeof(HfsCatalogThread) == 520);
static_assert(sizeof(CatalogRec) == 520);
static_assert(sizeof(AttrKey) == 268);
static_assert(offsetof(AttrKey, name) == 14);
static_assert(sizeof(HfsAttrInline) == 272);
static_assert(sizeof(HfsAttrForkRec) == 88);
static_assert(sizeof(HfsAttrExtentsRec) == 72);
static_assert(offsetof(BSDInfo, adminFlags) == 8 && offsetof(BSDInfo, fileMode) == 10 &&
              offsetof(BSDInfo, special) == 12);
static_assert(offsetof(HfsCatalogFolder, folderID) == 8 &&
              offsetof(HfsCatalogFolder, bsdInfo) == 32 &&
              offsetof(HfsCatalogFolder, userInfo) == 48 &&
              offsetof(HfsCatalogFolder, finderInfo) == 64 &&
              offsetof(HfsCatalogFolder, textEncoding) == 80);
static_assert(offsetof(CatalogFile, fileID) == 8 && offsetof(CatalogFile, bsdInfo) == 32 &&
              offsetof(CatalogFile, finderFlags) == 56 && offsetof(CatalogFile, locationH) == 60 &&
              offsetof(CatalogFile, textEncoding) == 80 && offsetof(CatalogFile, reserved2) == 84);
static_assert(offsetof(HfsCatalogThread, parentID) == 4 &&
              offsetof(HfsCatalogThread, nodeName) == 8);
static_assert(offsetof(AttrKey, fileID) == 4 && offsetof(AttrKey, startBlock) == 8 &&
              offsetof(AttrKey, nameLength) == 12);
static_assert(offsetof(HfsAttrInline, attrSize) == 12 && offsetof(HfsAttrInline, data) == 16);
static_assert(offsetof(HfsAttrForkRec, fork) == 8 && offsetof(HfsAttrExtentsRec, extents) == 8);
static_assert(sizeof(AttrRec) == 272);

// Conversions between disk order and host order. Destination and source
// must not overlap. One routine serves both directions where a swap is its
// own inverse; the direction only decides in which order counts are read.
void ConvertVolumeHeader(VolumeHeader* dst, const void* src, bool toDisk);
void SwapFork(void* dst, const void* src);
void SwapExtents(void* dst, const void* src);
void SwapExtKey(void* dst, const void* src);
void SwapExtRec(void* dst, const void* src, uint32_t length);
void CatKeyToBe(void* dst, const void* src);
void CatKeyToLe(void* dst, const void* src);
void SwapCatRec(void* dst, const void* src, bool toDisk);
void CatRecToBe(void* dst, const void* src, uint32_t length);
void CatRecToLe(void* dst, const void* src, uint32_t length);
void AtrKeyToBe(void* dst, const void* src);
void AtrKeyToLe(void* dst, const void* src);
void AtrRecToBe(void* dst, const void* src, uint32_t length);
void AtrRecToLe(void* dst, const void* src, uint32_t length);

// The conversion table of one tree.
struct HfsConvert {
    using KeyFn = void (*)(void* dst, const void* src);
    using RecFn = void (*)(void* dst, const void* src, uint32_t length);

    // The sizes are the bytes a buffer needs for the largest key and record of the tree. Until
    // Init has accepted an identifier they are zero and the function pointers null, so nothing may
    // be called through the table.
    uint16_t maxKeySize = 0;
    uint16_t maxRecSize = 0;
    KeyFn keyToDisk = nullptr;
    KeyFn keyToHost = nullptr;
    RecFn recToDisk = nullptr;
    RecFn recToHost = nullptr;

    // Any other identifier leaves the table as it was.
    void Init(uint32_t treeId);
};

// HFS+ seconds since 1904 and the framework's 100-ns units since 1601.
inline constexpr uint64_t kHfsEpochDelta100ns = 95616288000000000ull;
// The product cannot overflow: the largest 32-bit count gives about 4.3e16, and with the delta
// about 1.4e17. Zero seconds maps to the start of 1904, not to zero.
inline constexpr uint64_t HfsTimeToFileTime(uint32_t seconds) {
    return uint64_t(seconds) * 10000000ull + kHfsEpochDelta100ns;
}
inline constexpr uint32_t FileTimeToHfsTime(uint64_t t) {
    // Division drops the fraction of a second. 9561628800 is the epoch delta in seconds (110667
    // days), so whole seconds survive a round trip through both functions.
    const uint64_t s = t / 10000000ull;
    // The comparison must come before the subtraction, because an unsigned difference would wrap
    // for times before 1904. Those become 0.
    return s < 9561628800ull ? 0 : uint32_t(s - 9561628800ull);
}

}  // namespace VOZD
