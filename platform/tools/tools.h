// The process runner of the simulated Mac: posix_spawn in place of the
// system's, resolving the macOS tools the engine runs to stand-ins of ours
// that act on the machine:
//   /sbin/fsck_hfs, /sbin/fsck_apfs   print their findings as property-list
//                                     messages (-x) as run/fsck.json scripts
//   /usr/bin/tmutil                   deletelocalsnapshots DATE,
//                                     listlocalsnapshots MOUNTPOINT
//   /usr/sbin/diskutil                mount DEV, list, cs list, apfs list
//   /usr/sbin/bless                   --folder F [--bootefi] [--setBoot]
//                                     [--nextonly] [--label L] (either dash
//                                     form), into run/boot.json
//   /usr/sbin/gpt -r show DEV         the GPT (or MBR) of a whole disk
//   /usr/sbin/fdisk DEV               the MBR of a whole disk
//   /sbin/dmesg                       kernel lines of the disks attached
//   /usr/bin/log show [--predicate P] [--style syslog]
//                                     run/system.log; the predicate
//                                     senderImagePath contains "X" keeps the
//                                     lines whose sender's name holds X (any
//                                     case), any other predicate keeps all
//   /usr/bin/csrutil status           from system.json's csr word
//   /usr/bin/csrutil clear | disable | enable [--without kext|fs|debug|
//                                     dtrace|nvram]...
//                                     only on the recovery system
//                                     (system.json "recovery": true; else
//                                     exit 1 with macOS's message): the word
//                                     of the next start into run/csrutil.json
//                                     "next_config"
//   /Applications/Utilities/Startup Disk.app/Contents/MacOS/Startup Disk
//                                     records its start and exits 0
//   /usr/sbin/kextstat                the loaded kernel extensions
//   /usr/sbin/ioreg [-l]              the IORegistry as a tree
//   /sbin/mount                       the mounts of run/mounts.json
//   /usr/sbin/system_profiler -xml    hardware and storage as an XML plist
//   /usr/bin/tar                      the host's tar, arguments and working
//                                     folder as given (host paths)
//   /usr/bin/hdiutil                  attach, detach, info -plist, convert,
//                                     resize (standin_hdiutil.cpp)
//   /usr/sbin/asr                     restore (standin_asr.cpp)
// Any other absolute path runs the program at that path below root/, if
// there is one. The child always gets SIMMAC_ROOT (which machine it is on)
// besides the environment it is given. A caller that executes what Resolve
// answers for a stand-in itself gives the tool's macOS path as argv[0].
//
// run/fsck.json, by BSD name of the checked device:
// { "disk0s2": { "outcome": "clean" | "errors" | "signal" | "stop",
//                "messages": [ { "type": "ERROR", "string": "Invalid %1$@",
//                                "verbosity": 0, "parameters": ["x"] } ],
//                "progress": [10, 60, 100] } }
// "clean" exits 0, "errors" 8, "signal" is killed by SIGKILL after its
// output, "stop" closes its output and stops itself with SIGSTOP. An
// unscripted device has not been checked (the simulated Mac has no checker
// for its contents): the checker says so in a FAIL message and exits 8.
//
// run/tmutil.json: { "fail": ["2024-05-01-101010"] } makes those deletions
// fail ("*" all of them). Every run of a stand-in tool is appended to
// run/tools.log, one line of its arguments separated by tabs.
//
// run/csrutil.json scripts csrutil's changes as run/bless.json does bless:
// { "fail": [2], "message": "..." } refuses the second change (exit 1, the
// message or a default on stderr), keeping its count in "runs".
//
// run/bless.json scripts bless: { "fail": [1, 3] } fails the first and the
// third run (counted from 1; "*" fails every run); the tool keeps its count
// there in "runs". A run that succeeds writes run/boot.json (boot_record.h).
// bless refuses a folder that is on no mounted volume.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace plat {

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* file_actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);

namespace tools {
// The host program that runs a macOS path; empty when there is none.
std::string Resolve(const std::string& mac_path);
// Lines of run/tools.log, split at tabs.
std::vector<std::vector<std::string>> Runs();
}  // namespace tools

}  // namespace plat
