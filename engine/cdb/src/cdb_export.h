// The export mark of the engine library's C entry points.
#pragma once

#include "core/api/orvsdk_api.h"

// Image building: generic, ISO 9660, Rock Ridge and Joliet. Handles come from
// the layer's handle table (cdb.h); 0 means none.
#include <cstdint>

extern "C" {

// Declares the C interface through which callers build a disc image and read its blocks without
// seeing a C++ type. A create function yields a file system handle, the add functions attach nodes
// below a parent node, starting from cdbGetFileSystemRootNode, and cdbBuildImage prepares the
// result for the size and data functions. Each add function belongs to one image type, while
// walking, removing and reading work on all of them. Results come back through pointers, and the
// return value is a status with 0 for success.
struct _CDB_ISO9660_DATE_TIME;
struct _CDB_FILESYSTEM_CURRENT_DATA_INFO;

// level2: 0 names files by level 1, any other value by level 2; kCdbLevel3
// also lays out files of 4 GiB or more as several extents (ISO 9660 level 3),
// which the other levels refuse with 27. The same for Rock Ridge and Joliet.
constexpr unsigned int kCdbLevel3 = 3;
// Level 0 gives false for the level 2 choice, 1 and 2 give true, and 3 gives true and also turns
// on the extents. The date must be supplied by the caller.
ORVSDK_API int cdbCreateISO9660FileSystem(unsigned int level2, _CDB_ISO9660_DATE_TIME* date,
                                          uint64_t* fileSystem);
ORVSDK_API int cdbCreateRockRidgeFileSystem(unsigned int level2, _CDB_ISO9660_DATE_TIME* date,
                                            uint64_t* fileSystem);
// Also releases the handles of its nodes; the handle becomes 0.
ORVSDK_API int cdbDestroyFileSystem(uint64_t* fileSystem);
// The root is the parent handle for the first nodes added. Asking again returns the same handle,
// not a new one.
ORVSDK_API int cdbGetFileSystemRootNode(uint64_t fileSystem, uint64_t* root);
// A node without a parent yields handle 0 with status 0, so test the handle as well as the status.
ORVSDK_API int cdbGetParent(uint64_t node, uint64_t* parent);
ORVSDK_API int cdbGetNodeAttributes(uint64_t node, int* isDirectory);
// An empty directory is a success with kid 0. Together with cdbGetNextSibling this walks a
// directory: take the first kid, then siblings until the handle is 0.
ORVSDK_API int cdbGetFirstKid(uint64_t node, int* isDirectory, uint64_t* kid);
ORVSDK_API int cdbGetNextSibling(uint64_t node, int* isDirectory, uint64_t* sibling);
// The size counts only for a file without a source path, which then holds that many zero bytes; a
// negative size is refused in that case. Directories ignore both path and size.
ORVSDK_API int cdbAddISO9660TreeNode(uint64_t parent, unsigned int isDirectory, unsigned int hidden,
                                     const char* sourcePath, _CDB_ISO9660_DATE_TIME* date,
                                     const char* name, int sizeInBytes, uint64_t* node);
// The size is in blocks of 2048 bytes here, unlike the narrow-path function above: 10 means 20480
// bytes of zeros.
ORVSDK_API int cdbAddISO9660TreeNodeW(uint64_t parent, unsigned int isDirectory,
                                      unsigned int hidden, const unsigned short* sourcePath,
                                      _CDB_ISO9660_DATE_TIME* date, const char* name,
                                      unsigned int sizeInBlocks, uint64_t* node);
// The parent must belong to a Rock Ridge file system. The node carries two names, the ISO 9660
// identifier and the Rock Ridge name.
ORVSDK_API int cdbAddRockRidgeTreeNode(uint64_t parent, unsigned int isDirectory,
                                       unsigned int hidden, const char* sourcePath,
                                       _CDB_ISO9660_DATE_TIME* date, const char* isoIdentifier,
                                       const char* rockRidgeName, int sizeInBytes,
                                       const char* pxEntry, const char* furtherEntry,
                                       uint64_t* node);
// Unlinks and destroys the node and its subtree, releasing their handles.
ORVSDK_API int cdbRemoveTreeNode(uint64_t* node);
// Runs the two preparation stages of the file system in order and stops at the first that fails,
// returning its status.
ORVSDK_API int cdbBuildImage(uint64_t fileSystem);
ORVSDK_API int cdbGetImageSizeInLBs(uint64_t fileSystem, int* blocks);
ORVSDK_API int cdbGetImageData(uint64_t fileSystem, int block, void* buffer);
// Works as cdbGetImageData does, with a place for details about the block; a null info is what the
// shorter function passes.
ORVSDK_API int cdbGetImageDataEx(uint64_t fileSystem, int block, void* buffer,
                                 _CDB_FILESYSTEM_CURRENT_DATA_INFO* info);
ORVSDK_API int cdbGetImageDataEx_i(uint64_t fileSystem, int block, void* buffer,
                                   _CDB_FILESYSTEM_CURRENT_DATA_INFO* info);
ORVSDK_API int cdbGetFileLocation(uint64_t node, int* block);
ORVSDK_API int cdbGetFileSizeInLBs(uint64_t node, int* blocks);
// No capacity is passed, so the buffer must have room for the whole identifier and its ending
// zero.
ORVSDK_API int cdbGetFSVolumeIdentifier(uint64_t fileSystem, char* buffer);
ORVSDK_API int cdbPutFSVolumeIdentifier(uint64_t fileSystem, const char* text);
ORVSDK_API int cdbPutFSFirstLBA(uint64_t fileSystem, unsigned int block);
ORVSDK_API int cdbGetFSFirstLBA(uint64_t fileSystem, int* block);
// A null application leaves the present application identifier as it is. File systems without an
// ISO 9660 part are refused.
ORVSDK_API int cdbPutISO9660Labels(uint64_t fileSystem, char* system, char* volumeSet,
                                   char* publisher, char* dataPreparer, char* application,
                                   char* copyrightFile, char* abstractFile,
                                   char* bibliographicFile);
ORVSDK_API int cdbGetISO9660Labels(uint64_t fileSystem, char* system, char* volumeSet,
                                   char* publisher, char* dataPreparer, char* application,
                                   char* copyrightFile, char* abstractFile,
                                   char* bibliographicFile);
ORVSDK_API int cdbGetTreeNodeName(uint64_t node, unsigned short* buffer);
// An empty name is replaced by six underscores, and longer names are cut at 250 units. The
// caller's buffer is not changed.
ORVSDK_API int cdbSetTreeNodeName(uint64_t node, unsigned short* name);
// A bootImage of 0 is accepted and means that no node is given; a directory is refused.
ORVSDK_API int cdbAddISO9660BootImageFile(uint64_t fileSystem, int bootable, int noEmulation,
                                          unsigned char mediaType, unsigned short loadSegment,
                                          unsigned short sectorCount, uint64_t bootImage);
// The short form of the function above, with bootable set to 1 and noEmulation to 0.
ORVSDK_API int cdbPutISO9660BootImageFile(uint64_t fileSystem, unsigned char mediaType,
                                          unsigned short loadSegment, unsigned short sectorCount,
                                          uint64_t bootImage);
ORVSDK_API int cdbAddISO9660BootSectionHeader(uint64_t fileSystem, int lastHeader,
                                              unsigned char platformId, unsigned short entryCount);
// Rewrites name as the file system will write it; an empty name becomes seven
// underscores, so name needs room for 8 units (cdbVerifyNameEx checks that).
ORVSDK_API int cdbVerifyName(uint64_t fileSystem, unsigned short* name, int isDirectory);
// The capacity counts 16-bit units with the ending zero and must be at least 8. A source longer
// than capacity - 1 units is cut, and the source itself stays unchanged.
ORVSDK_API int cdbVerifyNameEx(uint64_t fileSystem, const unsigned short* source, int isDirectory,
                               unsigned short* destination, unsigned int capacity);
ORVSDK_API int cdbGetNodeDirEntryOffset(uint64_t node, unsigned int* sectionBlock,
                                        unsigned int* byteOffset);

ORVSDK_API int cdbCreateJolietFileSystem(unsigned int level, _CDB_ISO9660_DATE_TIME* date,
                                         uint64_t* fileSystem);
// Sizes are in bytes for both Joliet add functions, which differ only in the width of the source
// path. The same rule on negative sizes holds as for the ISO 9660 function with a narrow path.
ORVSDK_API int cdbAddJolietTreeNode(uint64_t parent, unsigned int isDirectory, unsigned int hidden,
                                    const unsigned short* sourcePath, _CDB_ISO9660_DATE_TIME* date,
                                    const char* isoName, const unsigned short* jolietName,
                                    int sizeInBytes, uint64_t* node);
ORVSDK_API int cdbAddJolietTreeNodeA(uint64_t parent, unsigned int isDirectory, unsigned int hidden,
                                     const char* sourcePath, _CDB_ISO9660_DATE_TIME* date,
                                     const char* isoName, const unsigned short* jolietName,
                                     int sizeInBytes, uint64_t* node);
// Joliet file systems only; a handle of another image type gives CDB_INVALID.
ORVSDK_API int cdbPutJolietLabels(uint64_t fileSystem, const unsigned short* volume,
                                  const unsigned short* application, const unsigned short* system,
                                  const unsigned short* volumeSet, const unsigned short* publisher,
                                  const unsigned short* dataPreparer,
                                  const unsigned short* copyrightFile,
                                  const unsigned short* abstractFile,
                                  const unsigned short* bibliographicFile);
ORVSDK_API int cdbGetJolietLabels(uint64_t fileSystem, unsigned short* volume,
                                  unsigned short* application, unsigned short* system,
                                  unsigned short* volumeSet, unsigned short* publisher,
                                  unsigned short* dataPreparer, unsigned short* copyrightFile,
                                  unsigned short* abstractFile, unsigned short* bibliographicFile);

}  // extern "C"

