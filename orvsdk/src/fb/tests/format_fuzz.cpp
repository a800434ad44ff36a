// The readers of file-level backup input from a fuzzer: backup headers and
// split headers, data files (records, paths, blocks), meta-information
// blocks, property-bag streams and texts, index dumps of the three map
// kinds, and whole backups, plain and in split volumes, opened by the
// backup storage, their records and data read back. No input may crash,
// read past its bytes or leave a reader answering success with a value it
// did not check. A fixed budget from a fixed seed as a test (ORV_FUZZ_SEED and
// ORV_FUZZ_ROUNDS change it); a libFuzzer target besides in a fuzzer build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/api/result_codes.h"
#include "fb/fb_backup_storage.h"
#include "fb/fb_bag.h"
#include "fb/fb_fimap.h"
#include "fb/fb_format.h"
#include "fb/fb_split_header.h"
#include "fb/fb_storage.h"
#include "format_files.h"
#include "testing/tools.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>
#endif

namespace {

using namespace FB;  // NOLINT

// Aborts rather than using a gtest assertion, because the same readers run in the libFuzzer build,
// which has no gtest and sees an abort as a crash. The message on stderr names the broken rule.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fb fuzz: %s\n", what);
        std::abort();
    }
}

// Tries the same bytes as a backup header and as a split header. An accepted header has to meet
// every limit checked here; a refused one has to give one of two known codes.
void RunHeader(const uint8_t* data, size_t size) {
    CBackupHeader h;
    const uint32_t rc = h.LoadFromFileStart(data, size);
    if (rc == 0) {
        Check(h.HasSignature(), "a header without signature accepted");
        Check(h.version <= kBackupFormatVersion, "a newer version accepted");
        Check(h.parentPathLength <= kStoredPathMax, "a long parent path accepted");
        // The stored byte may be anything in damaged input, yet a loaded header has to show the
        // flag as 0, since it describes only a writer at work in memory.
        Check(h.openForWriting == 0, "the open flag read from disk");
    } else {
        Check(rc == api::kFbCorrupted || rc == api::kFbNewerVersion, "header code");
    }
    const CSplitHeader split(data, size);
    // An invalid split header passes unconditionally; a valid one has to carry the 16 signature
    // bytes after the 4-byte size.
    Check(!split.valid || std::memcmp(split.header + 4, kBackupSignature, 16) == 0,
          "split header without signature");
}

// Reads up to 16 records with up to 4 blocks after each, all from one file position that the
// record reader and the codec move along in turn. The two bounds keep the work small whatever the
// input says.
void RunDataFile(const uint8_t* data, size_t size, uint32_t version, bool password) {
    CSmartPtr<fbtest::CMemFile> file(new fbtest::CMemFile(std::vector<uint8_t>(data, data + size)));
    CBlockCodec codec(6, password ? String("pw") : String());
    // Sized for the longest plain block and used again for each one, so a block that decodes to
    // more would write past it.
    std::vector<uint8_t> plain(kBlockPlainMax);
    // Records and blocks in turn, as a reader walks a data file.
    for (int i = 0; i < 16; ++i) {
        CFileRecord record;
        String path;
        // The first refused record ends the walk: without its length there is no telling where the
        // next one begins.
        const uint32_t rc = ReadFileRecord(file, version, &record, &path);
        if (rc != 0) {
            Check(rc == api::kFbCorrupted, "record code");
            break;
        }
        Check(path.size() == record.pathLength && path.size() <= kStoredPathMax, "path length");
        for (int b = 0; b < 4; ++b) {
            // Set to 1 so that the check for 0 after a refusal shows that ReadBlock itself cleared
            // the length.
            uint32_t n = 1;
            uint32_t stored = 0;
            const uint32_t brc = codec.ReadBlock(file, plain.data(), &n, &stored);
            if (brc != 0) {
                Check(brc == api::kFbCannotDecode, "block code");
                Check(n == 0, "length of a refused block");
                // Leaves both loops, since the position after a refused block is not known to be
                // the start of anything.
                return;
            }
            Check(n <= kBlockPlainMax, "block length");
            Check(stored <= kBlockBufferSize, "stored length");
            // An empty block ends this object's data, and the next record is read from there.
            if (n == 0) {
                break;
            }
        }
    }
}

