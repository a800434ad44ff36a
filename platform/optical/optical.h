// The stand-in for the optical-drive SCSI pass-through, on a simulated Mac.
//
// A drive is optical/driveN.json of the machine (N from 1; device number
// N - 1 opens it): its vendor, product, revision, the media it writes and the
// one medium in it ("medium": a kind below, or absent for an empty tray).
// scripts/insert-disc writes that file. Beside it the drive keeps:
//   driveN.iso         user blocks (2048 bytes) at their address
//   driveN.bin, .sub   raw blocks (2352 bytes, descrambled) from the first
//                      one written or pressed, and their 96 sub-channel bytes
//   driveN.cue         the cue of driveN.bin
//   driveN.state.json  tracks, sessions, blank / appendable / closed
//   driveN.lock        held for each command, so that processes sharing
//                      the drive take turns
// Pressed discs (cd-rom, dvd-rom) come as driveN.iso, or driveN.bin with
// driveN.cue.
//
// Commands are answered as an MMC drive answers them; a refusal sets check
// condition and fixed-format sense and changes no file.
#pragma once

#include <cstdint>
#include <string>

namespace plat::optical {

// Medium kinds, as driveN.json names them.
inline constexpr const char* kKinds[] = {"cd-r",    "cd-rw", "dvd-r",  "dvd+r",  "dvd+rw",
                                         "dvd-ram", "bd-r",  "cd-rom", "dvd-rom"};

// The folder of the drives: optical/ of the simulated Mac.
std::string DrivesFolder();

// Opens device `number` (0 to 40). 0 and a handle, or 2 when the machine
// has no such drive, 22 when its description is unreadable.
int OpenDrive(int number, int* handle);
void CloseDrive(int handle);

// One command. 0 on good status; otherwise nonzero with the initiator and
// target status set (target 2: check condition, sense filled when
// senseLength allows). direction 1 sends `data` to the drive.
int ExecuteCommand(int handle, const uint8_t* cdb, unsigned cdbLength, uint8_t* sense,
                   unsigned senseLength, void* data, unsigned dataLength, uint8_t* initiator,
                   uint8_t* target, int direction);

// For the tests: after `writes` more file writes every write of the drives
// fails, as a full or pulled disk would, until called with -1.
void FailFileWritesAfter(int writes);

}  // namespace plat::optical
