// orv_arc merge and rearrange: one archive that refers to several, and an
// archive rewritten with other options, through the engine's acts on the
// machine SIMMAC_ROOT names.
#pragma once

// merge OUT ARCHIVE... [--password TEXT] [--label TEXT]
int OrvArcMerge(int argc, char** argv);
// rearrange ARCHIVE OUT [--level N] [--split BYTES] [--estimate]
//           [--password TEXT]
int OrvArcRearrange(int argc, char** argv);
