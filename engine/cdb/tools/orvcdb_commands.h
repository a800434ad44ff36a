// The commands of orvcdb beside mkimage. Each takes the arguments after its
// name and returns the process's exit status: 0, 1 with the status on
// standard error, 2 for a usage error.
#pragma once

namespace orvcdb {

// Writing discs (orvcdb_burn.cpp).
int Burn(int argc, char** argv);
int BurnAudio(int argc, char** argv);

// Tables of contents, track reads and raw copies (orvcdb_disc.cpp).
int Toc(int argc, char** argv);
int ReadTrack(int argc, char** argv);
int CopyRaw(int argc, char** argv);

// Drives, images and discs inspected, and sessions appended
// (orvcdb_inspect.cpp).
int Drives(int argc, char** argv);
int Info(int argc, char** argv);
int List(int argc, char** argv);
int Extract(int argc, char** argv);
int Append(int argc, char** argv);

}  // namespace orvcdb
