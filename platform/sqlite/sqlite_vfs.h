// SQLite's file layer of the simulated Mac.
//
// A layer over the host's default one: every call goes through unchanged,
// but each write and each truncate first counts toward the simulated power
// cut (SIMMAC_POWER_CUT_AFTER_WRITES, plat::ArmPowerCut; dev/dev.h), so that
// a cut ends the process between two whole writes of a database or its
// journal, exactly as a cut between disk writes does. Files the layer
// creates (databases, journals) are made 0600.
#pragma once

namespace plat {

// The name of our layer for sqlite3_open_v2, registered (not as the
// default) on first call. Never null.
const char* SqliteVfsName();

}  // namespace plat
