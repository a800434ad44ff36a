// Caller-given archive handles and archive read/write block values, resolved
// through the engine's own tables; and bounded reads of act records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "arcdir/arcdir_table.h"

class CArchive;
class CArcRWBlock;

// The archive a caller's handle names: a live engine object of an archive
// kind (10, 12, 13, 14) that is valid and listed in the engine's list of
// open archives. Null for anything else; the value is never dereferenced.
CArchive* ArcFromHandle(uint64_t handle);

// The blocks act 320 handed out. Acts 320 and 321 take back only values of
// this table, so a caller's number is never taken for a pointer.
// Records a new block and answers the value the caller gets (0 when the
// table cannot take it: the caller then destroys the block).
uint64_t ArcBlockTableAdd(CArcRWBlock* block);
bool ArcBlockTableHas(uint64_t value);
// Removes a block from the table and gives it back; null for a value the
// table does not hold.
CArcRWBlock* ArcBlockTableTake(uint64_t value);
// Blocks still handed out.
size_t ArcBlockTableCount();

// Acts 318 and 328 take records that are objects or pointers in the
// caller's memory, so they answer only engine code: the dispatcher refuses
// them (0x10093) unless the calling thread holds this scope, which the
// public stubAct never does.
class ArcInternalActScope {
public:
    ArcInternalActScope();
    ~ArcInternalActScope();
    ArcInternalActScope(const ArcInternalActScope&) = delete;
    ArcInternalActScope& operator=(const ArcInternalActScope&) = delete;
    static bool Active();
};

// Inserts the row or updates the row with the same archive identifier in
// one transaction of the archive table; a row without an identifier changes
// nothing. 0, or the table's error.
uint32_t ArcPutDirectoryRow(const ArchiveDirectory::FieldList& row);

// A text field of a record: up to its first NUL, at most `room` bytes and
// never past `length`. Empty when the field starts beyond the record.
std::string ArcRecordText(const void* record, size_t length, size_t offset, size_t room);
// The two NUL-ended names after a get-handle record's fixed part (index
// file name, then archive file name), read within the record length.
void ArcRecordNames(const void* record, size_t length, std::string* indexName,
                    std::string* archiveName);

// Fields of the acts' packed records, in the engine's byte order.
namespace arc_record {
inline uint64_t Load64(const void* record, size_t off) {
    uint64_t v = 0;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + off, 8);
    return v;
}
inline void Store64(void* record, size_t off, uint64_t v) {
    std::memcpy(static_cast<uint8_t*>(record) + off, &v, 8);
}
inline void Store32(void* record, size_t off, uint32_t v) {
    std::memcpy(static_cast<uint8_t*>(record) + off, &v, 4);
}
}  // namespace arc_record
