// The commands of orvcdb beside mkimage. Each takes the arguments after its
// name and returns the process's exit status: 0, 1 with the status on
// standard error, 2 for a usage error.
#pragma once

#include "cdb/src/cdb.h"

namespace orvcdb {

// The library started for the length of one command, with its core for
// the commands on drives; stopped when it goes.
class Library {
public:
    explicit Library(CDB_LOG_PRINTER printer, bool core = true)
        : m_status(cdbInit(1024, core ? 1 : 0, printer)) {}
    ~Library() {
        if (m_status == 0) {
            cdbDone();
        }
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    int Status() const { return m_status; }

private:
    int m_status;
};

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
