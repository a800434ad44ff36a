// Where usage events leave the application. The one client here sends
// nothing over a network: it appends each event as one JSON line
// {"event": name, "properties": {key: text}} to a file in the user's
// Application Support folder, for the user to read or delete.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace app {

// Property name to text value.
using EventProperties = std::map<std::string, std::string>;

class AnalyticsClient {
public:
    virtual ~AnalyticsClient() = default;
    // May be called from any thread. Failures stay inside the client.
    virtual void logEvent(const std::string& name, const EventProperties& properties) = 0;
};

class JsonLinesAnalyticsClient : public AnalyticsClient {
public:
    // The three texts name the product (never the user or the machine);
    // the application identifier also names the folder of the file.
    JsonLinesAnalyticsClient(std::string applicationIdentifier, std::string productName,
                             std::string bundleIdentifier);

    // Appends one line. The folder is made (owner only) when missing; the
    // file is created owner-only and never followed through a link. A line
    // that cannot be written whole is dropped.
    void logEvent(const std::string& name, const EventProperties& properties) override;

    // The host path of the events file of the current user of the simulated
    // Mac, for this client's application identifier. Found anew for every
    // event, as the machine may change between tests.
    std::string eventsFilePath() const;
    static std::string eventsFilePath(const std::string& applicationIdentifier);

    const std::string& applicationIdentifier() const { return m_applicationIdentifier; }
    const std::string& productName() const { return m_productName; }
    const std::string& bundleIdentifier() const { return m_bundleIdentifier; }

private:
    std::string m_applicationIdentifier;
    std::string m_productName;
    std::string m_bundleIdentifier;
    std::mutex m_mutex;  // one writer at a time keeps lines whole
};

}  // namespace app
