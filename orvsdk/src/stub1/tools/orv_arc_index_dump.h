// `orv_arc index-dump INDEX`: the "UID:", "MRG:" and "BKP:" blocks of a
// backup's index file as text.
#pragma once

#include <cstdio>

// argv: "index-dump" INDEX. 0 when the file was read, 1 when it could not
// be opened or holds none of the blocks, 2 for a wrong command line.
int OrvArcIndexDump(int argc, char** argv);
// The text of the index file at `path` to `out`; the same results.
int OrvArcIndexDumpTo(std::FILE* out, const char* path);
