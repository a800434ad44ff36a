// What the chain operations share inside the entry: the merge of one
// increment into its parent, its record and its recovery, and the file
// steps they take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stub1/act_records.h"

class CLogFile;
class CStubMan;
struct _GET_VIRTUAL_DRIVES_ARCHIVE_TREE;
struct _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM;
namespace VD_Arc {
struct VDArc;
struct VDArcListItem;
}  // namespace VD_Arc

namespace VD_ArcSuppOp {
namespace chain {

// The source file whose name the error lines and OrvError carry.
inline constexpr const char kLogSource[] = "orvsdk/src/stub1/vdarc/vdarcsuppop.cpp";

// The request's password (VDArcChainPassword), or "".
const char* Password();

// The folder of a path: the file name and the separator before it cut.
std::string FolderOf(const std::string& path);
std::string NameOf(const std::string& path);
std::string PathOf(const _STUB_FILE_INFO& file);
_STUB_FILE_INFO HostFile(const std::string& path);

// File steps on host paths; each change is a step of the index-file hook,
// where a program that simulates a power cut may end.
bool Exists(const std::string& path);
bool IsFolder(const std::string& path);
bool Rename(const std::string& from, const std::string& to);
bool RemoveFile(const std::string& path);
bool RemoveTree(const std::string& path);
bool SyncFolder(const std::string& path);
// Names in a folder that begin with `prefix` (no case), files only.
std::vector<std::string> FilesWithPrefix(const std::string& folder, const char* prefix);

// The merge record of the chain whose base index file is `baseIndex`.
std::string MergeRecordPath(const std::string& baseIndex);

// Merges the tree item into its parent (steps 1 to 14 of the safe merge,
// in the crash-safe order). `entry` is the item's own list entry.
uint32_t MergeItem(CStubMan* manager, VD_Arc::VDArcListItem* base,
                   _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree, _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM* item,
                   VD_Arc::VDArcListItem* entry, CLogFile* log);

// The records of a merge that are not yet in step with its files: the
// child takes the item's parent, the parent the item's time and pin, the
// item's reference is marked deleted (last). Each step can run again.
// The item's list entry goes, unless it is `keep`.
uint32_t MergeRecords(CStubMan* manager, VD_Arc::VDArcListItem* base, uint32_t itemIndex,
                      uint32_t childIndex, const VD_Arc::VDArcListItem* keep, CLogFile* log);

}  // namespace chain
}  // namespace VD_ArcSuppOp
