// NSProgress: a count of completed units out of a total, observable by key
// ("completedUnitCount", "totalUnitCount", "fractionCompleted", the last
// changing with either count) so that a progress indicator can be bound to
// it. Nothing clamps the completed count: above the total the fraction
// passes 1.
#pragma once

#include <cstdint>
#include <string>

#include "appkit/ns_object.h"

namespace plat {

class NSProgress : public NSObject {
public:
    explicit NSProgress(int64_t totalUnitCount = 0);
    static NSProgress* progressWithTotalUnitCount(int64_t totalUnitCount) {
        return new NSProgress(totalUnitCount);
    }

    int64_t totalUnitCount() const { return m_total; }
    void setTotalUnitCount(int64_t count);
    int64_t completedUnitCount() const { return m_completed; }
    void setCompletedUnitCount(int64_t count);
    // completed / total; 0 while the total is not above 0.
    double fractionCompleted() const;
    bool isFinished() const { return m_total > 0 && m_completed >= m_total; }
    // "N% completed", the percent rounded down.
    std::string localizedDescription() const;

    std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) override;

private:
    int64_t m_total;
    int64_t m_completed = 0;
};

}  // namespace plat
