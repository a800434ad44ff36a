// orv_arc ls ARCHIVE [PATH] and orv_arc cat ARCHIVE PATH: the files of an
// archived volume through the archive's block device and our drivers.
#pragma once

// `command` is "ls" or "cat".
int OrvArcLs(const char* command, int argc, char** argv);
