// libFuzzer harness over opening VDI images. The input is the image file,
// held in memory; an image that opens is read at its start, middle and end,
// asked about its allocation, written one sector (allocating a block when
// the map has none there) and read back, then closed.
//
// Run with -seed_images=DIR first to write seed images of every layout
// and type into DIR.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/file_io.h"
#include "core/file_io_stub.h"
#include "imagemgm/fuzz/fuzz_support.h"
#include "imagemgm/image_disk.h"

namespace {

// 64 MiB, well above the 4 MiB input limit, so images can grow while a huge size field cannot
// exhaust memory.
constexpr uint64_t kMaxFile = 64 << 20;  // growth beyond this is refused

// A file handle over a byte vector it does not own. The vector belongs to MemFileIo and must
// outlive the handle; contents survive Close, which is how WriteSeeds collects a finished image.
class MemFile final : public api::IFile {
public:
    explicit MemFile(std::vector<uint8_t>* bytes) : m_pBytes(bytes) {}

    // Frees the handle itself; the private destructor keeps it from being made on the stack or
    // deleted elsewhere.
    api::Result Close() override {
        delete this;
        return api::kOk;
    }
    api::Result GetSize(uint64_t* size) override {
        *size = m_pBytes->size();
        return api::kOk;
    }
    api::Result SetSize(const uint64_t& size) override {
        if (size > kMaxFile) {
            return api::kErrNoRoom;
        }
        m_pBytes->resize(static_cast<size_t>(size));
        return api::kOk;
    }
    using api::IFile::ReadBytes;
    // Reading past the end is no error: a read of 512 bytes at 900 in a 1000-byte file returns kOk
    // with done at 100, and one starting at or after the end gives 0.
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t) override {
        size_t n = 0;
        if (buffer == nullptr) {
            return api::kErrInvalid;
        }
        if (offset < m_pBytes->size()) {
            n = m_pBytes->size() - static_cast<size_t>(offset);
            n = n < length ? n : length;
            std::memcpy(buffer, m_pBytes->data() + offset, n);
        }
        if (done != nullptr) {
            *done = n;
        }
        return api::kOk;
    }
    using api::IFile::WriteBytes;
    api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                           uint32_t flags) override {
        if (offset > kMaxFile || length > kMaxFile - offset) {
            return api::kErrNoRoom;
        }
        // Null data is accepted only with this flag, and then the range is filled with zeros
        // below.
        if (data == nullptr && (flags & 0x80000000) == 0) {
            return api::kErrInvalid;
        }
        // A write past the end grows the file, and resize zeroes the gap: 512 bytes at 1024 in a
        // 100-byte file make it 1536 long, with bytes 100 to 1023 zero.
        if (m_pBytes->size() < offset + length) {
            m_pBytes->resize(static_cast<size_t>(offset + length));
        }
        if (data != nullptr) {
            std::memcpy(m_pBytes->data() + offset, data, length);
        } else {
            std::memset(m_pBytes->data() + offset, 0, length);
        }
        if (done != nullptr) {
            *done = length;
        }
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    // A constant time keeps runs repeatable; null outputs are skipped.
    api::Result GetTimes(uint64_t* creation, uint64_t* modification, uint64_t* access) override {
        for (uint64_t* t : {creation, modification, access}) {
            if (t != nullptr) {
                *t = 1;
            }
        }
        return api::kOk;
    }
    api::Result GetFileInfo(api::FileInfo*) override { return api::kErrNotSupported; }

private:
    ~MemFile() = default;
    std::vector<uint8_t>* m_pBytes;
};

// One file, whatever the path.
class MemFileIo final : public core::FileIoStub {
public:
    std::vector<uint8_t> bytes;

    api::Result OpenCreate(const char*, const char*, uint32_t flags, api::IFile** out) override {
        // Only a create without the open-existing flag empties the file; every other open sees the
        // current bytes, shared with any handle still open.
        if ((flags & api::kFileOpenExisting) == 0 && (flags & api::kFileCreate) != 0) {
            bytes.clear();
        }
        *out = new MemFile(&bytes);
        return api::kOk;
    }
    api::Result Exists(const char*, int* exists) override {
        *exists = 1;
        return api::kOk;
    }
    api::Result Delete(const char*) override { return api::kOk; }
};

// The disk works through `files`, so that object has to stay alive until the disk is closed.
imagemgm::ImageParam Param(MemFileIo* files) {
    imagemgm_fuzz::Providers& p = imagemgm_fuzz::SharedProviders();
    return {p.mm, p.log, files, nullptr, nullptr, nullptr};
}