void RunMetaInfo(const uint8_t* data, size_t size) {
    StringList entries;
    // A block that loads must store back to exactly the same bytes, so the loader may not overlook
    // stray bytes or accept a second spelling of the same entries. The list goes through
    // StoreMetaInfoBlock, the counterpart of the loader.
    if (LoadMetaInfoBlock(data, size, &entries) == 0) {
        std::vector<uint8_t> again;
        StoreMetaInfoBlock(entries, &again);
        Check(again.size() == size && std::memcmp(again.data(), data, size) == 0,
              "meta-information block does not store back to its bytes");
    }
    // The same bytes once more, now through the loader that reads from a file into a property bag.
    CSmartPtr<fbtest::CMemFile> file(new fbtest::CMemFile(std::vector<uint8_t>(data, data + size)));
    CSmartPtr<IPropertyBag> bag;
    Check(CreatePropertyBag(&bag) == 0, "bag");
    CInfoExtent extent{uint32_t(size)};
    // The extent is told the full input size, so there are two right answers: 0 for nothing
    // loaded, or that whole size. Anything between would mean a block taken in part.
    const uint32_t got = extent.Load(file, bag, 0);
    Check(got == 0 || got == size, "meta-information size");
}

void RunBag(const uint8_t* data, size_t size, bool text) {
    CSmartPtr<IPropertyBag> bag;
    Check(CreatePropertyBag(&bag) == 0, "bag");
    CSmartPtr<ISerial> serial;
    Check(serial.QueryFrom(bag.get(), IID_ISerial) == 0, "serial");
    if (text) {
        // The input has no terminating NUL and the text reader takes only a pointer, so the copy
        // supplies one. A NUL inside the input simply ends the text early.
        const std::string s(reinterpret_cast<const char*>(data), size);
        // The answer is not looked at. The bag is saved afterwards either way, so even what a
        // refused load left in it has to be fit for saving.
        serial->LoadFromTextStream(s.c_str());
        char* out = nullptr;
        if (serial->SaveToTextStream(&out) == 0 && out != nullptr) {
            // The stream was allocated by the serial object and goes back to it; freeing it any
            // other way would depend on how it was allocated.
            serial->FreeStream(out);
        }
    } else {
        serial->LoadFromStream(data, uint32_t(size));
        uint8_t* out = nullptr;
        uint32_t length = 0;
        if (serial->SaveToStream(&out, &length) == 0 && out != nullptr) {
            serial->FreeStream(out);
        }
    }
}

// The input is a 32-bit little-endian record count followed by the dump itself; fewer than 4 bytes
// hold no count and are skipped.
void RunMapDump(const uint8_t* data, size_t size, int kind) {
    if (size < 4) {
        return;
    }
    CSmartPtr<IFIMap> map;
    Check(CreateFIMap(kind, &map) == 0, "map");
    CSmartPtr<fbtest::CMemFile> file(
        new fbtest::CMemFile(std::vector<uint8_t>(data + 4, data + size)));
    // Keeps the count between 0 and 63, so a damaged one cannot ask for billions of records: 65
    // becomes 1. It may still promise more than the dump holds, which the loader has to notice.
    uint32_t count = GetLE32(data) % 64;
    map->Load(file, &count);
    uint32_t again = 0;
    // With no file given this only goes over the map and counts, which visits whatever the load
    // left behind, complete or not.
    map->Dump(nullptr, &again);
}

// A folder of its own for the backups the storage opens, in memory where
// there is a tmpfs (every close syncs).
const std::string& Folder() {
    // Made on the first call and kept for the whole process, so successive inputs write over the
    // same files. access returns 0 when the folder exists and can be written.
    static plat::testing::TempDir dir(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr);
    return dir.path();
}

