// libFuzzer harness over the structures of the first megabytes of a VHDX
// file: the file identifier, both headers, both region tables, the metadata
// table and its items, and the parent locator with the paths and linkage it
// gives. The input is the start of the file. Whatever reads, it is then
// written once: a header update and a metadata item, so that the allocator
// runs over the ranges the input lists.
//
// Run with -seed_structs=DIR first to write seed files into DIR, made by
// the classes under test: with and without a parent locator.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imagemgm/base/imfile.h"
#include "imagemgm/fuzz/fuzz_support.h"
#include "imagemgm/vhdx/vhdx_base.h"

namespace {

using imagemgm::GUID;
using namespace imagemgm::VHDX;

// Built on the first call and kept for the life of the process. Seeds and inputs share its file
// provider, and each input reuses its one path, so runs in a process have to follow one another.
imagemgm_fuzz::ScratchFile& HarnessServices() {
    static imagemgm_fuzz::ScratchFile s =
        imagemgm_fuzz::MakeScratchFile("vhdx_struct_fuzz", ".vhdx");
    return s;
}

// MakeSeed places the metadata region here. Structures starts from the same offset, so the
// metadata of an input whose region tables are damaged can still be reached.
constexpr uint64_t kMetadataAt = kMiB;

// A failed open or create comes back as nullptr, with the result code dropped. On success the
// caller has to call Close on the file.
imagemgm::IMultiPartFile* OpenFile(const std::string& path, bool create, api::ILog* log) {
    imagemgm_fuzz::Providers& p = imagemgm_fuzz::SharedProviders();
    imagemgm::IMultiPartFile* file = nullptr;
    api::Result r =
        create ? imagemgm::CreateImageFileEx(p.mm, log, HarnessServices().files, path.c_str(), 0,
                                             &file)
               : imagemgm::OpenImageFileEx(p.mm, log, HarnessServices().files, path.c_str(),
                                           api::kFileRead | api::kFileWrite, &file);
    return r == api::kOk ? file : nullptr;
}

// A small image's structures: identifier, headers, both region tables,
// the metadata items a differencing image carries or a plain one does.
bool MakeSeed(const std::string& path, bool withParent) {
    imagemgm_fuzz::Providers& p = imagemgm_fuzz::SharedProviders();
    imagemgm::IMultiPartFile* file = OpenFile(path, true, nullptr);
    if (file == nullptr) {
        return false;
    }
    // Each step below is chained with ok, so the first failure skips the later ones, yet control
    // still reaches Close at the end.
    bool ok = true;
    FileIdentifier id = {};
    std::memcpy(id.signature, kFileIdentifierSignature, 8);
    id.creator[0] = 'o';
    FileIdentifierManager ids(p.mm, nullptr);
    ok = ok && ids.Init(file) == api::kOk && ids.Write(id) == api::kOk;
    HeaderManager headers(p.mm, nullptr);
    Header h = {};
    // The regions lie end to end, 1 MiB each: metadata at 1 MiB, the BAT at 2 MiB, the log at 3
    // MiB. Moving one means checking that it does not run into its neighbour.
    h.logOffset = 3 * kMiB;
    h.logLength = static_cast<uint32_t>(kMiB);
    ok = ok && headers.Init(file) == api::kOk && headers.WriteHeader(&h, true) == api::kOk;
    RegionTableComposite regions(p.mm, nullptr);
    // The file is new and has no region tables yet, hence true; Structures passes false for an
    // input that brings its own. Flush comes after both locations are set, so that the tables list
    // both.
    ok = ok && regions.Init(file, true) == api::kOk &&
         regions.SetRegionLocation(REGION_TBL_ENTRY_GUID_METADATA,
                                   {REGION_TBL_ENTRY_GUID_METADATA, kMetadataAt,
                                    static_cast<uint32_t>(kMiB), 1}) == api::kOk &&
         regions.SetRegionLocation(
             REGION_TBL_ENTRY_GUID_BAT,
             {REGION_TBL_ENTRY_GUID_BAT, 2 * kMiB, static_cast<uint32_t>(kMiB), 1}) == api::kOk &&
         regions.Flush() == api::kOk;
    MetadataManager md(p.mm, nullptr);
    // Blocks of 32 MiB on a 64 MiB disk make two blocks. The parent flag has to agree with the
    // locator item written below, which is added under the same withParent.
    MetadataItemFileParametres params = {static_cast<uint32_t>(32 * kMiB),
                                         withParent ? kFileParamsHasParent : 0u};
    MetadataItemDiskSize size = {64 * kMiB};
    MetadataItemVdLogicalSectorSize logical = {512};
    MetadataItemVdPhysicalSectorSize physical = {4096};
    MetadataItemPage83Data page = {{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}};
    // The lengths are those the format gives these items: 8 bytes for the file parameters and the
    // disk size, 4 for a sector size, 16 for the page 83 identifier.
    ok = ok && md.Init(file, kMetadataAt, true) == api::kOk &&
         md.WriteMetadata(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, &params, 8) == api::kOk &&
         md.WriteMetadata(METADATA_TBL_ENTRY_GUID_VDISK_SIZE, &size, 8) == api::kOk &&
         md.WriteMetadata(METADATA_TBL_ENTRY_GUID_LOG_SECT_SIZE, &logical, 4) == api::kOk &&
         md.WriteMetadata(METADATA_TBL_ENTRY_GUID_PHYS_SECT_SIZE, &physical, 4) == api::kOk &&
         md.WriteMetadata(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, &page, 16) == api::kOk;
    if (ok && withParent) {
        ParentLocatorCache cache(p.mm, nullptr);
        cache.SetLocatorType(PARENT_LOCATOR_TYPE_VHDX_GUID);
        ParentLocatorAdapter adapter(p.mm, nullptr);
        size_t length = 0;
        std::vector<uint8_t> item;
        // The adapter fills the cache, so the length is asked for last, once type, path and
        // linkage are in. The parent lies below the child's own folder, as base/parent.vhdx.
        ok = adapter.Init(&cache, "/seed/child.vhdx") == api::kOk &&
             adapter.SetParentPath("/seed/base/parent.vhdx") == api::kOk &&
             adapter.SetWriteGuid(page.pageId) == api::kOk &&
             cache.GetLengthOfExternalForm(length) == api::kOk;
        // If the chain stopped before the length call, length is still 0, the item stays empty and
        // Export is not reached.
        item.resize(length);
        ok = ok && cache.Export(item.data(), item.size(), length) == api::kOk &&
             md.WriteMetadata(METADATA_TBL_ENTRY_GUID_PARENT_LOCATOR, item.data(), length) ==
                 api::kOk;
    }
    file->Close();
    return ok;
}

void WriteSeeds(const std::string& dir) {
    std::vector<std::vector<uint8_t>> seeds;
    // Both passes use the same temporary name, so the file is removed once read. The seeds are
    // written only after both are made; a failure exits before that and leaves no partial set.
    for (bool parent : {false, true}) {
        const std::string path = dir + "/s.tmp";
        if (!MakeSeed(path, parent)) {
            std::exit(1);
        }
        seeds.push_back(imagemgm_fuzz::ReadWholeFile(path));
        std::remove(path.c_str());
    }
    imagemgm_fuzz::WriteSeedFiles(dir, seeds);
}

// Reached in two ways: with an item found through the metadata table, and with the raw leading
// bytes of the input. The two callers give a POSIX and a Windows child path, so both forms are
// tried.
void Locator(const void* item, size_t length, const char* self) {
    imagemgm_fuzz::Providers& p = imagemgm_fuzz::SharedProviders();
    ParentLocatorCache cache(p.mm, p.log);
    if (cache.Init(item, length) != api::kOk) {
        return;
    }
    ParentLocatorAdapter adapter(p.mm, p.log);
    if (adapter.Init(&cache, self) != api::kOk) {
        return;
    }
    char path[4096];
    uint32_t needed = 0;
    bool tooSmall = false;
    // The first call has no buffer and the second a fixed one. Either may be refused; the results
    // are ignored because a refusal is a valid answer to a bad item.
    adapter.GetParentPath(nullptr, 0, needed, tooSmall);
    adapter.GetParentPath(path, sizeof(path), needed, tooSmall);
    GUID linkage;
    adapter.GetWriteGuid(linkage);
    size_t external = 0;
    cache.GetLengthOfExternalForm(external);
    // The buffer is exactly as long as the cache said it needs. Export may fail, but if it
    // succeeds it must have written that same length, else the trap makes libFuzzer report a
    // crash.
    std::vector<uint8_t> out(external);
    size_t written = 0;
    if (cache.Export(out.data(), out.size(), written) == api::kOk && written != external) {
        __builtin_trap();
    }
}

void Structures(imagemgm::IMultiPartFile* file) {
    imagemgm_fuzz::Providers& p = imagemgm_fuzz::SharedProviders();
    FileIdentifierManager ids(p.mm, p.log);
    FileIdentifier id;
    // Results are ignored here on purpose of coverage: a bad identifier does not stop the headers,
    // region tables and metadata from being tried, as each manager is set up on the file by
    // itself.
    ids.Init(file);
    ids.Read(id);
    ids.TraceInfo();

    HeaderManager headers(p.mm, p.log);
    headers.Init(file);
    Header active;
    // Remembered until the end of the run, because active holds a header only if this read
    // succeeded.
    const bool haveHeader = headers.ReadActiveHeader(&active) == api::kOk;
    headers.TraceInfo();

    RegionTableComposite regions(p.mm, p.log);
    uint64_t metadataAt = kMetadataAt;
    if (regions.Init(file, false) == api::kOk) {
        GUID types[8];
        uint32_t count = 0;
        // The capacity of 8 goes along with the array, so an input that lists more regions tests
        // that limit.
        regions.GetExistedRegionsTypes(types, 8, count);
        RegionTableEntry entry;
        // This lookup is made only to run it; the next one reuses entry, and of that only the file
        // offset is kept. The offset goes to the metadata manager as the input gave it.
        regions.GetRegionLocation(REGION_TBL_ENTRY_GUID_BAT, entry);
        if (regions.GetRegionLocation(REGION_TBL_ENTRY_GUID_METADATA, entry) == api::kOk) {
            metadataAt = entry.fileOffset;
        }
        regions.TraceInfo();
    }

    MetadataManager md(p.mm, p.log);
    if (md.Init(file, metadataAt, false) == api::kOk) {
        md.TraceInfo();
        uint8_t small[64];
        uint32_t length = 0;
        md.ReadMetadata(METADATA_TBL_ENTRY_GUID_FILE_PARAMS, small, sizeof(small), length);
        md.ReadMetadata(METADATA_TBL_ENTRY_GUID_VDISK_SIZE, small, sizeof(small), length);
        // The length comes from the input's own table. A zero length is skipped, and Locator gets
        // the count actually read, not the one announced.
        if (md.GetMetadataLength(METADATA_TBL_ENTRY_GUID_PARENT_LOCATOR, length) == api::kOk &&
            length != 0) {
            std::vector<uint8_t> item(length);
            uint32_t read = 0;
            if (md.ReadMetadata(METADATA_TBL_ENTRY_GUID_PARENT_LOCATOR, item.data(), length,
                                read) == api::kOk) {
                Locator(item.data(), read, "/fuzz/child.vhdx");
            }
        }
        // Placing a new item walks the ranges the table listed.
        MetadataItemPage83Data page = {};
        md.WriteMetadata(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, &page, sizeof(page));
        // 40 bytes cannot fit in the 16 just written under the same identifier, so the second
        // write has to deal with an item that grows.
        std::vector<uint8_t> longer(40, 0x11);
        md.WriteMetadata(METADATA_TBL_ENTRY_GUID_PAGE83_DATA, longer.data(), longer.size());
        bool removed = false;
        md.RemoveMetadata(METADATA_TBL_ENTRY_GUID_VDISK_SIZE, removed);
    }
    if (haveHeader) {
        // Done last, after the metadata writes, and skipped without a header read earlier, since
        // active would then hold no defined values.
        headers.WriteHeader(&active, false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    imagemgm_fuzz::SeedsOnRequest(*argc, *argv, "-seed_structs=", WriteSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    imagemgm_fuzz::ScratchFile& s = HarnessServices();
    // An input that cannot be stored is dropped without being counted as a finding.
    if (!imagemgm_fuzz::WriteSeedFile(s.path, data, size)) {
        return 0;
    }
    imagemgm::IMultiPartFile* file = OpenFile(s.path, false, imagemgm_fuzz::SharedProviders().log);
    // A failed open skips only the structures; the locator run below needs no file and still takes
    // place.
    if (file != nullptr) {
        Structures(file);
        file->Close();
    }
    // The leading bytes as a locator item too, for inputs too short to hold
    // a metadata region.
    Locator(data, size < 4096 ? size : 4096, "C:\\fuzz\\child.vhdx");
    ::unlink(s.path.c_str());
    return 0;
}
