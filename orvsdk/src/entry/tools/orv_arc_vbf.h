// orv_arc vbf ARCHIVE|LINK OUT [--template FILE] [--export FILE]: writes out
// the disk a set of archives makes (and the template that placed them).
#pragma once

int OrvArcVbf(int argc, char** argv);
