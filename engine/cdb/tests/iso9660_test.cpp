// ISO 9660 images built through the classes: names, placement, records,
// path tables, descriptors and El Torito, checked by the tools people use.
#include <gtest/gtest.h>

#include "cdb/src/ccdb_iso9660_file_system.h"
