#include "sqlite/sqlite_vfs.h"

namespace plat {

const char* SqliteVfsName() {
    return nullptr;
}

}  // namespace plat
