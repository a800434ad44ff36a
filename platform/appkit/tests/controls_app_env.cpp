// The application (and with it the QApplication) for the whole test binary:
// fonts, painting and widgets need it before the first test runs, and its
// loop serves the dispatch main queue.
#include <gtest/gtest.h>

#include "appkit/ns_application.h"

namespace {

class ApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { plat::NSApplication::sharedApplication(); }
};

[[maybe_unused]] const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

}  // namespace
