// Turns the first volume of a container into a software-encrypted volume
// as macOS lays one out, for tests: mkapfs makes none. The container must
// be mkapfs's, or written by our driver and flushed (block 0 equal to the
// newest checkpoint), with no snapshots.
//
// Every node of the volume's file-system tree is encrypted with the volume
// key (XTS-AES-128, the tweak of a 512-byte unit its number on the device)
// and its object-map mapping flagged encrypted; every file extent gets a
// crypto id, flagged as the tweak of its first block, and its data is
// encrypted with tweaks counted from it. The volume superblock says it is
// encrypted with one key; the container keybag (the wrapped volume key and
// where the volume keybag lies) and the volume keybag (the key-encryption
// key wrapped by the password) are written to blocks taken from the space
// manager, and the container superblock points at the first. The object
// map, the extent-reference tree and the container's objects stay plain.
//
// It works on the image file alone, with its own walk of the trees, so that
// it does not lean on the driver it tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vozd/src/apfs/tests/apfs_key_builder.h"

namespace apfs_test {

struct EncryptSpec {
    // Password, keys and salts; the volume UUID is taken from the volume.
    KeyChainSpec keys = SampleKeyChain();
    // Added to an extent's first block to make its crypto id. 0 is how
    // macOS writes a fresh extent; anything else stands for data moved
    // since it was written, whose tweaks stay with its crypto id.
    uint64_t cryptoIdOffset = 0;
    // Whether the extents' flags say that the crypto id is the tweak. On a
    // one-key volume it is the tweak either way; fsapfsinfo reads both.
    bool tweakFlag = true;
};

// What was changed, for the tests to aim at.
struct EncryptedLayout {
    uint32_t blockSize = 0;
    uint64_t xid = 0;  // of the checkpoint changed in place
    uint64_t volumeSuperblock = 0;
    uint64_t containerKeybag = 0;
    uint64_t volumeKeybag = 0;
    std::vector<uint64_t> treeNodes;  // blocks of the file-system tree, root first
    size_t fileExtents = 0;           // extents with data
    size_t dataBlocks = 0;
    std::array<uint8_t, 32> vek = {};  // the key the data is encrypted with
};

// Encrypts volume 0 of `image` in place. Throws std::runtime_error naming
// what it did not expect; the image is then left half changed.
EncryptedLayout EncryptVolume(const std::string& image, const EncryptSpec& spec);

}  // namespace apfs_test
