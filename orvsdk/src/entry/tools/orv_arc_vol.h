// orv_arc vol ls|cat|cp|mv|rm|mkdir OBJECT PATH... and orv_arc rmdir OBJECT
// PATH [--rows]: the files of a partition of the simulated Mac through the
// engine's file-system drivers.
#pragma once

// `argv` starts with the vol command (ls, cat...).
int OrvArcVol(int argc, char** argv);
int OrvArcRmdir(int argc, char** argv);
