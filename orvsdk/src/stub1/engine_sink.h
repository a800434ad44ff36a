// The engine's progress sink of one driver or platform run, when the engine
// installed a maker for it (without one the run goes without progress),
// and the callbacks that report into it.
#pragma once

#include <cstdint>

#include "core/api/message.h"
#include "disk.h"

struct EngineSink {
    api::IMessage* sink = nullptr;
    EngineSink(int16_t count, bool subBar, _RWStat* statistics) {
        if (g_diskLayerHooks.createSink != nullptr) {
            sink = g_diskLayerHooks.createSink(count, subBar, statistics);
        }
    }
    ~EngineSink() {
        if (sink != nullptr) {
            sink->Destroy();
        }
    }
    EngineSink(const EngineSink&) = delete;
    EngineSink& operator=(const EngineSink&) = delete;
    bool Broken() const { return sink != nullptr && sink->IsBreak(false); }
};

inline void EngineSinkPercent(void* sink, uint32_t percent) {
    if (g_diskLayerHooks.sinkPercent != nullptr) {
        g_diskLayerHooks.sinkPercent(sink, percent);
    }
}

inline void EngineSinkMessage(void* sink, const char* text) {
    if (g_diskLayerHooks.sinkMessage != nullptr) {
        g_diskLayerHooks.sinkMessage(sink, text);
    }
}
