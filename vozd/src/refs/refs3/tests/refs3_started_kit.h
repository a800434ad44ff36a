// A ReFS 3.x volume made with Start and started again, for end-to-end tests.
#pragma once

namespace refs3_test {}  // namespace refs3_test
