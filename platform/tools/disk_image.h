// Disk images of the simulated Mac, for hdiutil and asr: a tar archive of one
// volume's files whose first member ".simmac-volume" names the volume (see
// standin_hdiutil.cpp), and the images attached as disks of the machine,
// kept in run/hdiutil.json:
//   { "attached": [ { "image": "/Volumes/Recovery HD/x/BaseSystem.dmg",
//                     "disk": "disk5", "writable": false, "format": "UDZO" } ],
//     "last": 5 }
// The archives are read and written by the host's tar (and gzip).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plat::tools::image {

enum class Format { kUdzo, kUdrw };

const char* FormatName(Format format);  // "UDZO", "UDRW"
std::optional<Format> ParseFormat(const std::string& name);

struct VolumeInfo {
    std::string name;
    uint64_t size = 0;
    std::optional<uint64_t> used;
};

// The name of the member that describes the volume.
inline constexpr char kInfoMember[] = ".simmac-volume";

// The format the file's first bytes show; nothing (and why) for a file that
// is no image.
std::optional<Format> FormatOf(const std::string& host_path, std::string* error);
// The volume an image describes.
std::optional<VolumeInfo> ReadInfo(const std::string& host_path, std::string* error);
std::string InfoText(const VolumeInfo& info);

// Called with the bytes read so far and the whole.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// Unpacks an image's files into the folder `tree` (made when missing).
bool Unpack(const std::string& host_path, Format format, const std::string& tree,
            const Progress& progress, std::string* error);
// Writes an image of the files of `tree` (none when it is missing), aside
// first and then renamed over `host_path`. `level` is gzip's, for UDZO.
bool Pack(const VolumeInfo& info, const std::string& tree, Format format, int level,
          const std::string& host_path, std::string* error);
// Copies `from` to `to` (which must not exist) in the format given,
// compressing or decompressing on the way.
bool Convert(const std::string& from, Format from_format, const std::string& to, Format to_format,
             int level, const Progress& progress, std::string* error);

// Whether two folders hold the same files: names, kinds, bytes, link
// targets; the first difference in `why`.
bool SameTree(const std::string& a, const std::string& b, std::string* why);

// A macOS path with "." and ".." and repeated "/" resolved.
std::string Standardize(const std::string& mac_path);

struct Attachment {
    std::string image;  // macOS path, standardized
    std::string disk;   // "disk5"
    bool writable = false;
    Format format = Format::kUdzo;

    std::string Volume() const { return disk + "s1"; }
};

// Holds the lock of the image state for one tool run.
class StateLock {
public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int m_fd = -1;
};

// Finishes the detach of every image whose disk DiskArbitration ejected or
// whose disk is gone: a read-write image gets its volume's files back. An
// image whose files cannot go back stays attached (false, and why); one
// whose file is gone is dropped.
bool Settle(std::string* error);
std::vector<Attachment> Attachments();
std::optional<Attachment> FindAttachment(const std::string& mac_image);

// Attaches an image (read-write when `writable`, else as its format allows)
// and mounts its volume on a free /Volumes/<name>.
std::optional<Attachment> Attach(const std::string& mac_image, std::optional<bool> writable,
                                 std::string* error);
// Detaches the image whose disk is `whole` ("disk5").
bool Detach(const std::string& whole, std::string* error);

}  // namespace plat::tools::image
