// Waiting in real time, whatever clock a test installs, for what other
// threads do: true once `done` holds, false when `limit` passes first.
#pragma once

#include <chrono>
#include <thread>

namespace plat::testing {

template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace plat::testing