// Walks the index below a node, reading each object's information and
// data, at most `budget` objects.
void Walk(IBackupStorage* backup, const String& path, int depth, int* budget) {
    CSmartPtr<IFileSystemEnum> list;
    // A damaged index can name a folder as its own descendant, so the depth is limited as well as
    // the number of objects.
    if (depth > 8 || backup->GetLogicalDirEnum(path, &list) != 0 || !list) {
        return;
    }
    std::vector<uint8_t> buffer(kBlockPlainMax);
    for (;;) {
        // The budget is shared by all levels through the pointer, which bounds the walk as a
        // whole. Starting at 64, the 65th attempt makes it negative, and each caller then stops at
        // this same test on its way back.
        if (--*budget < 0) {
            return;
        }
        CSmartPtr<IFileSystemObject> object;
        if (list->GetNext(&object) != 0 || !object) {
            return;
        }
        // Folders on the way to a stored object may have no record.
        FILE_INFO info;
        const String own = object->GetPath();
        if (object->GetInfo(&info) != 0) {
            // Without a record there are no attributes to ask, so the trailing slash of the
            // object's own path tells a folder from a file.
            if (own.endsWith('/')) {
                Walk(backup, own, depth + 1, budget);
            }
            continue;
        }
        CSmartPtr<IFile> file;
        // Whatever can be had as a file and opened is read as one; only the rest is considered as
        // a folder below.
        if (file.QueryFrom(object.get(), IID_IFile) == 0 && file->Open(kAccessRead, 1) == 0) {
            // At most 8 blocks per object, as a damaged size or block chain could otherwise keep
            // the reader busy for long.
            for (int b = 0; b < 8; ++b) {
                uint32_t n = 0;
                if (file->LogicalRead(buffer.data(), kBlockPlainMax, &n) != 0 || n == 0) {
                    break;
                }
                Check(n <= kBlockPlainMax, "a data block longer than a block");
            }
            file->Close();
        } else if ((info.attributes & FB_ATTR_DIRECTORY) != 0 && !info.path.empty()) {
            // Here the record was readable, so the descent uses the path stored in it, which is
            // input too and may point anywhere in the index.
            Walk(backup, info.path, depth + 1, budget);
        }
    }
}

// The input holds the metadata file's length, the metadata file and the
// data file.
void RunBackup(const uint8_t* data, size_t size) {
    if (size < 4) {
        return;
    }
    // The remainder always fits what follows the length. With 104 bytes of input the divisor is
    // 101, giving 0 to 100 for the 100 bytes left; with exactly 4 it is 1, giving 0.
    const size_t metaSize = GetLE32(data) % (size - 3);
    const std::string dir = Folder();
    const std::string meta(reinterpret_cast<const char*>(data + 4), metaSize);
    const std::string vfi(reinterpret_cast<const char*>(data + 4 + metaSize), size - 4 - metaSize);
    // Both files are written for each input, even when empty, so nothing of the previous input
    // remains in the shared folder.
    Check(plat::testing::WriteFile(dir + "/archive.vfp", meta), "write archive.vfp");
    Check(plat::testing::WriteFile(dir + "/archive.vfi", vfi), "write archive.vfi");
    CSmartPtr<IBackupStorage> backup;
    Check(CreateBackupStorage(nullptr, &backup) == 0, "storage");
    CSmartPtr<IStorage> storage;
    Check(storage.QueryFrom(backup.get(), IID_IStorage) == 0, "IStorage");
    if (storage->Open(String(dir + "/archive.vfi"), kBackupOpenRead, 1, nullptr, nullptr,
                      nullptr) == 0) {
        int budget = 64;
        Walk(backup, String("*/"), 0, &budget);
    }
    // Called after a failed open as well, and before the files are compared, so that anything done
    // on closing is covered by the comparison.
    storage->Close();
    // A reader never writes.
    Check(plat::testing::ReadFile(dir + "/archive.vfp") == meta, "archive.vfp changed");
    Check(plat::testing::ReadFile(dir + "/archive.vfi") == vfi, "archive.vfi changed");
}

