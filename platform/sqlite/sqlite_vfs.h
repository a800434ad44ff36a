// SQLite's file layer of the simulated Mac.
#pragma once

namespace plat {

// The name of our layer for sqlite3_open_v2, registered on first call.
const char* SqliteVfsName();

}  // namespace plat
