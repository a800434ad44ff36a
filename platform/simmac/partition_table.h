// A read-only reader of the partition tables that macOS publishes as disk
// slices: GPT (behind a protective or hybrid MBR) and, for disks without GPT,
// MBR with its extended chain. The numbers are macOS's: GPT entry k is slice
// k + 1; MBR slots are slices 1 to 4 and logical partitions 5 on, in chain
// order. Empty entries keep their numbers, so numbering can have gaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plat::simmac {

enum class Scheme { kNone, kGpt, kMbr };

struct Partition {
    uint32_t number = 0;  // M of diskNsM
    uint64_t first_block = 0;
    uint64_t block_count = 0;
    uint64_t offset = 0;  // bytes from the start of the disk
    uint64_t length = 0;  // bytes
    // IOMedia "Content": the GPT type GUID in upper case, or for MBR the
    // scheme's name of the type byte ("DOS_FAT_32", "Windows_NTFS", ...).
    std::string content;
    std::string type_guid;    // GPT
    std::string unique_guid;  // GPT
    std::string name;         // GPT, UTF-8
    uint64_t attributes = 0;  // GPT
    uint8_t mbr_type = 0;     // MBR, or the hybrid MBR's slot of a GPT entry
    bool active = false;      // MBR boot flag
    bool logical = false;     // MBR logical partition
};

struct PartitionTable {
    Scheme scheme = Scheme::kNone;
    std::vector<Partition> partitions;  // in number order
    std::string disk_guid;              // GPT
    bool hybrid_mbr = false;            // GPT whose MBR also lists partitions
    bool from_backup = false;           // GPT read from its backup header
    // What was wrong and left out; a table that could not be read at all
    // gives kNone and its reason here.
    std::vector<std::string> warnings;
};

// Reads `length` bytes at `offset` of the disk; false on an I/O error.
using ReadAt = std::function<bool(uint64_t offset, void* buffer, size_t length)>;

// Reads the table of a disk of `disk_bytes` bytes with `block_size`-byte
// blocks. Damaged tables are not errors: they give kNone or leave entries
// out, with warnings. Only an I/O failure answers nothing (and `error`).
std::optional<PartitionTable> ReadPartitionTable(const ReadAt& read, uint64_t disk_bytes,
                                                 uint32_t block_size, std::string* error);

// IOMedia "Content" of an MBR type byte.
std::string MbrContent(uint8_t type);

}  // namespace plat::simmac
