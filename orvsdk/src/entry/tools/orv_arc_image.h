// A VHD or VHDX image named on the orv_arc command line as an archive: one
// of its partitions as a partition archive of the engine, read only.
//
// Partitions are counted from 0 in the order of the image's disk: each
// primary partition, the extended one itself, then each logical partition
// inside it (a GPT disk's partitions in table order). So a disk with a
// primary, an extended partition holding two logical ones and another
// primary numbers them 0, 1 (extended), 2, 3 and 4.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CArchive;
class CModelRoot;

namespace orvarc {

// Whether the file at `path` is a VHD or VHDX image (by its signature, not
// its name).
bool IsDiskImage(const std::string& path);

// Partition `part` of the image at `path` as an archive of the engine's
// archive list (which owns it; its handle names it in act records; in a
// program without an engine list the caller owns and deletes it). The
// archive is opened once to check that the partition exists and is closed
// again; 0x10025 when the image has no such partition, else the open's
// code. `manager` may be null for a program without an engine.
uint32_t ImagePartitionArchive(CModelRoot* manager, const std::string& path, uint32_t part,
                               CArchive** out, uint64_t* handle = nullptr);

// The services the image block reads host files through, for a command
// that runs without the engine: made by Start when the process has none,
// taken away again by the destructor.
class ImageServices {
public:
    ImageServices();
    ~ImageServices();
    ImageServices(const ImageServices&) = delete;
    ImageServices& operator=(const ImageServices&) = delete;
    // False when they cannot be made.
    bool Start();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace orvarc
