// Sheets that own themselves while they are up: kept from the moment they
// are begun, released on a later turn of the main queue once they ended
// (their own completion is still on the stack then).
#pragma once

#include <memory>
#include <set>

#include "dispatch/dispatch.h"

namespace app {

template <class Sheet>
class LiveSheets {
public:
    static Sheet* keep(std::unique_ptr<Sheet> sheet) {
        Sheet* raw = sheet.get();
        all().insert(std::move(sheet));
        return raw;
    }

    static void releaseLater(Sheet* sheet) {
        plat::dispatch_async(plat::dispatch_get_main_queue(), [sheet] {
            auto& live = all();
            for (auto it = live.begin(); it != live.end(); ++it) {
                if (it->get() == sheet) {
                    live.erase(it);
                    return;
                }
            }
        });
    }

private:
    static std::set<std::unique_ptr<Sheet>>& all() {
        static auto* sheets = new std::set<std::unique_ptr<Sheet>>;
        return *sheets;
    }
};

}  // namespace app
