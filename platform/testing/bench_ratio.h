// A benchmark console reporter that also keeps each run's real time per
// iteration, so that a benchmark can print how ours compares with the peer
// it ran beside on the same data.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace plat::testing {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration && run.iterations > 0) {
                // Of repeated runs the fastest counts: the one other work on
                // the machine disturbed least.
                const double s = run.real_accumulated_time / static_cast<double>(run.iterations);
                const auto [it, added] = m_seconds.emplace(run.benchmark_name(), s);
                if (!added && s < it->second) {
                    it->second = s;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Seconds per iteration of a run by its full name (the fastest of its
    // repetitions); 0 when a filter left it out or it failed.
    double Seconds(const std::string& name) const {
        const auto it = m_seconds.find(name);
        return it == m_seconds.end() ? 0 : it->second;
    }

    // Prints "ratio <label>: peer time / our time" (above 1: ours is
    // faster); false, printing nothing, when either run is missing.
    bool PrintSpeedRatio(const std::string& label, const std::string& ours,
                         const std::string& peer) const {
        const double a = Seconds(ours);
        const double b = Seconds(peer);
        if (a <= 0 || b <= 0) {
            return false;
        }
        std::printf("ratio %s: %.3f\n", label.c_str(), b / a);
        return true;
    }

private:
    std::map<std::string, double> m_seconds;
};

}  // namespace plat::testing
