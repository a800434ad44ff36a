// A chain of images, newest (head) to base (tail): every image's parent in
// the image library is the image of the next node. Closing the chain closes
// every image it holds, each on its own.
#pragma once

#include <cstdint>

#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "imagemgm/image_disk.h"

namespace rwmgm {

using api::Result;

class IDiskChain {
public:
    // Closes every image and frees the chain.
    virtual Result Close() = 0;
    // Puts the image and the parents the library already knows for it in
    // front of the head.
    virtual Result AddHead(imagemgm::ImageDisk* image, api::IFileIo* files) = 0;
    // Puts the image (and its known parents) behind the tail; with `link`
    // the old tail is made to name it as its parent.
    virtual Result AddTail(imagemgm::ImageDisk* image, api::IFileIo* files, bool link) = 0;
    virtual Result CloseTail() = 0;
    virtual Result CompleteTail() = 0;
    virtual uint32_t GetChainLength() = 0;

protected:
    virtual ~IDiskChain() = default;
};

Result CreateDiskChain(api::ILog* log, api::IMemoryManager* mm, IDiskChain** out);

}  // namespace rwmgm
