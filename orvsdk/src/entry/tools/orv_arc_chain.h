// orv_arc chain and deps: an archive's parents, children and the partition
// archives of its chain, and its partition dependences, through the
// engine's acts on the machine SIMMAC_ROOT names.
#pragma once

// chain ARCHIVE [--password TEXT]
int OrvArcChain(int argc, char** argv);
// deps ARCHIVE [--password TEXT]
int OrvArcDeps(int argc, char** argv);
