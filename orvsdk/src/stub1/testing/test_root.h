// A model root for the tests of the model and of the layers over it, set up
// as the engine's manager sets up its own without disks: the first root of
// the process, the settings read (the chain switches and the type lists),
// writes held off and an empty computer.
#pragma once

#include <cstdint>

#include "stub1/comp.h"
#include "stub1/extended.h"
#include "stub1/model_root.h"

class TestModelRoot final : public CModelRoot {
public:
    explicit TestModelRoot(IModelLayers* layers = nullptr) : CModelRoot(layers) {
        SetFirstRoot(this);
        GetLayout();
        LoadChainSettings();
        LoadTypeLists();
        if (m_writeEnable) {
            m_writeEnable = 0;
            --m_lockEnable;
        }
        m_lastError = AddComputer(nullptr);
    }
    ~TestModelRoot() override {
        if (m_pComputer != nullptr) {
            RemoveEntry(m_pComputer);
            delete m_pComputer;
            m_pComputer = nullptr;
        }
        m_pLockedPartId.reset();
        if (FirstRoot() == this) {
            SetFirstRoot(nullptr);
        }
    }
    TestModelRoot(const TestModelRoot&) = delete;
    TestModelRoot& operator=(const TestModelRoot&) = delete;
};
