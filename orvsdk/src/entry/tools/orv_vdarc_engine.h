// What the orv_vdarc commands share: the engine started on the machine
// SIMMAC_ROOT names, and the reporting of a failed step.
#pragma once

#include <cstdint>

class CModelRoot;

namespace orvvdarc {

// Prints the step's failure with the code's text; the exit status 1.
int Fail(uint32_t code, const char* what);

// The engine on the machine, writes enabled, for one command.
class Engine {
public:
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();
    bool Start();
    CModelRoot* Manager() const;

private:
    bool m_started = false;
};

}  // namespace orvvdarc
