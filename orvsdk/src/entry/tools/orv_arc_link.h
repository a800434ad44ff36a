// orv_arc link LINK ARCHIVE [TEMPLATE]: writes a link file that stands in
// for the archive (and the template exported for it).
#pragma once

int OrvArcLink(int argc, char** argv);
