#include "entry/fbact/fb_services.h"

#include "fb/fb_services.h"
#include "orv/acts.h"
#include "stub1/oper_statistic.h"

namespace {

uint32_t RunAct(uint32_t code, void* record, uint64_t length) {
    return stubAct(0, code, record, length);
}

COperStatistic* CurrentStatistic() {
    return g_pOperStat;
}

}  // namespace

void RegisterFBServices() {
    FB::FB_ENGINE_SERVICES services;
    services.getArcRWBlock = &GetArcRWBlock;
    services.releaseArcRWBlock = &ReleaseArcRWBlock;
    services.act = &RunAct;
    services.operStatistic = &CurrentStatistic;
    FB::FBSetEngineServices(&services);
}
