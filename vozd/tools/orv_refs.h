// The ReFS engines' script driver: one function per command, each given the
// words after the command's name; the exit status is the function's result.
#pragma once

namespace orv_refs {

int Boot(int argc, char** argv);     // boot IMAGE
int Sums(int argc, char** argv);     // sums 1 crc32|crc64 FILE
int Sums3(int argc, char** argv);    // sums 3 m32|s32|s64|m64 FILE [--cluster N]
int Parity3(int argc, char** argv);  // parity 3 m32|s64 POSITION FILE
int Create(int argc, char** argv);   // create VERSION IMAGE
int Run(int argc, char** argv);      // run VERSION IMAGE [--cut-after N]
int Create3(int argc, char** argv);  // create 3 IMAGE [--cluster N]
int Run3(int argc, char** argv);     // run 3 IMAGE [--cluster N] [--cut-after N]

}  // namespace orv_refs