// The files of a split backup, each taken from the input as a 16-bit
// length and that many bytes; those the input does not reach are absent.
const char* const kSplitNames[] = {"archive.vfp", "archive.p_1", "archive.p_2", "archive.vfi",
                                   "archive.001", "archive.002", "archive.003"};

void RunSplitBackup(const uint8_t* data, size_t size) {
    // A subfolder keeps these volumes apart from the files RunBackup writes, as both use the names
    // archive.vfp and archive.vfi. From the second input on it exists already, and mkdir's failure
    // is ignored.
    const std::string dir = Folder() + "/split";
    ::mkdir(dir.c_str(), 0700);
    std::vector<std::string> files;
    size_t at = 0;
    for (const char* name : kSplitNames) {
        const std::string path = dir + "/" + name;
        // The subtraction cannot wrap, because each length taken below is capped to what is left.
        // Once fewer than 2 bytes remain, the volume is removed in case an earlier input left one.
        if (size - at < 2) {
            ::unlink(path.c_str());
            // An empty entry keeps the list in step with kSplitNames for the comparison at the
            // end, where a missing file is expected to read as empty.
            files.emplace_back();
            continue;
        }
        // A length beyond the input is cut to the bytes there are: with 5 bytes left and a length
        // of 65535, the volume gets 3.
        const size_t n = std::min<size_t>(GetLE16(data + at), size - at - 2);
        files.emplace_back(reinterpret_cast<const char*>(data + at + 2), n);
        Check(plat::testing::WriteFile(path, files.back()), "write a volume");
        at += 2 + n;
    }
    CSmartPtr<IBackupStorage> backup;
    Check(CreateBackupStorage(nullptr, &backup) == 0, "storage");
    CSmartPtr<IStorage> storage;
    Check(storage.QueryFrom(backup.get(), IID_IStorage) == 0, "IStorage");
    if (storage->Open(String(dir + "/archive.vfi"), kBackupOpenRead, 1, nullptr, nullptr,
                      nullptr) == 0) {
        int budget = 64;
        Walk(backup, String("*/"), 0, &budget);
    }
    storage->Close();
    for (size_t i = 0; i < files.size(); ++i) {
        Check(plat::testing::ReadFile(dir + "/" + kSplitNames[i]) == files[i], "a volume changed");
    }
}

// The first byte picks the reader; the rest is its input.
void RunOne(const uint8_t* data, size_t size) {
    if (size == 0) {
        return;
    }
    const uint8_t pick = data[0];
    data += 1;
    size -= 1;
    // The remainder picks the reader, while for data files two higher bits of the same byte choose
    // the variant. 1 means version 2 without a password, 21 (0x15) version 1 without, 41 (0x29)
    // version 2 with one, and 51 (0x33) version 1 with one.
    switch (pick % 10) {
        case 0:
            RunHeader(data, size);
            break;
        case 1:
            RunDataFile(data, size, (pick & 0x10) != 0 ? 1 : 2, (pick & 0x20) != 0);
            break;
        case 2:
            RunMetaInfo(data, size);
            break;
        case 3:
            RunBag(data, size, false);
            break;
        case 4:
            RunBag(data, size, true);
            break;
        case 5:
        case 6:
        case 7:
            // Remainders 5, 6 and 7 become map kinds 1, 2 and 3.
            RunMapDump(data, size, 1 + pick % 10 - 5);
            break;
        case 8:
            RunBackup(data, size);
            break;
        case 9:
            RunSplitBackup(data, size);
            break;
        default:
            break;
    }
}

}  // namespace

#ifdef ORV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunOne(data, size);
    return 0;
}
#else
namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    // Base 0 lets strtoul take decimal, 0x hexadecimal and leading-zero octal, so "0x10" is 16. An
    // unset or empty variable gives the fallback; text that is no number gives 0.
    return v != nullptr && v[0] != '\0' ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

