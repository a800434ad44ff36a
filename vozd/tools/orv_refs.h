// The ReFS engines' script driver: one function per command, each given the
// words after the command's name; the exit status is the function's result.
#pragma once

namespace orv_refs {

int Boot(int argc, char** argv);    // boot IMAGE
int Sums(int argc, char** argv);    // sums VERSION crc32|crc64 FILE
int Create(int argc, char** argv);  // create VERSION IMAGE
int Run(int argc, char** argv);     // run VERSION IMAGE [--cut-after N]

}  // namespace orv_refs
