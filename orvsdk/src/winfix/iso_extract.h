// Files out of an ISO 9660 image, read directly (primary volume descriptor,
// Rock Ridge alternate names with their continuation areas, files of one
// extent or of several as level 3 writes them): no mounting needed.
#pragma once

#include <cstdint>

namespace api {
class IDeviceRWBlock;
}

// Copies one file, or every file below a folder, out of the image.
//
// imageVolume / targetVolume: a mounted volume's block (the file-system
// library reaches the path on it), or null for a host path.
// wantedPath: the file or folder inside the image from its root, with "/"
// between names, compared without regard to case; a final "*" ("/boot/*")
// asks for every file below that folder.
// targetPath: the file to create; for a "*" request its last component is
// replaced by each file's path below the wanted folder (so "/out/x" puts
// "/boot/a/b" at "/out/a/b"). Null or empty: nothing is written, only the
// match is looked for.
// found (may be null): set to 1 once a file matched, never cleared.
// hide: non-zero gives every file written, and each folder of its target
// path, the attributes hidden and system.
//
// NOTE the order: the wanted path (inside the image) comes BEFORE the
// target path.
//
// 0 on success; 0x10023 the image does not open; 0x10063 the image cannot
// be read, is not ISO 9660, or nothing matched; 0x10062 a target folder or
// file cannot be made or written; 0x1104A a matching image name that could
// leave the target folder ("/", "\\", NUL, "." or ".." as a name), which is
// never written. Files written before a failure stay.
uint32_t ExtractFileFromIso(api::IDeviceRWBlock* imageVolume, const char* imagePath,
                            api::IDeviceRWBlock* targetVolume, const char* wantedPath,
                            const char* targetPath, int* found, int hide);