// The files of a real backup of two files (the second empty), by name;
// none when it could not be made.
std::map<std::string, std::string> MakeBackup(uint32_t split) {
    std::map<std::string, std::string> files;
    plat::testing::TempDir dir;
    std::string a(3000, 'x');
    // Breaks the run of equal bytes at every seventh place, so the contents both repeat and vary.
    for (size_t i = 0; i < a.size(); i += 7) {
        a[i] = char(i * 31);
    }
    plat::testing::WriteFile(dir / "a", a);
    plat::testing::WriteFile(dir / "b", "");
    CSmartPtr<IPropertyBag> bag;
    CreatePropertyBag(&bag);
    bag->Write(FB_PROPERTY_FILESPLIT_SIZE, Variant(split));
    CSmartPtr<IBackupStorage> backup;
    CreateBackupStorage(nullptr, &backup);
    CSmartPtr<IStorage> storage;
    storage.QueryFrom(backup.get(), IID_IStorage);
    CSmartPtr<IFIMap> map;
    CSmartPtr<CMetaStorage> live(new CMetaStorage());
    // The order matters: storage is tested before it is used, and the backup is created before the
    // live file system is opened. Any failure gives an empty result, which Seeds takes as no
    // backup made.
    if (!storage ||
        storage->Open(String(dir / "archive.vfi"), kBackupCreate, 0, bag, nullptr, &map) != 0 ||
        live->Open(String("/"), 0, 0, bag, nullptr, nullptr) != 0) {
        return files;
    }
    for (const char* name : {"a", "b"}) {
        CSmartPtr<IFileSystemObject> source;
        if (live->BindToFSObject(String(dir / name), &source) == 0) {
            storage->CopyFileToStorage(source, nullptr, 0);
        }
    }
    uint32_t count = 0;
    // Dumping to no file yields the size and record count of the index. Both go into the bag that
    // the storage was opened with, ahead of CommitMetaData.
    const uint64_t size = map ? map->Dump(nullptr, &count) : 0;
    bag->Write(10, Variant(size));
    bag->Write(51, Variant(count));
    // Kept until after Close, so the storage is closed whether or not the commit succeeded.
    const uint32_t rc = backup->CommitMetaData();
    storage->Close();
    if (rc != 0) {
        return files;
    }
    // Read while the temporary folder still exists; it goes away on return. Volumes that were not
    // made read as empty and are left out.
    for (const char* name : kSplitNames) {
        const std::string bytes = plat::testing::ReadFile(dir / name);
        if (!bytes.empty()) {
            files[name] = bytes;
        }
    }
    return files;
}

