/*
 * Builds operation values tagged with a kind. Each factory fills only the fields its kind uses and
 * leaves the rest at their defaults, so a reader must check kind first: disk stays null for the
 * two kinds made from strings.
 */
#include "app/shell/lk_operation.h"

#include <utility>

namespace app {

LkOperation LkOperation::resize(std::shared_ptr<const LkDisk> disk, int64_t delta) {
    LkOperation o;
    o.kind = Kind::resize;
    o.disk = std::move(disk);
    // Signed: -1000000000 takes 10^9 bytes from the left side.
    o.delta = delta;
    return o;
}

LkOperation LkOperation::fixLayout(std::shared_ptr<const LkDisk> disk) {
    LkOperation o;
    o.kind = Kind::fixLayout;
    o.disk = std::move(disk);
    return o;
}

LkOperation LkOperation::createRecoveryDisk(std::string BSDName, std::string visibleName,
                                            bool erase) {
    LkOperation o;
    o.kind = Kind::createRecoveryDisk;
    o.BSDName = std::move(BSDName);
    o.visibleName = std::move(visibleName);
    o.erase = erase;
    return o;
}

LkOperation LkOperation::setDiskBootable(std::string devicePath) {
    LkOperation o;
    o.kind = Kind::setDiskBootable;
    o.devicePath = std::move(devicePath);
    return o;
}

}  // namespace app
