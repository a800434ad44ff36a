#include "hfs_testkit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/unicode.h"
#include "hash/hash_factory.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/fs_types.h"
#include "vozd/src/hfs/hfsnames.h"

namespace hfs_test {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

SliceDevice::SliceDevice(const std::string& path, uint64_t offset, uint64_t length)
    : fd_(::open(path.c_str(), O_RDONLY)), offset_(offset), length_(length) {}

SliceDevice::SliceDevice(std::vector<uint8_t> bytes)
    : length_(bytes.size()), bytes_(std::move(bytes)) {}

SliceDevice::~SliceDevice() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

api::Result SliceDevice::DiscardRange(const uint64_t&, const uint64_t&) {
    ++writes;
    return api::kErrNotSupported;
}

api::Result SliceDevice::ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) {
    ++reads;
    if (buffer == nullptr || offset > length_ || length > length_ - offset) {
        return api::kErrRead;
    }
    if (fd_ < 0) {
        std::memcpy(buffer, bytes_.data() + offset, length);
        return api::kOk;
    }
    auto* p = static_cast<uint8_t*>(buffer);
    uint64_t at = offset_ + offset;
    while (length > 0) {
        const ssize_t n = ::pread(fd_, p, length, off_t(at));
        if (n <= 0) {
            return api::kErrRead;
        }
        p += n;
        at += uint64_t(n);
        length -= size_t(n);
    }
    return api::kOk;
}

api::Result SliceDevice::WriteBytes(const uint64_t&, const void*, size_t, uint32_t) {
    ++writes;
    return api::kErrWrite;
}

api::Result SliceDevice::IoControl(size_t, const void*, size_t, void*, size_t, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    return api::kErrNotSupported;
}

namespace {

void Pattern(std::string* s, size_t n, uint32_t seed) {
    s->resize(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        (*s)[i] = char(x >> 16);
    }
}

bool WriteAll(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

const char* const kWords[] = {
    "café",    "Ärger",   "naïve",  "Ελληνικά", "άλφα",     "Привет",   "ёжик",
    "Հայերեն", "ქართული", "ＡＢＣ", "한국어",   "ひらがな", "カタカナ", "中文",
    "漢字",    "a:b",     "Zürich", "ｶﾀｶﾅ",     "Ωmega",    "plain",    "Español",
};

}  // namespace

std::vector<SourceFile> MakeSourceTree(const std::string& root, uint32_t files, bool large) {
    std::vector<SourceFile> out;
    const uint32_t words = sizeof(kWords) / sizeof(kWords[0]);
    std::vector<std::string> dirs = {""};
    for (uint32_t d = 0; d < 40; ++d) {
        const std::string parent = dirs[d / 3 % dirs.size()];
        const std::string dir =
            parent + std::string(kWords[(d * 7) % words]) + "_d" + std::to_string(d) + "/";
        ::mkdir((root + "/" + dir).c_str(), 0755);
        dirs.push_back(dir);
    }
    std::string data;
    for (uint32_t i = 0; i < files; ++i) {
        const std::string path = dirs[i % dirs.size()] + kWords[i % words] + "_" +
                                 std::to_string(i) + (i % 3 == 0 ? ".txt" : "");
        size_t size = 0;
        if (i % 5 != 0) {
            size = (i * 7919u) % 20000u;
        }
        if (i % 97 == 1) {
            size = 2048 * (1 + i % 4);  // whole blocks
        }
        Pattern(&data, size, i);
        WriteAll(root + "/" + path, data);
        out.push_back({path, size, ""});
    }
    // A symbolic link, which HFS+ keeps as a file whose data is the target.
    ::symlink(out.front().path.c_str(), (root + "/symbolic link").c_str());
    if (large) {
        // Large files with holes: pattern at both ends, zeros between.
        const struct {
            const char* name;
            uint64_t size;
        } big[] = {{"big/fifty.bin", 50ull << 20},
                   {"big/Большой_12.bin", 12ull << 20},
                   {"big/中_9.bin", (9ull << 20) + 123}};
        ::mkdir((root + "/big").c_str(), 0755);
        for (uint32_t k = 0; k < 3; ++k) {
            const std::string path = root + "/" + big[k].name;
            Pattern(&data, 1 << 20, 1000 + k);
            WriteAll(path, data);
            FILE* f = std::fopen(path.c_str(), "r+b");
            std::fseek(f, long(big[k].size - (1 << 19)), SEEK_SET);
            std::fwrite(data.data(), 1, 1 << 19, f);
            std::fclose(f);
            out.push_back({big[k].name, big[k].size, ""});
        }
    }
    // Digests by sha256sum, all in one run.
    std::string listing;
    RunShellStdout("cd " + Quote(root) + " && find . -type f -print0 | xargs -0 sha256sum",
                   &listing);
    std::map<std::string, std::string> sums;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > 67) {
            sums[line.substr(66 + 2)] = line.substr(0, 64);  // "<sum>  ./path"
        }
    }
    for (SourceFile& f : out) {
        f.sha256 = sums[f.path];
    }
    return out;
}

