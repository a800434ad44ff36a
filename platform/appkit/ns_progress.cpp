#include "appkit/ns_progress.h"

#include <cmath>

namespace plat {

NSProgress::NSProgress(int64_t totalUnitCount) : m_total(totalUnitCount) {
    defineKey(
        "totalUnitCount", [this] { return QVariant(qlonglong(m_total)); },
        [this](const QVariant& v) { m_total = v.toLongLong(); });
    defineKey(
        "completedUnitCount", [this] { return QVariant(qlonglong(m_completed)); },
        [this](const QVariant& v) { m_completed = v.toLongLong(); });
    defineKey("fractionCompleted", [this] { return QVariant(fractionCompleted()); });
}

void NSProgress::setTotalUnitCount(int64_t count) {
    changeValueForKey("totalUnitCount", [&] { m_total = count; });
}

void NSProgress::setCompletedUnitCount(int64_t count) {
    changeValueForKey("completedUnitCount", [&] { m_completed = count; });
}

double NSProgress::fractionCompleted() const {
    return m_total > 0 ? double(m_completed) / double(m_total) : 0.0;
}

std::string NSProgress::localizedDescription() const {
    double percent = std::floor(fractionCompleted() * 100.0);
    return std::to_string(int64_t(percent)) + "% completed";
}

std::set<std::string> NSProgress::keyPathsForValuesAffectingValueForKey(const std::string& key) {
    if (key == "fractionCompleted") {
        return {"completedUnitCount", "totalUnitCount"};
    }
    return NSObject::keyPathsForValuesAffectingValueForKey(key);
}

}  // namespace plat
