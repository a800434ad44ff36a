// The engine's progress sink of one driver or platform run, when the model's
// layers can make one (without them the run goes without progress), and the
// callbacks that report into it with the EngineSink as their context.
#pragma once

#include <cstdint>

#include "core/api/message.h"
#include "macxio/model_layers.h"

struct EngineSink {
    IProgressSinks* maker = nullptr;
    api::IMessage* sink = nullptr;
    EngineSink(IProgressSinks* sinks, int16_t count, bool subBar, _RWStat* statistics)
        : maker(sinks) {
        if (maker != nullptr) {
            sink = maker->CreateSink(count, subBar, statistics);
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
    // The context the callbacks below take.
    void* Context() { return this; }
};

inline void EngineSinkPercent(void* context, uint32_t percent) {
    auto* s = static_cast<EngineSink*>(context);
    if (s != nullptr && s->maker != nullptr) {
        s->maker->Percent(s->sink, percent);
    }
}

inline void EngineSinkMessage(void* context, const char* text) {
    auto* s = static_cast<EngineSink*>(context);
    if (s != nullptr && s->maker != nullptr) {
        s->maker->Message(s->sink, text);
    }
}