bool MakeHfsImage(const std::string& source, const std::string& image, uint64_t* offset,
                  uint64_t* length, std::string* message) {
    std::string output;
    if (RunShell("xorriso -as mkisofs -hfsplus -V HFSTEST -o " + Quote(image) + " " + Quote(source),
                 &output) != 0) {
        *message = "xorriso failed: " + output;
        return false;
    }
    if (RunShellStdout("mmls " + Quote(image), &output) != 0) {
        *message = "mmls failed";
        return false;
    }
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("Apple_HFS") == std::string::npos) {
            continue;
        }
        std::istringstream fields(line);
        std::string slot;
        std::string what;
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t count = 0;
        fields >> slot >> what >> start >> end >> count;
        *offset = start * 512;
        *length = count * 512;
        return count != 0;
    }
    *message = "no Apple_HFS partition";
    return false;
}

std::string Skeleton(const std::string& utf8) {
    uint16_t units[1024];
    uint64_t n = 0;
    if (core::Utf8ToUtf16(utf8.data(), utf8.size(), units, &n, 1024) != api::kOk) {
        return utf8;
    }
    std::u16string out;
    for (uint64_t i = 0; i < n; ++i) {
        uint16_t parts[8];
        uint32_t count = 0;
        VOZD::UnicodeToHfs(&units[i], 1, parts, &count, 8);
        for (uint32_t k = 0; k < count && k < 8; ++k) {
            const uint16_t c = parts[k] == '/' ? ':' : parts[k];
            if (!core::UnicodeNormalization::UnicodeCombinable(c)) {
                out.push_back(char16_t(c));
            }
        }
    }
    char bytes[4096];
    uint64_t m = 0;
    core::Utf16ToUtf8(reinterpret_cast<const uint16_t*>(out.data()), out.size(), bytes, &m,
                      sizeof(bytes));
    return std::string(bytes, size_t(m));
}

Volume::Volume(api::IDeviceRWBlock* device)
    : devices{device},
      facade(svc.mm, VOZD::UInterface{svc.mm, svc.strings, svc.log, nullptr, &clock}) {}

Volume::~Volume() {
    facade.Dtor();
}

api::Result Volume::Mount() {
    return facade.Init(devices, 1, VOZD::kFsHfsPlus, &type, 0, nullptr);
}

std::string Volume::ToUtf8(const VOZD::FileInfo& info) {
    char buffer[1200];
    uint64_t n = 0;
    svc.strings->Convert(info.nameKind, info.name, info.nameLength, VOZD::kNameUtf8, buffer,
                         sizeof(buffer) - 1, &n);
    return std::string(buffer, size_t(n));
}

api::Result Volume::List(std::map<std::string, VOZD::FileInfo>* out, uint32_t limit) {
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string dir = pending.back();
        pending.pop_back();
        const std::string mask = "/" + dir + "*";
        VOZD::FileInfo info{};
        VOZD::VOZDSearchHandle* search = nullptr;
        api::Result r = facade.FindFirst(VOZD::kNameUtf8, mask.c_str(), &info, &search, 0);
        if (r == api::kErrNotFound) {
            continue;
        }
        if (r != api::kOk) {
            return r;
        }
        do {
            const std::string name = ToUtf8(info);
            const bool isDir = (info.attributes & 0x10) != 0;
            const std::string path = dir + name + (isDir ? "/" : "");
            (*out)[path] = info;
            if (out->size() > limit) {
                facade.FindClose(search);
                return api::kErrInconsistent;
            }
            if (isDir) {
                pending.push_back(path);
            }
            r = facade.FindNext(search, &info);
        } while (r == api::kOk);
        facade.FindClose(search);
        if (r != api::kErrNotFound) {
            return r;
        }
    }
    return api::kOk;
}

api::Result Volume::Read(const std::string& path, std::string* data) {
    VOZD::VOZDFileHandle* handle = nullptr;
    api::Result r = facade.Open(&handle, VOZD::kNameUtf8, path.c_str(), 0);
    if (r != api::kOk) {
        return r;
    }
    data->clear();
    std::vector<char>& buffer = buffer_;
    if (buffer.empty()) {
        buffer.resize(1 << 20);
    }
    for (;;) {
        size_t done = 0;
        r = facade.Read(&done, buffer.data(), buffer.size(), handle);
        if (r != api::kOk || done == 0) {
            break;
        }
        data->append(buffer.data(), done);
    }
    facade.Close(handle);
    return r;
}

api::Result Volume::ReadSha(const std::string& path, std::string* sha, uint64_t* size) {
    api::IHashFactory* factory = nullptr;
    auto* full = dynamic_cast<api::IMemoryManager*>(svc.mm);
    api::Result r = hash::CreateHashFactory(nullptr, full, &factory);
    if (r != api::kOk) {
        return r;
    }
    api::IHash* h = nullptr;
    r = factory->CreateProvider(api::kHashSha256, &h);
    if (r != api::kOk) {
        factory->Destroy();
        return r;
    }
    VOZD::VOZDFileHandle* handle = nullptr;
    r = facade.Open(&handle, VOZD::kNameUtf8, path.c_str(), 0);
    *size = 0;
    if (r == api::kOk) {
        std::vector<char>& buffer = buffer_;
        if (buffer.empty()) {
            buffer.resize(1 << 20);
        }
        for (;;) {
            size_t done = 0;
            r = facade.Read(&done, buffer.data(), buffer.size(), handle);
            if (r != api::kOk || done == 0) {
                break;
            }
            h->AddData(buffer.data(), done);
            *size += done;
        }
        facade.Close(handle);
    }
    uint8_t digest[32];
    h->GetHash(digest);
    char hex[65];
    for (int i = 0; i < 32; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    *sha = std::string(hex, 64);
    h->Destroy();
    factory->Destroy();
    return r;
}

}  // namespace hfs_test
