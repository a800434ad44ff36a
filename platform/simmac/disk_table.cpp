#include "simmac/disk_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "simmac/file_stamp.h"
#include "simmac/machine_root.h"

namespace plat::simmac {

namespace {

constexpr uint32_t kMaxNumber = 99999;

// Digits without a leading zero, at most kMaxNumber; advances `s`.
std::optional<uint32_t> Number(std::string_view* s) {
    size_t n = 0;
    uint64_t v = 0;
    while (n < s->size() && (*s)[n] >= '0' && (*s)[n] <= '9' && n < 6) {
        v = v * 10 + uint64_t((*s)[n] - '0');
        ++n;
    }
    if (n == 0 || (n > 1 && (*s)[0] == '0') || v > kMaxNumber) {
        return std::nullopt;
    }
    s->remove_prefix(n);
    return uint32_t(v);
}

bool GetBool(const json::Value& doc, const char* key, bool* out, const std::string& name,
             std::string* error) {
    const json::Value* v = doc.Find(key);
    if (!v) {
        return true;
    }
    if (!v->IsBool()) {
        *error = name + ": " + key + " must be true or false";
        return false;
    }
    *out = v->AsBool();
    return true;
}

bool GetString(const json::Value& doc, const char* key, std::string* out, const std::string& name,
               std::string* error) {
    const json::Value* v = doc.Find(key);
    if (!v) {
        return true;
    }
    if (!v->IsString()) {
        *error = name + ": " + key + " must be a string";
        return false;
    }
    *out = v->AsString();
    return true;
}

bool GetObject(const json::Value& doc, const char* key, json::Value* out, const std::string& name,
               std::string* error) {
    const json::Value* v = doc.Find(key);
    if (!v) {
        return true;
    }
    if (!v->IsObject()) {
        *error = name + ": " + key + " must be an object";
        return false;
    }
    *out = *v;
    return true;
}

// The last load of each image, with the bytes it was made from. Every
// device open and registry query loads the disks again; one whose image,
// description and table read the same bytes is the disk loaded before, and
// is not parsed again. While the image's stamp reads as when those bytes
// were last read, settled, they are not read again either.
struct Remembered {
    FileStamp image;
    bool settled = false;
    bool described = false;
    std::string description;
    std::vector<std::pair<uint64_t, std::string>> reads;  // the table's, in order
    Disk disk;
};

std::mutex g_remembered_mutex;
std::map<std::string, Remembered>& RememberedLoads() {
    static auto* loads = new std::map<std::string, Remembered>;
    return *loads;
}
uint64_t g_readings = 0;

bool ReadAll(int fd, uint64_t offset, void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, off_t(offset + done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        done += size_t(r);
    }
    return true;
}

// Whether the image still holds the bytes the remembered table was read from.
bool SameTableBytes(int fd, const Remembered& r) {
    std::string now;
    for (const auto& [offset, bytes] : r.reads) {
        now.resize(bytes.size());
        if (!ReadAll(fd, offset, now.data(), now.size()) || now != bytes) {
            return false;
        }
    }
    return true;
}

}  // namespace

const Partition* Disk::FindPartition(uint32_t number) const {
    for (auto& p : table.partitions) {
        if (p.number == number) {
            return &p;
        }
    }
    return nullptr;
}

std::string DeviceName::BsdName() const {
    std::string out = "disk" + std::to_string(disk);
    if (slice) {
        out += "s" + std::to_string(slice);
    }
    return out;
}

std::string DeviceName::NodeName() const {
    return (raw ? "r" : "") + BsdName();
}

std::optional<DeviceName> ParseBsdName(std::string_view s) {
    DeviceName out;
    if (s.substr(0, 1) == "r") {
        out.raw = true;
        s.remove_prefix(1);
    }
    if (s.substr(0, 4) != "disk") {
        return std::nullopt;
    }
    s.remove_prefix(4);
    auto disk = Number(&s);
    if (!disk) {
        return std::nullopt;
    }
    out.disk = *disk;
    if (!s.empty()) {
        if (s[0] != 's') {
            return std::nullopt;
        }
        s.remove_prefix(1);
        auto slice = Number(&s);
        if (!slice || *slice == 0 || !s.empty()) {
            return std::nullopt;
        }
        out.slice = *slice;
    }
    return out;
}

std::optional<DeviceName> ParseDevicePath(std::string_view path) {
    if (path.substr(0, 5) != "/dev/") {
        return std::nullopt;
    }
    return ParseBsdName(path.substr(5));
}

std::optional<DiskConfig> ParseDiskConfig(const json::Value& doc, const std::string& name,
                                          std::string* error) {
    std::string scratch;
    if (!error) {
        error = &scratch;
    }
    if (!doc.IsObject()) {
        *error = name + ": the document must be an object";
        return std::nullopt;
    }
    DiskConfig c;
    if (!GetBool(doc, "internal", &c.internal, name, error) ||
        !GetBool(doc, "removable", &c.removable, name, error) ||
        !GetBool(doc, "ejectable", &c.ejectable, name, error) ||
        !GetBool(doc, "writable", &c.writable, name, error) ||
        !GetBool(doc, "device_write_refused", &c.device_write_refused, name, error) ||
        !GetBool(doc, "solid_state", &c.solid_state, name, error) ||
        !GetString(doc, "protocol", &c.protocol, name, error) ||
        !GetString(doc, "vendor", &c.vendor, name, error) ||
        !GetString(doc, "model", &c.model, name, error) ||
        !GetString(doc, "revision", &c.revision, name, error) ||
        !GetString(doc, "serial", &c.serial, name, error) ||
        !GetObject(doc, "media", &c.media, name, error) ||
        !GetObject(doc, "device", &c.device, name, error) ||
        !GetObject(doc, "partitions", &c.partitions, name, error)) {
        return std::nullopt;
    }
    if (const json::Value* bs = doc.Find("block_size")) {
        int64_t v = bs->AsInteger();
        if (!bs->IsInteger() || v < 512 || v > 65536 || (v & (v - 1)) != 0) {
            *error = name + ": block_size must be a power of two from 512 to 65536";
            return std::nullopt;
        }
        c.block_size = uint32_t(v);
    }
    for (size_t i = 0; i < c.partitions.keys().size(); ++i) {
        const std::string& key = c.partitions.keys()[i];
        std::string_view k = key;
        auto n = Number(&k);
        if (!n || *n == 0 || !k.empty()) {
            *error = name + ": partitions." + key + ": keys must be partition numbers";
            return std::nullopt;
        }
        if (!c.partitions.ValueAt(i).IsObject()) {
            *error = name + ": partitions." + key + " must be an object";
            return std::nullopt;
        }
    }
    return c;
}

namespace {

// The last listing of each disks/ folder: a folder's stamp moves when a
// name in it is made, removed or renamed.
struct Listing {
    FileStamp folder;
    std::vector<uint32_t> numbers;
};
std::mutex g_listings_mutex;
std::map<std::string, Listing>& Listings() {
    static auto* listings = new std::map<std::string, Listing>;
    return *listings;
}

}  // namespace

std::vector<uint32_t> DiskNumbers() {
    std::vector<uint32_t> out;
    std::string dir = DisksPath();
    const int64_t taken = StampClock();
    const auto stamp = StampOf(dir);
    if (stamp) {
        std::lock_guard lock(g_listings_mutex);
        auto known = Listings().find(dir);
        if (known != Listings().end() && known->second.folder == *stamp) {
            return known->second.numbers;
        }
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() < 4 || name.substr(name.size() - 4) != ".img") {
            continue;
        }
        auto dev = ParseBsdName(name.substr(0, name.size() - 4));
        if (dev && !dev->raw && dev->slice == 0) {
            out.push_back(dev->disk);
        }
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    if (stamp && Settled(*stamp, taken)) {
        std::lock_guard lock(g_listings_mutex);
        if (Listings().size() >= 64) {
            Listings().clear();
        }
        Listings()[dir] = Listing{*stamp, out};
    }
    return out;
}

std::optional<Disk> LoadDisk(uint32_t number, std::string* error, bool* missing) {
    std::string scratch;
    if (!error) {
        error = &scratch;
    }
    if (missing) {
        *missing = false;
    }
    Disk disk;
    disk.number = number;
    disk.bsd_name = "disk" + std::to_string(number);
    disk.image = DisksPath() + "/" + disk.bsd_name + ".img";

    const int64_t taken = StampClock();
    struct stat st;
    if (::stat(disk.image.c_str(), &st) != 0) {
        if (missing) {
            *missing = errno == ENOENT;
        }
        *error = disk.image + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = disk.image + ": not a regular file";
        return std::nullopt;
    }

    std::string json_path = DisksPath() + "/" + disk.bsd_name + ".json";
    bool undescribed = false;
    // One that cannot be read is parsed below, which says why.
    std::string description =
        json::ReadFile(json_path, nullptr, &undescribed).value_or(std::string());
    const bool described = !undescribed;
    const bool readable = !described || !description.empty();
    const FileStamp stamp = StampOf(st);
    if (readable) {
        std::lock_guard lock(g_remembered_mutex);
        auto known = RememberedLoads().find(disk.image);
        if (known != RememberedLoads().end()) {
            Remembered& r = known->second;
            if (r.image.device == stamp.device && r.image.inode == stamp.inode &&
                r.image.size == stamp.size && r.described == described &&
                r.description == description) {
                bool same = r.settled && r.image == stamp;
                if (!same) {
                    int fd = ::open(disk.image.c_str(), O_RDONLY | O_CLOEXEC);
                    same = fd >= 0 && SameTableBytes(fd, r);
                    if (fd >= 0) {
                        ::close(fd);
                    }
                    r.image = stamp;
                    r.settled = same && Settled(stamp, taken);
                }
                if (same) {
                    Disk again = r.disk;
                    again.writable =
                        again.config.writable && ::access(again.image.c_str(), W_OK) == 0;
                    return again;
                }
            }
        }
    }

    if (described) {
        auto doc = json::ParseFile(json_path, error);
        if (!doc) {
            return std::nullopt;
        }
        auto config = ParseDiskConfig(*doc, json_path, error);
        if (!config) {
            return std::nullopt;
        }
        disk.config = std::move(*config);
    }
    disk.block_size = disk.config.block_size;
    disk.size = uint64_t(st.st_size) / disk.block_size * disk.block_size;
    disk.writable = disk.config.writable && ::access(disk.image.c_str(), W_OK) == 0;

    int fd = ::open(disk.image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = disk.image + ": " + std::strerror(errno);
        return std::nullopt;
    }
    Remembered r;
    ReadAt read = [fd, &r](uint64_t offset, void* buf, size_t n) {
        if (!ReadAll(fd, offset, buf, n)) {
            return false;
        }
        r.reads.emplace_back(offset, std::string(static_cast<const char*>(buf), n));
        return true;
    };
    std::string why;
    auto table = ReadPartitionTable(read, disk.size, disk.block_size, &why);
    ::close(fd);
    if (!table) {
        *error = disk.image + ": " + why;
        return std::nullopt;
    }
    disk.table = std::move(*table);
    std::lock_guard lock(g_remembered_mutex);
    disk.reading = ++g_readings;
    if (readable) {
        if (RememberedLoads().size() >= 64) {
            // Machines made and dropped by a test run: the oldest go too.
            RememberedLoads().clear();
        }
        r.image = stamp;
        r.settled = Settled(stamp, taken);
        r.described = described;
        r.description = std::move(description);
        r.disk = disk;
        RememberedLoads()[disk.image] = std::move(r);
    }
    return disk;
}

std::vector<Disk> LoadDisks(std::vector<std::string>* errors) {
    std::vector<Disk> out;
    for (uint32_t n : DiskNumbers()) {
        std::string error;
        if (auto d = LoadDisk(n, &error)) {
            out.push_back(std::move(*d));
        } else if (errors) {
            errors->push_back(error);
        }
    }
    return out;
}

std::optional<DeviceWindow> ResolveDevice(const DeviceName& name, int* err, std::string* error) {
    std::string scratch;
    if (!error) {
        error = &scratch;
    }
    bool missing = false;
    auto disk = LoadDisk(name.disk, error, &missing);
    if (!disk) {
        *err = missing ? ENOENT : EIO;
        return std::nullopt;
    }
    DeviceWindow w;
    w.name = name;
    w.image = disk->image;
    w.block_size = disk->block_size;
    w.writable = disk->writable;
    w.device_write_refused = disk->config.device_write_refused;
    if (name.slice == 0) {
        w.length = disk->size;
    } else {
        const Partition* p = disk->FindPartition(name.slice);
        if (!p) {
            *err = ENOENT;
            *error = name.BsdName() + ": no such partition";
            return std::nullopt;
        }
        w.offset = p->offset;
        w.length = p->length;
    }
    *err = 0;
    return w;
}

}  // namespace plat::simmac
