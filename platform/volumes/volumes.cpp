/*
 * Lists the volumes of the simulated machine and keeps track of where they are mounted. The list
 * comes from the partition tables, boot sectors and APFS description, with the recorded facts laid
 * over it last. Mounts are derived from that list until a mount record exists, and from then on
 * the record alone decides. A mount change writes the record first and then brings the links and
 * folders under root/ into line with it. Nothing is cached here between calls, so a lookup by name
 * works through the list or the record again.
 */
#include "volumes/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "simmac/disk_table.h"
#include "simmac/file_stamp.h"
#include "simmac/machine_root.h"
#include "simmac/run_state.h"
#include "simmac/system_info.h"
#include "volumes/apfs.h"

namespace plat::volumes {

namespace {

constexpr char kIOMediaContent[] = "Content";

// Compares without regard to case, since a type GUID may be written in upper or lower case.
bool SameText(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// The file system a partition's first sector shows.
std::string ProbeBootSector(const std::string& image, uint64_t offset, uint64_t length) {
    // A boot sector takes 512 bytes; a shorter partition cannot hold one, and reading on would
    // show bytes of whatever follows it.
    if (length < 512) {
        return "";
    }
    auto sector = simmac::ReadBytes(image, offset, 512);
    if (!sector) {
        return "";
    }
    const auto* s = reinterpret_cast<const uint8_t*>(sector->data());
    // Without the signature 55 AA in its last two bytes the sector is no boot sector, and the
    // texts below would mean nothing.
    if (s[510] != 0x55 || s[511] != 0xAA) {
        return "";
    }
    // The eight bytes after the three-byte jump name the system, padded with blanks, so the blanks
    // are part of the comparison.
    if (std::memcmp(s + 3, "NTFS    ", 8) == 0) {
        return "ntfs";
    }
    if (std::memcmp(s + 3, "EXFAT   ", 8) == 0) {
        return "exfat";
    }
    // FAT32 has a longer parameter block, which puts its type text at byte 82 instead of 54. Three
    // letters are enough at 54, as both "FAT12" and "FAT16" begin with them.
    if (std::memcmp(s + 82, "FAT32   ", 8) == 0 || std::memcmp(s + 54, "FAT", 3) == 0) {
        return "msdos";
    }
    return "";
}

// The FAT volume label, or empty.
std::string FatLabel(const std::string& image, uint64_t offset) {
    auto sector = simmac::ReadBytes(image, offset, 512);
    if (!sector) {
        return "";
    }
    const auto* s = reinterpret_cast<const uint8_t*>(sector->data());
    // The label lies 11 bytes before the type text: at 71 for FAT32 (82 - 11) and at 43 for FAT12
    // and FAT16 (54 - 11).
    const uint8_t* label = std::memcmp(s + 82, "FAT32   ", 8) == 0 ? s + 71 : s + 43;
    std::string out(reinterpret_cast<const char*>(label), 11);
    // The field has a fixed width of 11 and is padded, so "USBDISK" is stored with four blanks
    // that have to go.
    while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) {
        out.pop_back();
    }
    // "NO NAME" is what FAT tools write for a volume without a label; as an empty result it lets
    // the caller keep the partition's name.
    return out == "NO NAME" ? "" : out;
}

// Goes by the partition type, given as a GUID or as a name such as "Windows_NTFS". An empty result
// means no file system is known, and such a partition is listed but not mounted at boot.
std::string FsTypeOf(const simmac::Disk& disk, const simmac::Partition& p) {
    const std::string& c = p.content;
    // Apple boot partitions (Recovery HD and its kin) carry HFS+.
    if (SameText(c, kContentHfs) || c == "Apple_HFS" || SameText(c, kContentAppleBoot) ||
        c == "Apple_Boot") {
        return "hfs";
    }
    if (SameText(c, kContentEfi)) {
        return "msdos";
    }
    // These types are shared by or loosely used for NTFS, exFAT and FAT, so the boot sector has to
    // decide.
    if (SameText(c, kContentBasicData) || c == "Windows_NTFS" || c == "DOS_FAT_32" ||
        c == "DOS_FAT_16" || c == "DOS_FAT_12" || c == "Windows_FAT_32") {
        return ProbeBootSector(disk.image, p.offset, p.length);
    }
    return "";
}

// Lays the recorded facts over what the images showed. It has to run after the other fields are
// filled in, or the detected values would replace the recorded ones. A fact of the wrong type is
// passed over and the detected value stays.
void ApplyFacts(const json::Value& facts, Volume* v) {
    const json::Value* f = simmac::Member(facts, v->bsd_name.c_str(), json::Type::kObject);
    if (!f) {
        return;
    }
    // Zero bytes in use is a valid fact, a size of zero below is not. A negative number must be
    // kept out, because -1 would become 18446744073709551615 as unsigned.
    if (auto u = f->Find("used"); u && u->IsInteger() && u->AsInteger() >= 0) {
        v->used = uint64_t(u->AsInteger());
    }
    if (auto s = f->Find("size"); s && s->IsInteger() && s->AsInteger() > 0) {
        v->size = uint64_t(s->AsInteger());
    }
    if (auto n = simmac::Member(*f, "name", json::Type::kString)) {
        v->name = n->AsString();
    }
    if (auto u = simmac::Member(*f, "uuid", json::Type::kString)) {
        v->uuid = u->AsString();
    }
}

}  // namespace

std::vector<Volume> AllVolumes(std::vector<std::string>* errors) {
    return VolumesOf(simmac::LoadDisks(errors), errors);
}

std::vector<Volume> VolumesOf(const std::vector<simmac::Disk>& disks,
                              std::vector<std::string>* errors) {
    std::vector<Volume> out;
    std::string why;
    // When the facts cannot be loaded an empty object stands in, and the volumes are listed as the
    // images show them.
    json::Value facts = simmac::LoadRunState("volumes.json", &why).value_or(json::Value::Object());
    for (const simmac::Disk& disk : disks) {
        if (disk.table.scheme == simmac::Scheme::kNone) {
            // A disk without a partition map can carry a file system itself
            // (a CoreStorage logical volume does): its media "Content" says.
            const json::Value* content =
                simmac::Member(disk.config.media, kIOMediaContent, json::Type::kString);
            // A partition made up to span the whole disk lets FsTypeOf judge the disk like any
            // other partition.
            simmac::Partition whole;
            whole.content = content ? content->AsString() : "";
            whole.length = disk.size;
            std::string fs = FsTypeOf(disk, whole);
            if (!fs.empty()) {
                Volume v;
                // The file system sits on the disk itself, so the volume and its whole disk share
                // one BSD name with no slice.
                v.bsd_name = v.whole = disk.bsd_name;
                v.content = whole.content;
                v.fs_type = fs;
                v.name = disk.config.model.empty() ? "Untitled" : disk.config.model;
                v.device_size = v.size = disk.size;
                v.automount = true;
                ApplyFacts(facts, &v);
                out.push_back(std::move(v));
            }
        }
        for (const simmac::Partition& p : disk.table.partitions) {
            Volume v;
            v.bsd_name = disk.bsd_name + "s" + std::to_string(p.number);
            v.whole = disk.bsd_name;
            v.content = p.content;
            v.fs_type = FsTypeOf(disk, p);
            v.name = p.name;
            // The label inside the file system wins over the name in the partition table. An MBR
            // entry has no name at all, so the label is the one source there.
            if (v.fs_type == "msdos") {
                std::string label = FatLabel(disk.image, p.offset);
                if (!label.empty()) {
                    v.name = label;
                }
            }
            if (v.name.empty()) {
                v.name = "Untitled";
            }
            v.device_size = v.size = p.length;
            // EFI and Apple boot partitions do get a file system type above, so they have to be
            // ruled out by their partition type.
            v.automount = !v.fs_type.empty() && !SameText(p.content, kContentEfi) &&
                          !SameText(p.content, kContentAppleBoot);
            ApplyFacts(facts, &v);
            out.push_back(std::move(v));
        }
    }
    auto apfs = LoadApfs(&why);
    // A bad APFS description costs the APFS volumes alone; the partitions found so far are still
    // returned.
    if (!apfs && errors) {
        errors->push_back(why);
    }
    for (const ApfsContainer& c : apfs ? apfs->containers : std::vector<ApfsContainer>{}) {
        for (const ApfsVolume& av : c.volumes) {
            Volume v;
            v.bsd_name = av.bsd_name;
            v.whole = c.bsd_name;
            v.content = kContentApfsVolume;
            v.fs_type = "apfs";
            v.name = av.name.empty() ? "Untitled" : av.name;
            // Volumes of a container share its space, so each starts with the container's full
            // size and use. With 1000 bytes used in the container, two volumes both report 1000
            // until a fact says otherwise; adding them up would count the space twice.
            v.device_size = v.size = c.size;
            v.used = c.used;
            v.apfs = true;
            v.automount = true;
            ApplyFacts(facts, &v);
            out.push_back(std::move(v));
        }
    }
    return out;
}

std::optional<Volume> FindVolume(const std::string& bsd_name) {
    for (auto& v : AllVolumes()) {
        if (v.bsd_name == bsd_name) {
            return v;
        }
    }
    return std::nullopt;
}

std::string RootVolume() {
    auto info = simmac::LoadSystemInfo(nullptr);
    return info ? info->root_volume : "";
}

namespace {

// The mounts of `all` (or, when null, of AllVolumes()) as the machine boots,
// or those run/mounts.json records once it exists.
std::optional<std::vector<Mount>> MountsAmong(const std::vector<Volume>* all, std::string* error) {
    std::vector<Mount> out;
    // The existence of the record decides, not its contents: an empty record means that nothing is
    // mounted, not that the machine is as it boots.
    if (!simmac::HasRunState("mounts.json")) {
        std::string root = RootVolume();
        std::vector<std::string> taken;
        std::vector<Volume> listed;
        if (all == nullptr) {
            listed = AllVolumes();
            all = &listed;
        }
        for (auto& v : *all) {
            if (v.bsd_name == root) {
                // The root volume goes to the front wherever the list has it, and is mounted even
                // when its automount flag is off.
                out.insert(out.begin(), {v.bsd_name, "/"});
            } else if (v.automount) {
                std::string path = "/Volumes/" + v.name;
                // Two volumes named "Data" get /Volumes/Data and "/Volumes/Data 1". The number is
                // put after the plain name on each try, so suffixes do not pile up.
                for (int i = 1; std::find(taken.begin(), taken.end(), path) != taken.end(); ++i) {
                    path = "/Volumes/" + v.name + " " + std::to_string(i);
                }
                taken.push_back(path);
                out.push_back({v.bsd_name, path});
            }
        }
        return out;
    }
    auto doc = simmac::LoadRunState("mounts.json", error);
    // An unreadable record is a failure and does not fall back to the boot mounts, which could
    // contradict changes made earlier.
    if (!doc) {
        return std::nullopt;
    }
    for (size_t i = 0; i < doc->keys().size(); ++i) {
        if (doc->ValueAt(i).IsString()) {
            out.push_back({doc->keys()[i], doc->ValueAt(i).AsString()});
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<Mount>> Mounts(std::string* error) {
    return MountsAmong(nullptr, error);
}

// The list passed in matters while no record exists; after that the mounts come from the record
// and the list is not looked at.
std::optional<std::vector<Mount>> MountsOf(const std::vector<Volume>& all, std::string* error) {
    return MountsAmong(&all, error);
}

// An unreadable mount record gives the same empty answer as a volume that is not mounted; a caller
// that must tell them apart has to use Mounts.
std::optional<std::string> MountPoint(const std::string& bsd_name) {
    auto mounts = Mounts();
    for (auto& m : mounts ? *mounts : std::vector<Mount>{}) {
        if (m.bsd_name == bsd_name) {
            return m.path;
        }
    }
    return std::nullopt;
}

std::optional<std::string> MountPointOf(const std::string& bsd_name,
                                        const std::vector<Volume>& all) {
    auto mounts = MountsOf(all);
    for (auto& m : mounts ? *mounts : std::vector<Mount>{}) {
        if (m.bsd_name == bsd_name) {
            return m.path;
        }
    }
    return std::nullopt;
}

std::optional<Mount> MountHolding(const std::string& mac_path) {
    auto mounts = Mounts();
    std::optional<Mount> best;
    for (auto& m : mounts ? *mounts : std::vector<Mount>{}) {
        const std::string& p = m.path;
        // A point holds itself and what follows it after a slash. The slash test keeps
        // /Volumes/BOOTCAMPX out of /Volumes/BOOTCAMP, and "/" needs its own case because its
        // slash is already the whole point.
        bool holds = p == "/" || mac_path == p ||
                     (mac_path.size() > p.size() && mac_path.compare(0, p.size(), p) == 0 &&
                      mac_path[p.size()] == '/');
        // For /Volumes/BOOTCAMP/Windows/x both "/" (length 1) and /Volumes/BOOTCAMP (length 17)
        // match, and the longer one wins in whatever order they come.
        if (holds && (!best || p.size() > best->path.size())) {
            best = m;
        }
    }
    return best;
}

namespace {

// Makes the folders of `host_path` below the machine folder (like mkdir -p).
void MakeFolders(const std::string& host_path) {
    // Expects a path that begins with the machine folder and starts behind its slash, so the
    // machine folder itself is not made. For root/Volumes below it, root is made first and then
    // root/Volumes; a folder that exists makes mkdir fail, which is ignored.
    for (size_t i = simmac::Root().size() + 1; i <= host_path.size(); ++i) {
        if (i == host_path.size() || host_path[i] == '/') {
            ::mkdir(host_path.substr(0, i).c_str(), 0755);
        }
    }
}

void RemovePoint(const std::string& host) {
    struct stat st;
    // lstat looks at the link and not at its target, so unmounting takes away the link and leaves
    // the volume's files. A plain folder goes only if it is empty, since rmdir refuses others.
    if (::lstat(host.c_str(), &st) != 0) {
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        ::unlink(host.c_str());
    } else {
        ::rmdir(host.c_str());
    }
}

// What tells the file system on a partition from the next one made there:
// the partition's place and unique GUID and, for HFS+, the volume header's
// creation date and volume identifier. Empty for a device that is no
// partition of a disk image.
std::string Identity(const std::string& bsd_name) {
    auto name = simmac::ParseBsdName(bsd_name);
    auto disk = name && name->slice ? simmac::LoadDisk(name->disk, nullptr) : std::nullopt;
    const simmac::Partition* p = disk ? disk->FindPartition(name->slice) : nullptr;
    if (!p) {
        return "";
    }
    // The length is left out, so a partition resized in place keeps its identity.
    std::string id = p->unique_guid + "@" + std::to_string(p->offset);
    // The HFS+ volume header starts 1024 bytes into the partition, and its first 112 bytes reach
    // to the end of the volume identifier.
    auto header =
        p->length >= 2048 ? simmac::ReadBytes(disk->image, p->offset + 1024, 112) : std::nullopt;
    if (header && header->size() == 112 && (*header)[0] == 'H' &&
        ((*header)[1] == '+' || (*header)[1] == 'X')) {
        static const char kHex[] = "0123456789abcdef";
        id += " hfs ";
        // Bytes 16 to 19 hold the creation date and 104 to 111 the identifier, which adds 24 hex
        // digits. Fields that ordinary use alters, such as the modification date, must stay out,
        // or a mere write would look like a new file system.
        for (size_t i : {16, 17, 18, 19, 104, 105, 106, 107, 108, 109, 110, 111}) {
            const auto b = uint8_t((*header)[i]);
            id += kHex[b >> 4];
            id += kHex[b & 15];
        }
    }
    return id;
}

// A volume's files belong to the file system they were written on: when the
// partition now holds another one (made anew where the old one was), the old
// files are put aside as volumes/<BSD name>.replaced-N and the volume starts
// empty.
void CheckIdentity(const std::string& bsd_name, const std::string& files) {
    const std::string id = Identity(bsd_name);
    if (id.empty()) {
        return;
    }
    const std::string stamp = simmac::Root() + "/volumes/." + bsd_name + ".identity";
    auto old = json::ReadFile(stamp, nullptr);
    struct stat st;
    // Without an earlier stamp there is nothing to compare with, so existing files stay and the
    // stamp is simply written.
    if (old && *old != id && ::lstat(files.c_str(), &st) == 0) {
        for (int n = 1; n < 1000; ++n) {
            const std::string aside = files + ".replaced-" + std::to_string(n);
            if (::lstat(aside.c_str(), &st) != 0) {
                // Returning before the stamp is renewed keeps the mismatch on record, so the next
                // mount tries the move again.
                if (::rename(files.c_str(), aside.c_str()) != 0) {
                    return;  // kept as it is, and so is its stamp
                }
                break;
            }
        }
    }
    if (!old || *old != id) {
        // The stamp is written beside its place and renamed over it, so a reader finds the old
        // text or the new one and not half of it.
        const std::string temp = stamp + ".new";
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            bool ok = ::write(fd, id.data(), id.size()) == ssize_t(id.size());
            // close stands first so that it runs even after a short write; the other way round the
            // descriptor would stay open.
            ok = ::close(fd) == 0 && ok;
            if (!ok || ::rename(temp.c_str(), stamp.c_str()) != 0) {
                ::unlink(temp.c_str());
            }
        }
    }
}

// The point of a mount below /Volumes: a link to the volume's files (a
// relative one, so that the machine folder may move), or for the running
// system's volume a plain folder.
void MakePoint(const Mount& m, bool root_volume) {
    const std::string host = simmac::HostPath(m.path);
    const std::string files = FilesPath(m.bsd_name);
    MakeFolders(host.substr(0, host.rfind('/')));
    if (root_volume || files.empty()) {
        ::mkdir(host.c_str(), 0755);
        return;
    }
    MakeFolders(simmac::Root() + "/volumes");
    // The order matters: the stamp needs the volumes folder, and the check may move the files
    // folder away, so that folder is made afterwards. Made before, it would be gone when the link
    // is set.
    CheckIdentity(m.bsd_name, files);
    MakeFolders(files);
    // From the link's folder up to the machine folder.
    std::string target;
    // One "../" per slash between the machine folder and the link's name: root/Volumes/USBDISK has
    // two, which gives ../../volumes/disk1s1 for that volume.
    for (size_t i = simmac::Root().size() + 1; i < host.size(); ++i) {
        if (host[i] == '/') {
            target += "../";
        }
    }
    target += "volumes/" + m.bsd_name;
    struct stat st;
    if (::lstat(host.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char have[4096];
            ssize_t n = ::readlink(host.c_str(), have, sizeof have);
            // readlink does not end its text with a zero byte, so the length comes from its
            // result. A link that is right already is left alone, which lets SetMount go over the
            // same points again and again.
            if (n >= 0 && std::string(have, size_t(n)) == target) {
                return;
            }
            ::unlink(host.c_str());
        } else if (!S_ISDIR(st.st_mode) || ::rmdir(host.c_str()) != 0) {
            return;  // a folder with files of its own stays
        }
    }
    if (::symlink(target.c_str(), host.c_str()) != 0) {
        ::mkdir(host.c_str(), 0755);
    }
}

}  // namespace

// Rebuilds the mount record from the current mounts with this one changed, then adjusts the
// points. The return value tells whether the record was written; trouble with a folder or link
// does not turn it to false.
bool SetMount(const std::string& bsd_name, const std::string& path, std::string* error) {
    auto current = Mounts(error);
    // The record is about to be replaced as a whole, so it must not be written when the present
    // mounts are unknown.
    if (!current) {
        return false;
    }
    std::string old;
    bool ok = simmac::UpdateRunState(
        "mounts.json",
        [&](json::Value& doc) {
            // The first change writes down the mounts the machine booted with.
            json::Value fresh = json::Value::Object();
            for (auto& m : *current) {
                if (m.bsd_name == bsd_name) {
                    old = m.path;
                } else {
                    fresh.Set(m.bsd_name, json::Value::String(m.path));
                }
            }
            // An unmounted volume is simply absent from the record; there is no entry with an
            // empty path.
            if (!path.empty()) {
                fresh.Set(bsd_name, json::Value::String(path));
            }
            doc = std::move(fresh);
            return true;
        },
        error);
    // The points are touched after the record is written, so a failed write leaves them matching
    // the old state.
    if (!ok) {
        return false;
    }
    auto below_volumes = [](const std::string& p) { return p.rfind("/Volumes/", 0) == 0; };
    // Mounting again on the same path keeps the point, and a point outside /Volumes, such as "/",
    // is not removed.
    if (!old.empty() && old != path && below_volumes(old)) {
        RemovePoint(simmac::HostPath(old));
    }
    // Points of the mounts the machine booted with appear with the first change.
    std::vector<Mount> points;
    for (auto& m : *current) {
        if (m.bsd_name != bsd_name) {
            points.push_back(m);
        }
    }
    // For an unmount this entry has an empty path, and the loop below skips it.
    points.push_back({bsd_name, path});
    const std::string root_volume = RootVolume();
    for (auto& p : points) {
        if (!p.path.empty() && below_volumes(p.path)) {
            MakePoint(p, p.bsd_name == root_volume);
        }
    }
    return true;
}

// Looks at the mounts and not at folders on the disk, so a folder left under /Volumes does not
// count as taken. An empty name becomes "Untitled".
std::string FreeMountPath(const std::string& name) {
    auto mounts = Mounts().value_or(std::vector<Mount>{});
    auto taken = [&](const std::string& p) {
        return std::any_of(mounts.begin(), mounts.end(),
                           [&](const Mount& m) { return m.path == p; });
    };
    std::string base = "/Volumes/" + (name.empty() ? std::string("Untitled") : name);
    std::string path = base;
    for (int i = 1; taken(path); ++i) {
        path = base + " " + std::to_string(i);
    }
    return path;
}

std::string FilesPath(const std::string& bsd_name) {
    auto name = simmac::ParseBsdName(bsd_name);
    // The name becomes part of a host path, so it must parse and print back as exactly the same
    // text. That also gives a volume a single folder, as other spellings and raw device names are
    // turned down.
    if (!name || name->raw || name->BsdName() != bsd_name) {
        return "";
    }
    return simmac::Root() + "/volumes/" + bsd_name;
}

namespace {

bool SetFact(const std::string& bsd_name, const std::string& key, json::Value value,
             std::string* error) {
    return simmac::UpdateRunState(
        "volumes.json",
        [&](json::Value& doc) {
            json::Value entry = json::Value::Object();
            // The existing entry is copied first, so setting "name" leaves an earlier "used" in
            // place.
            if (auto e = simmac::Member(doc, bsd_name.c_str(), json::Type::kObject)) {
                entry = *e;
            }
            entry.Set(key, std::move(value));
            doc.Set(bsd_name, std::move(entry));
            return true;
        },
        error);
}

}  // namespace

bool SetVolumeFact(const std::string& bsd_name, const std::string& key, const std::string& text,
                   std::string* error) {
    return SetFact(bsd_name, key, json::Value::String(text), error);
}

bool SetVolumeFact(const std::string& bsd_name, const std::string& key, uint64_t number,
                   std::string* error) {
    // JSON integers are signed here: a number above 9223372036854775807 turns negative, and
    // ApplyFacts passes over negative values.
    return SetFact(bsd_name, key, json::Value::Integer(int64_t(number)), error);
}

std::optional<std::string> MacPathOfHostPath(const std::string& host_path) {
    // A path that simmac::ShownPath translates is run through this function again, until it has no
    // further translation to offer.
    if (auto shown = simmac::ShownPath(host_path)) {
        return MacPathOfHostPath(*shown);
    }
    std::string root = simmac::Root() + "/root";
    if (host_path == root || host_path == root + "/") {
        return std::string("/");
    }
    // The slash after the prefix is required, so a sibling folder such as rootX is not taken for
    // part of root.
    if (host_path.size() > root.size() && host_path.compare(0, root.size(), root) == 0 &&
        host_path[root.size()] == '/') {
        std::string out = host_path.substr(root.size());
        // Trailing slashes go but the first character stays: "/Users/a//" becomes "/Users/a", and
        // "//" becomes "/" and not an empty path.
        while (out.size() > 1 && out.back() == '/') {
            out.pop_back();
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace plat::volumes