// Valid inputs of every reader, to be damaged.
std::vector<std::vector<uint8_t> > Seeds() {
    // Byte 0 of a seed is the selector that RunOne takes off, and the rest is laid out as the
    // chosen reader expects it.
    std::vector<std::vector<uint8_t> > seeds;
    {
        std::vector<uint8_t> s(1 + 8 + kBackupHeaderSize);
        s[0] = 0;
        // The chunk header takes bytes 1 to 8 after the selector, and the backup header begins at
        // byte 9, as in the first volume of a split backup.
        CSplitChunkHeader(0).Store(s.data() + 1);
        CBackupHeader h;
        h.parentPathLength = 10;
        h.Store(s.data() + 9);
        seeds.push_back(s);
        seeds.push_back(std::vector<uint8_t>(s.begin() + 8, s.end()));
        seeds.back()[0] = 6;
    }
    {
        CSmartPtr<fbtest::CMemFile> file(new fbtest::CMemFile());
        CBlockCodec codec(6);
        FILE_INFO info;
        info.dataStored = 1;
        WriteFileRecord(file, info, 87, String("/a/b/c"));
        // More than one block can hold, so the data is stored as a full block and a shorter one.
        std::vector<uint8_t> plain(70000);
        for (size_t i = 0; i < plain.size(); ++i) {
            plain[i] = uint8_t(i * 7 % 13);
        }
        uint32_t w = 0;
        codec.WriteBlock(file, plain.data(), kBlockPlainMax, &w);
        codec.WriteBlock(file, plain.data(), uint32_t(plain.size() - kBlockPlainMax), &w);
        WriteFileRecord(file, info, 0, String("/a/d/"));
        std::vector<uint8_t> s = {1};
        s.insert(s.end(), file->Bytes().begin(), file->Bytes().end());
        seeds.push_back(s);
    }
    {
        std::vector<uint8_t> block;
        StoreMetaInfoBlock({">>CS=pbkdf2-sha256:1:00:00", "<<CT=1", "backupComment=x"}, &block);
        std::vector<uint8_t> s = {2};
        s.insert(s.end(), block.begin(), block.end());
        seeds.push_back(s);
    }
    {
        // One value of each of several types, a string, a list, a number and a date, saved as a
        // binary stream for selector 3 and as text for selector 4.
        CSmartPtr<IPropertyBag> bag;
        CreatePropertyBag(&bag);
        bag->Write(FB_PROPERTY_ARCHIVE_PATH, Variant(String("/b/archive.vfi")));
        bag->Write(FB_PROPERTY_META_DATA, Variant(StringList{"a=b", "c=d"}));
        bag->Write(FB_PROPERTY_FILESPLIT_SIZE, Variant(1000u));
        bag->Write(FB_PROPERTY_CREATION_TIME, Variant::fromDate(kDateUnixEpoch));
        CSmartPtr<ISerial> serial;
        serial.QueryFrom(bag.get(), IID_ISerial);
        uint8_t* out = nullptr;
        uint32_t length = 0;
        if (serial && serial->SaveToStream(&out, &length) == 0) {
            std::vector<uint8_t> s = {3};
            s.insert(s.end(), out, out + length);
            seeds.push_back(s);
            serial->FreeStream(out);
        }
        char* text = nullptr;
        if (serial && serial->SaveToTextStream(&text) == 0) {
            std::vector<uint8_t> s = {4};
            // The terminating NUL is left out, since RunBag adds one of its own.
            s.insert(s.end(), text, text + std::strlen(text));
            seeds.push_back(s);
            serial->FreeStream(text);
        }
    }
    for (int kind = 1; kind <= 3; ++kind) {
        CSmartPtr<IFIMap> map;
        CreateFIMap(kind, &map);
        if (!map) {
            continue;
        }
        const char* names[] = {"/", "home/", "u/", "a.txt", "b\xC3\xA9"};
        // Each name becomes a child of the one before, giving a chain five levels deep; the last
        // name has a two-byte UTF-8 character.
        CSmartPtr<IFIMap> node = map;
        for (const char* n : names) {
            CSmartPtr<IFIMap> child = node->GetItem(String(n));
            if (!child) {
                break;
            }
            child->SetParms(100, 200, 30, 0x10, 2);
            node = child;
        }
        // A second child below "/" makes the map branch, so the dump holds siblings as well as a
        // chain.
        map->GetItem(String("/"))->GetItem(String("other"))->SetParms(5, 6, 7, 0, 0);
        CSmartPtr<fbtest::CMemFile> file(new fbtest::CMemFile());
        uint32_t count = 0;
        map->Dump(file, &count);
        // The inverse of the mapping in RunOne: kind 1 gets selector 5, kind 3 gets 7. The four
        // zero bytes make room for the count.
        std::vector<uint8_t> s = {uint8_t(5 + kind - 1), 0, 0, 0, 0};
        PutLE32(s.data() + 1, count);
        s.insert(s.end(), file->Bytes().begin(), file->Bytes().end());
        seeds.push_back(s);
    }
    for (uint32_t split : {0u, 200u}) {
        const auto files = MakeBackup(split);
        if (files.empty()) {
            continue;
        }
        std::vector<uint8_t> s;
        if (split == 0) {
            const std::string& meta = files.at("archive.vfp");
            const std::string& vfi = files.at("archive.vfi");
            s = {8, 0, 0, 0, 0};
            // Survives the remainder in RunBackup unchanged. With 100 bytes of metadata and 50 of
            // data, the reader sees 154 bytes and computes 100 % 151, which is 100.
            PutLE32(s.data() + 1, uint32_t(meta.size()));
            s.insert(s.end(), meta.begin(), meta.end());
            s.insert(s.end(), vfi.begin(), vfi.end());
        } else {
            s = {9};
            for (const char* name : kSplitNames) {
                const auto it = files.find(name);
                const std::string bytes = it == files.end() ? std::string() : it->second;
                // Low byte first, as GetLE16 reads it: 300 is stored as 0x2C, 0x01. A file that
                // was not made gets length 0, and RunSplitBackup then writes an empty file for it.
                const uint8_t length[2] = {uint8_t(bytes.size()), uint8_t(bytes.size() >> 8)};
                s.insert(s.end(), length, length + 2);
                s.insert(s.end(), bytes.begin(), bytes.end());
            }
        }
        seeds.push_back(s);
    }
    return seeds;
}