// Results of the reads and of the allocation query are ignored, since failing on a damaged image
// is allowed. Only a write that reports success and then reads back differently counts as an
// error.
void Exercise(imagemgm::ImageDisk* disk, const uint8_t* data, size_t size) {
    imagemgm::ImageInfo info;
    disk->GetInfo(&info);
    const uint64_t bytes = info.size * info.sectorSize;
    std::vector<uint8_t> buffer(4096);
    // On a 1 MiB disk the offsets are 0, 524288 and 1044480. Below 8192 bytes the middle read runs
    // past the end, which puts the disk's range handling to use as well.
    for (uint64_t at : {uint64_t{0}, bytes / 2, bytes > 4096 ? bytes - 4096 : 0}) {
        size_t done = 0;
        disk->ReadBytes(at, buffer.data(), bytes < 4096 ? static_cast<size_t>(bytes) : 4096, done,
                        0);
    }
    uint64_t run = 0;
    bool allocated = false;
    if (info.size != 0) {
        disk->GetAllocRange(0, info.size, 1, &run, &allocated);
    }
    // A zero size would make the modulo below divide by zero.
    if (info.sectorSize == 0 || info.size == 0) {
        return;
    }
    // A sector chosen by the input's last bytes.
    uint64_t pick = 0;
    // Takes up to eight trailing bytes, the last as the lowest. If they amount to 300 on a disk of
    // 256 sectors, sector 44 is written; an empty input gives sector 0.
    for (size_t i = size >= 8 ? size - 8 : 0; i < size; ++i) {
        pick = pick << 8 | data[i];
    }
    const uint64_t sector = pick % info.size;
    std::vector<uint8_t> one(info.sectorSize, 0x5A);
    size_t done = 0;
    if (info.sectorSize <= 4096 &&
        disk->WriteBytes(sector * info.sectorSize, one.data(), one.size(), done, 0) == api::kOk) {
        // Starts as zeros, so a read that reports success without filling the buffer also differs
        // from the 0x5A pattern.
        std::vector<uint8_t> back(info.sectorSize);
        if (disk->ReadBytes(sector * info.sectorSize, back.data(), back.size(), done, 0) ==
                api::kOk &&
            back != one) {
            std::abort();  // a write that did not land where it was read
        }
    }
}

// Creates four images, layout 1 before layout 0 and type 0 before type 1 in each. Files are
// written only after all four exist, so a failed creation leaves no partial set.
void WriteSeeds(const std::string& dir) {
    std::vector<std::vector<uint8_t>> seeds;
    for (uint32_t layout : {1u, 0u}) {
        for (uint32_t type : {0u, 1u}) {
            MemFileIo files;
            imagemgm::ImageParam param = Param(&files);
            imagemgm::ImageCreationInfo info = {};
            info.size = 2048;  // one block: the seeds stay near 1 MiB
            info.format.kind = layout;
            std::memcpy(info.format.rest, &type, 4);
            imagemgm::ImageDisk* disk = nullptr;
            if (imagemgm::CreateImageDisk(&param, "s.vdi", nullptr, 0, imagemgm::kFormatVdi, 0,
                                          &info, nullptr, &disk) != api::kOk) {
                std::exit(1);
            }
            std::vector<uint8_t> data(4096, 0x11);
            size_t done = 0;
            // 512 KiB is the middle of the 1 MiB disk, so each seed carries some stored data.
            disk->WriteBytes(512 * 1024, data.data(), data.size(), done, 0);
            disk->Close();
            // Copied after Close, so that anything the disk writes while closing is part of the
            // seed.
            seeds.push_back(files.bytes);
        }
    }
    imagemgm_fuzz::WriteSeedFiles(dir, seeds);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Does not return when the flag is present: the seeds are written and the process exits before
    // any fuzzing.
    imagemgm_fuzz::SeedsOnRequest(*argc, *argv, "-seed_images=", WriteSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4u << 20)) {
        return 0;
    }
    // A new store for each input, so nothing written by one run reaches the next.
    MemFileIo files;
    files.bytes.assign(data, data + size);
    imagemgm::ImageParam param = Param(&files);
    // The name is arbitrary, as MemFileIo ignores paths.
    imagemgm::ImageDisk* disk = imagemgm_fuzz::OpenOrTrap(&param, imagemgm::kFormatVdi, "f.vdi", 0);
    if (disk != nullptr) {
        Exercise(disk, data, size);
        disk->Close();
    }
    return 0;
}
