#include "windows_fixups.h"

namespace {

IWindowsFixups* g_fixups = nullptr;

}  // namespace

IWindowsFixups* WindowsFixups() {
    return g_fixups;
}

void SetWindowsFixups(IWindowsFixups* fixups) {
    g_fixups = fixups;
}
