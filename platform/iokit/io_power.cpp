/*
 * Takes and releases power assertions by rewriting a list in the run state document power.json,
 * which is shared between processes. Creating and releasing both go through UpdateRunState with a
 * callback that edits the document, while PowerAssertions just loads and reads it. All three pass
 * the stored list through Live first, so entries of ended processes are not reported and drop out
 * of the file at the next edit.
 */
#include "iokit/io_power.h"

#include <unistd.h>

#include "simmac/run_state.h"

namespace plat {

namespace {

std::string Text(CFStringRef s) {
    const char* p = s ? CFStringGetCStringPtr(s, kCFStringEncodingUTF8) : nullptr;
    return p ? p : "";
}

// The assertions of live processes.
json::Value Live(const json::Value& doc) {
    json::Value out = json::Value::Array();
    // list is null when the member is missing or is not an array; the loop then does not run and
    // the result is an empty array.
    auto list = simmac::Member(doc, "assertions", json::Type::kArray);
    for (size_t i = 0; list && i < list->size(); ++i) {
        if (simmac::OwnerLives((*list)[i])) {
            out.Append((*list)[i]);
        }
    }
    return out;
}

}  // namespace

IOReturn IOPMAssertionCreateWithName(CFStringRef type, IOPMAssertionLevel level, CFStringRef name,
                                     IOPMAssertionID* id) {
    std::string t = Text(type);
    if (!id || (level != kIOPMAssertionLevelOn && level != kIOPMAssertionLevelOff) ||
        (t != "NoDisplaySleepAssertion" && t != "NoIdleSleepAssertion" &&
         t != "PreventUserIdleSystemSleep")) {
        return kIOReturnBadArgument;
    }
    IOReturn result = kIOReturnSuccess;
    bool ok = simmac::UpdateRunState(
        "power.json",
        [&](json::Value& doc) {
            if (auto r = simmac::Member(doc, "refuse", json::Type::kBool); r && r->AsBool()) {
                result = kIOReturnError;
                return false;
            }
            auto next = simmac::Member(doc, "next_id", json::Type::kNumber);
            // A document without next_id starts at 1, so the first id differs from
            // kIOPMNullAssertionID. That entry gets id 1 and next_id is stored as 2; the next gets
            // 2 and stores 3.
            IOPMAssertionID n = next ? IOPMAssertionID(next->AsInteger()) : 1;
            json::Value a = json::Value::Object();
            a.Set("id", json::Value::Integer(n));
            // The owner must be marked before the entry is stored: Live keeps an entry only if
            // OwnerLives accepts it, and release compares the stored pid.
            simmac::MarkOwner(&a);
            a.Set("type", json::Value::String(t));
            a.Set("name", json::Value::String(Text(name)));
            a.Set("level", json::Value::Integer(level));
            json::Value list = Live(doc);
            list.Append(std::move(a));
            doc.Set("assertions", std::move(list));
            doc.Set("next_id", json::Value::Integer(int64_t(n) + 1));
            *id = n;
            return true;
        },
        nullptr);
    // A refusal and a failed update both come out as kIOReturnError.
    return ok ? result : kIOReturnError;
}

IOReturn IOPMAssertionRelease(IOPMAssertionID id) {
    bool found = false;
    bool ok = simmac::UpdateRunState(
        "power.json",
        [&](json::Value& doc) {
            json::Value kept = json::Value::Array();
            json::Value live = Live(doc);
            for (size_t i = 0; i < live.size(); ++i) {
                auto n = simmac::Member(live[i], "id", json::Type::kNumber);
                auto pid = simmac::Member(live[i], "pid", json::Type::kNumber);
                // The id alone is not enough: the pid must also be this process's, so one process
                // cannot release what another holds. Entries lacking either number are kept.
                if (n && pid && IOPMAssertionID(n->AsInteger()) == id &&
                    pid->AsInteger() == ::getpid()) {
                    found = true;
                } else {
                    kept.Append(live[i]);
                }
            }
            doc.Set("assertions", std::move(kept));
            return true;
        },
        nullptr);
    // A failed update outranks the search result, since a removal that was not stored has not
    // happened.
    return !ok ? kIOReturnError : found ? kIOReturnSuccess : kIOReturnNotFound;
}

namespace iokit {

std::vector<PowerAssertion> PowerAssertions() {
    std::vector<PowerAssertion> out;
    // An unreadable document gives an empty list, the same as no assertions. Fields missing from
    // an entry keep the defaults of PowerAssertion.
    auto doc = simmac::LoadRunState("power.json", nullptr);
    if (!doc) {
        return out;
    }
    json::Value live = Live(*doc);
    for (size_t i = 0; i < live.size(); ++i) {
        PowerAssertion a;
        if (auto v = simmac::Member(live[i], "id", json::Type::kNumber)) {
            a.id = IOPMAssertionID(v->AsInteger());
        }
        if (auto v = simmac::Member(live[i], "pid", json::Type::kNumber)) {
            a.pid = v->AsInteger();
        }
        if (auto v = simmac::Member(live[i], "type", json::Type::kString)) {
            a.type = v->AsString();
        }
        if (auto v = simmac::Member(live[i], "name", json::Type::kString)) {
            a.name = v->AsString();
        }
        out.push_back(a);
    }
    return out;
}

}  // namespace iokit
}  // namespace plat
