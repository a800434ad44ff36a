// Where the simulated Mac lives and how macOS paths map onto it.
//
// The machine is a folder named by SIMMAC_ROOT (default: the sample machine
// the build makes):
//   system.json        OS version, SIP, root volume, model, battery, kexts
//   disks/diskN.img    whole-disk images; disks/diskN.json their properties
//   root/              the file tree that macOS absolute paths name
//   run/               state the stand-ins keep between processes
//   optical/driveN.*   the stand-in optical drives (see optical/optical.h)
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plat::simmac {

// The machine folder: SIMMAC_ROOT when set and not empty, else the default
// compiled in. Read anew on every call so that tests may switch machines.
std::string Root();

// The one mapping of a macOS absolute path ("/Library/...", "/System/...",
// "/Volumes/...") to the host path under root/. "." and ".." are resolved
// lexically and never climb above root/. Relative paths are answered
// unchanged.
std::string HostPath(std::string_view mac_path);

// The files of a mounted volume other than the running system's live in
// the machine folder's volumes/<BSD name>/ and its mount point below
// root/Volumes is a link there. For a host path into such a folder (as a
// path with the links followed names it), the same path through the mount
// point's link; nothing when the path is no such one or the volume is not
// mounted.
std::optional<std::string> ShownPath(const std::string& host_path);

// Path below run/, e.g. RunPath("dev") ; the folders are not created here.
std::string RunPath(std::string_view relative);

// Creates run/ and the given folder below it (like mkdir -p). False with
// errno set when that fails.
bool MakeRunDir(std::string_view relative);

// disks/ of the machine.
std::string DisksPath();

}  // namespace plat::simmac
