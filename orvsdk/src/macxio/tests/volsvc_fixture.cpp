#include "volsvc_fixture.h"

#include "diskmgmt/diskmgmt.h"
#include "macxio/bio_init.h"
#include "macxio/bio_lock.h"
#include "volumes/volumes.h"

namespace volsvc {

void VolsvcTest::SetUp() {
    BIO_SetOpenWaits(BioOpenWaits{std::chrono::microseconds(0), std::chrono::microseconds(0)});
    plat::da::ClearRequests();
    plat::dm::ClearRequests();
    m_start = m_clock.Now();
}

void VolsvcTest::TearDown() {
    Stop();
    EXPECT_EQ(plat::da::LiveSessionCount(), 0u) << "a session outlived the layer";
    EXPECT_EQ(BioDARequestsPending(), 0u);
}

bool VolsvcTest::UseSample() {
    std::string why;
    if (!m_machine.UseSampleDisks(&why)) {
        ADD_FAILURE() << why;
        return false;
    }
    return true;
}

void VolsvcTest::Start(uint32_t csr, const std::string& root) {
    m_machine.WriteSystem(csr, root);
    ASSERT_EQ(I86Init(127, 8192), 0u);
    m_started = true;
    plat::da::ClearRequests();
}

void VolsvcTest::Stop() {
    if (m_started) {
        I86Close();
        m_started = false;
    }
}

dprms_ VolsvcTest::Drive(uint32_t n) {
    dprms_ d{};
    EXPECT_EQ(GetDPrm_(BaseDrv + n, &d, 0), 0u) << "disk" << n;
    return d;
}

std::vector<plat::da::Request> VolsvcTest::DARequests(const std::string& operation) const {
    std::vector<plat::da::Request> out;
    for (auto& r : plat::da::Requests()) {
        if (operation.empty() || r.operation == operation) {
            out.push_back(r);
        }
    }
    return out;
}

std::string VolsvcTest::MountPoint(const std::string& bsd) const {
    return plat::volumes::MountPoint(bsd).value_or("");
}

double VolsvcTest::Seconds() const {
    return double(plat::clock::Now() - m_start) / double(plat::clock::kSecond);
}

void Sink::Percent(void* context, uint32_t p) {
    static_cast<Sink*>(context)->percents.push_back(p);
}

void Sink::Message(void* context, const char* text) {
    static_cast<Sink*>(context)->messages.emplace_back(text);
}

std::vector<uint32_t> Sink::Distinct() const {
    std::vector<uint32_t> out;
    for (uint32_t p : percents) {
        if (out.empty() || out.back() != p) {
            out.push_back(p);
        }
    }
    return out;
}

}  // namespace volsvc
