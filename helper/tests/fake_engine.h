// A recording fake of the disk engine's three entry points for the
// helper's tests: it serves disk and partition records from a table, keeps
// steps and sessions as the engine does, and records every call with the
// bytes of its record as they were passed in. Offsets are written out here
// as the engine's interface states them, independently of the helper's own
// record definitions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fake_engine {

using Bytes = std::vector<uint8_t>;

struct Call {
    uint64_t handle;
    uint32_t code;
    uint64_t length;
    Bytes bytes;  // the record as passed in; empty without one (and for act 286)
    std::thread::id thread;
};

struct Disk {
    uint64_t handle;  // as the table knows it; live handles carry the session
    Bytes info;       // 3106 bytes, as act 17 answers
    std::vector<uint64_t> primaries;
    std::vector<uint64_t> logicals;
};

struct Limits {
    uint64_t partner = 0;
    uint64_t minSectors = 0;
    uint64_t maxSectors = 0;
    int32_t reason = 0;
};

// One report of the apply (act 262) through the caller's progress table.
struct Report {
    enum Kind { kPercent, kComment, kTeletype } kind;
    uint32_t bar = 0;
    uint32_t percent = 0;
    std::string text;
};
// What the engine's apply sends: operation percents beside the run's, an
// unchanged percent repeated a second later, a step reporting below the
// run, running text with and without its own line end, empty lines, and
// the run's 100 twice.
std::vector<Report> engineLikeReports();

struct Table {
    std::vector<Disk> disks;                // in the computer's order (act 382)
    std::map<uint64_t, Bytes> partitions;   // 2625 bytes each, as act 174 answers
    std::map<uint64_t, Limits> limits;      // act 543
    std::map<uint32_t, uint32_t> results;   // an act's answer in place of its own
    std::map<uint32_t, std::string> texts;  // act 286
    Bytes settings = Bytes(14100);          // acts 7 and 8
    int computerCount = -1;                 // act 382's count byte when not -1
    std::vector<Report> applyReports = engineLikeReports();
    // Act 544 gives the left partition this many sectors, not the ones
    // asked, when not 0: a redistribution that falls short.
    uint64_t redistributeReaches = 0;
};

struct Log {
    std::vector<Call> calls;
    std::vector<std::string> events;  // "init", "done", "act N" in order
    uint32_t initFlags = 0;
    Bytes initRecord;
    std::string initDirectory;                  // working directory at the last stubInit
    std::vector<std::thread::id> entryThreads;  // of stubInit and stubDone
    bool overlapped = false;                    // two calls ran at once
    Bytes progressTable;                        // the last act 289 record
};

Table& table();
Log& log();
// An empty table and log, the first session, no steps.
void reset();
// The acts called, in order.
std::vector<uint32_t> codes();
// The calls of one act.
std::vector<Call> calls(uint32_t code);

// Little-endian fields of a record.
uint64_t get(const Bytes& b, size_t off, size_t width);
void put(Bytes& b, size_t off, size_t width, uint64_t v);
void putText(Bytes& b, size_t off, const std::string& text);
std::string text(const Bytes& b, size_t off, size_t max);

// GPT type GUIDs as the records hold them.
Bytes guid(const char* text);
extern const char* const kEfiType;
extern const char* const kHfsType;
extern const char* const kCoreStorageType;
extern const char* const kApfsType;
extern const char* const kBasicDataType;
extern const char* const kMsReservedType;
extern const char* const kRecoveryType;

// The handle of a table object as the current session gives it out.
uint64_t liveHandle(uint64_t tableHandle);

// The identifier act 313 gives a table handle.
Bytes objectId(uint64_t handle);

struct PartitionDesc {
    const char* type = kBasicDataType;
    uint8_t fsCode = 0;
    uint64_t start = 0;
    uint64_t sectors = 0;
    uint64_t used = 0;
    const char* device = "";
    const char* label = "";
    const char* mount = "";
    uint64_t flags = 0;
    uint32_t windows = 0;
    uint32_t sectorSize = 512;
    const char* csGroupName = "";
    const char* csGroupUuid = "";
};

// Table building: disks with their partitions in table order, chained.
// Acts 21, 183, 332, 340, 513 and 515 to 517 change the table as the
// engine's model would; a free region is a partition with kFreeSpace.
uint64_t addDisk(const char* description, const char* bsdName, uint64_t flags, uint64_t sectors,
                 uint32_t sectorSize = 512, const char* description2 = "");
uint64_t addPartition(uint64_t disk, const PartitionDesc& desc);
void setLimits(uint64_t partition, const Limits& limits);

// Disk flags and partition flags the listing looks at.
inline constexpr uint64_t kGpt = 1ull << 2;
inline constexpr uint64_t kCsLogicalVolumeDisk = 1ull << 34;
inline constexpr uint64_t kApfsContainerDisk = 1ull << 36;
inline constexpr uint64_t kExtended = 1ull << 1;
inline constexpr uint64_t kErroneous = 1ull << 7;
inline constexpr uint64_t kBitLocker = 1ull << 20;
inline constexpr uint64_t kCsLogicalVolume = 1ull << 24;
inline constexpr uint64_t kCsPhysicalVolume = 1ull << 25;
inline constexpr uint64_t kApfsStore = 1ull << 26;
inline constexpr uint64_t kFreeSpace = 1ull << 6;

// The sample Boot Camp disk: EFI, "Macintosh HD" (HFS+, disk0s2, mounted
// at "/", 40 GiB) and "BOOTCAMP" (NTFS, disk0s3, 20 GiB) on a 64 GiB disk0;
// the redistribution allows 20 to 50 GiB for the left partition. `left`
// describes the macOS partition (sampleLeft() unless given); `between`
// lie between it and Windows.
struct BootCamp {
    uint64_t disk, efi, left, right;
};
PartitionDesc sampleLeft();
BootCamp addBootCampDisk(const PartitionDesc& left = sampleLeft(),
                         const std::vector<PartitionDesc>& between = {});

// Named tables for the command-line program built with this fake
// (FAKE_ENGINE_SCENARIO): "bootcamp", "none", "bad-layout", "init-fails",
// "resize-fails". FAKE_ENGINE_EVENTS names a file that gets every event as
// a line.
bool loadScenario(const std::string& name);

}  // namespace fake_engine
