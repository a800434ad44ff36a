// The directory object: lookup, open, unlink, counts and object information.
#include "vozd/src/refs/refs1_dir.h"

#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_file.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record.h"

namespace VOZD {}  // namespace VOZD