// Splices of random bytes, 16- and 32-bit boundary values and cuts into
// the seeds, and wholly random inputs.
TEST(FbFuzz, FixedBudget) {
    // The output of mt19937 is fixed by the C++ standard, so the same seed and number of rounds
    // repeat the same choices.
    std::mt19937 rng(EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvNumber("ORV_FUZZ_ROUNDS", 20000);
    const auto seeds = Seeds();
    ASSERT_GE(seeds.size(), 10u);
    // Seeds leaves out a backup it could not make, which would quietly drop that reader's valid
    // input; these checks rely on the two backups being added last.
    ASSERT_EQ(seeds[seeds.size() - 2][0], 8) << "the backup seed was made";
    ASSERT_EQ(seeds.back()[0], 9) << "the split backup seed was made";
    // Small numbers, powers of two with their neighbours, and limits of the formats: 145 is the
    // length of a backup header, 153 that with a chunk header before it, and 1023 the longest
    // stored path.
    static const uint32_t kValues[] = {0,     1,     3,     4,     8,          144,       145,
                                       153,   511,   512,   1023,  1024,       61152,     61153,
                                       61226, 61227, 65535, 65536, 0x7FFFFFFF, 0xFFFFFFFF};
    for (uint32_t i = 0; i < rounds; ++i) {
        std::vector<uint8_t> input;
        // One input in eight is wholly random, 1 to 400 bytes, so its selector is random too and
        // can reach the version and password variants.
        if (rng() % 8 == 0) {
            input.resize(1 + rng() % 400);
            for (auto& b : input) {
                b = uint8_t(rng());
            }
        } else {
            input = seeds[rng() % seeds.size()];
            for (int e = 1 + int(rng() % 4); e > 0; --e) {
                // A cut may leave only the selector; the remainder by size - 1 below would then be
                // a division by zero.
                if (input.size() < 2) {
                    break;
                }
                // Starts at 1, so an edit does not touch the selector and the seed still goes to
                // the same reader.
                const size_t at = 1 + rng() % (input.size() - 1);
                switch (rng() % 4) {
                    case 0:
                        input[at] = uint8_t(rng());
                        break;
                    case 1: {
                        const uint32_t v = kValues[rng() % (sizeof kValues / sizeof kValues[0])];
                        // Little-endian, as the formats store numbers, and clipped at the end of
                        // the input. 65535 is written as FF FF 00 00, or as FF FF alone when two
                        // bytes are left.
                        for (size_t k = 0; k < 4 && at + k < input.size(); ++k) {
                            input[at + k] = uint8_t(v >> (8 * k));
                        }
                        break;
                    }
                    case 2:
                        input.resize(at);
                        break;
                    default:
                        input[at] ^= uint8_t(1u << (rng() % 8));
                        break;
                }
            }
        }
        RunOne(input.data(), input.size());
    }
}

}  // namespace
#endif
