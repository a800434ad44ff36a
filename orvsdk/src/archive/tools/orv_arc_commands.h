// The commands of the orv_arc developer program, each taking the arguments
// after its own name and answering the program's exit status.
#pragma once

// winpe IMAGE OUT FILE...: the boot image with the files added to its root.
int OrvArcWinpe(int argc, char** argv);