// Image building: UDF and DVD-Video (a UDF image with an ISO 9660 mirror over
// the same blocks). The context must be non-null; nothing else reads it.
// Node sizes are in blocks: a file without a source path holds zeros.
enum _CDB_UDF_VERSION : unsigned int;
// An incomplete type is enough here because only pointers to it are passed. The enum above can be
// passed by value without its enumerators because its underlying type is fixed.
struct _UDF_TIMESTAMP;

extern "C" {

ORVSDK_API int cdbCreateUDFFileSystem(const void* context, _CDB_UDF_VERSION version,
                                      const char* volumeId, _UDF_TIMESTAMP* timestamp,
                                      uint64_t* fileSystem);
ORVSDK_API int cdbCreateDVDFileSystem(const void* context, _CDB_UDF_VERSION version,
                                      const char* volumeId, _UDF_TIMESTAMP* timestamp,
                                      uint64_t* fileSystem);
// The four UDF add functions differ in the character width of path and name: narrow path and name
// here, W widens the path, Unicode the name, and UnicodeW both.
ORVSDK_API int cdbAddUDFTreeNode(uint64_t parent, unsigned int isDirectory, int hidden,
                                 const char* sourcePath, _UDF_TIMESTAMP* timestamp,
                                 const char* name, unsigned int sizeInBlocks, uint64_t* node);
ORVSDK_API int cdbAddUDFTreeNodeW(uint64_t parent, unsigned int isDirectory, int hidden,
                                  const unsigned short* sourcePath, _UDF_TIMESTAMP* timestamp,
                                  const char* name, unsigned int sizeInBlocks, uint64_t* node);
ORVSDK_API int cdbAddUDFTreeNodeUnicode(uint64_t parent, unsigned int isDirectory, int hidden,
                                        const char* sourcePath, _UDF_TIMESTAMP* timestamp,
                                        const unsigned short* name, unsigned int sizeInBlocks,
                                        uint64_t* node);
ORVSDK_API int cdbAddUDFTreeNodeUnicodeW(uint64_t parent, unsigned int isDirectory, int hidden,
                                         const unsigned short* sourcePath,
                                         _UDF_TIMESTAMP* timestamp, const unsigned short* name,
                                         unsigned int sizeInBlocks, uint64_t* node);

}  // extern "C"
