// The SIP utility's vocabulary and rules: the five protections it can keep
// or lift, the four modes and the choice each makes, the current state read
// from the active configuration, and the two csrutil runs that write a
// choice. The window's delegate owns one SipConfiguration for its whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sipstatus/sip_status.h"

// The bit of the active configuration word that, when set, lifts the
// protection. The map below walks them in this order, which is also the
// order of the "--without" pairs.
enum class CsrFlag : uint32_t {
    kextSigning = 1,
    fsProtections = 2,
    debugRestrictions = 4,
    dTraceRestrictions = 32,
    nvramProtections = 64,
};

// No flag for any raw value but the five.
std::optional<CsrFlag> csrFlagFromRawValue(uint32_t raw);

struct CsrOption {
    std::optional<int> tag;            // the check box's tag; none: no check box
    std::optional<bool> initialValue;  // current state: true on, false lifted, none unknown
    bool enabled = true;               // the choice: true keeps the protection on
    std::string parameter;             // the name on csrutil's command line
};

enum class SipMode : int {
    enable = 0,
    fileSystemOnly = 1,
    entirely = 2,
    manual = 3,
};

std::optional<SipMode> sipModeFromRawValue(int raw);
// All four, in raw-value order (the pop-up's order).
const std::vector<SipMode>& allSipModes();
// The English texts, which are also the keys of the localized strings.
const char* sipModeTitleKey(SipMode mode);
const char* sipModeDescriptionKey(SipMode mode);  // "" for manual
// Whether the mode lets the user tick single protections.
bool sipModeAllowsManualChoice(SipMode mode);
// The help tag of each protection and its English text.
const std::map<int, const char*>& helpTextKeys();

// Turns an English key into the text shown; identity when not given.
using TextLookup = std::function<std::string(const std::string&)>;

// How a write went. A csrutil that cannot be started, or that exits
// non-zero, refuses the write: the current states are left as they were.
struct WriteOutcome {
    bool written = false;
    // The failing run's arguments, status (-1 when it never started) and
    // what it printed (stdout and stderr, at most 64 KiB), or why it could
    // not start.
    std::vector<std::string> arguments;
    int status = 0;
    std::string output;
};

class SipConfiguration {
public:
    static constexpr const char* kCsrutilPath = "/usr/bin/csrutil";
    static constexpr size_t kMaxOutput = 64 * 1024;

    // Builds the tables with looked-up texts and the starting values:
    // file-system protection counted as lifted, the rest on, all chosen on.
    explicit SipConfiguration(TextLookup lookup = {});

    // The program the writes run; tests point it elsewhere.
    std::string csrutilPath = kCsrutilPath;
    // Keyed by flag; std::map walks kext, fs, debug, dtrace, nvram.
    std::map<CsrFlag, CsrOption> options;
    // Looked-up mode titles with their modes, in SipMode order.
    std::vector<std::pair<std::string, SipMode>> modes;
    // Help tag to looked-up text.
    std::map<int, std::string> tips;

    std::optional<SipMode> modeForTitle(const std::string& title) const;
    std::string title(SipMode mode) const;
    std::string description(SipMode mode) const;

    // The observable "a change is pending"; every change goes through
    // setCanApplyChanges, which calls canApplyChangesChanged when given.
    bool canApplyChanges() const { return m_canApplyChanges; }
    void setCanApplyChanges(bool value);
    std::function<void(bool)> canApplyChangesChanged;

    // Current states from readSIPStatus(); an unreadable configuration
    // leaves them (and canApplyChanges) as they are.
    void readCurrentState();
    void readCurrentState(const SIPStatus& status);

    bool hasPendingChanges() const;

    // The setProtection calls a mode makes, in order (manual: each
    // protection's current state, an unknown one as on).
    std::vector<std::pair<CsrFlag, bool>> choiceFor(SipMode mode) const;
    // Sets one protection's choice; canApplyChanges is not touched.
    void setChoice(CsrFlag flag, bool enabled);
    // Makes the mode's choice, calling protectionChanged for each step,
    // then updates canApplyChanges.
    void selectMode(SipMode mode);
    std::function<void(CsrFlag, bool)> protectionChanged;
    // A check box with this tag now shows `on`: the first option with that
    // tag takes it; canApplyChanges is updated in any case.
    void checkBoxChanged(int tag, bool on);

    // The two runs' argument lists (without argv[0]) for the current choice.
    std::vector<std::vector<std::string>> csrutilRuns() const;
    // Runs csrutil "clear", then "enable" with a "--without" pair per
    // protection chosen off, each waited for. On success every current
    // state takes its choice and canApplyChanges turns false.
    WriteOutcome writeConfiguration();

private:
    TextLookup m_lookup;
    bool m_canApplyChanges = true;
};
