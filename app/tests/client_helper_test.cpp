// The helper client against a fake helper in this process: a thread that
// serves the helper's command port and records every request as it
// arrived, and events sent to the client's receive side as the helper
// sends them.
#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "app/lk_helper_client.h"
#include "appkit/ns_notification_center.h"
#include "dispatch/dispatch.h"
#include "helper/state_blob.h"
#include "mcom/tools/mach_messages.h"

namespace app {
namespace {

using namespace plat;
using namespace std::chrono_literals;

// Exercises the helper client over real Mach messages, with both ends in one process. Requests go
// from the client to a FakeHelper thread, which records them, takes the delegate port out of the
// registration and answers with a code the test can choose. Events go the other way: the test
// builds raw messages for that delegate port, and the client reports them to a Recorder through
// the main queue. The test therefore has to keep serving the main queue while it waits, or nothing
// is delivered. Message sizes and offsets are written out as numbers so that a change of the wire
// layout shows up here.
constexpr uint64_t kGiB = 1ull << 30;
constexpr auto kWait = 20s;
// An event the client dropped unanswered: its reply right came back.
constexpr int32_t kNoAnswer = INT32_MIN + 1;

// Holds copies only, so a record stays usable after the receive buffer and the out-of-line memory
// are gone.
struct Recorded {
    std::vector<uint8_t> bytes;      // header and body as received
    std::vector<std::string> texts;  // the out-of-line regions, in order
    uint32_t portDisposition = 0;    // of a port descriptor at 28
};

// Serves a receive right as the helper's command port.
class FakeHelper {
public:
    // The port has to exist before the thread starts, since Serve receives on it at once.
    FakeHelper() {
        m_port = ::mach::testing::NewReceiveRight();
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeHelper() {
        // The thread is stopped and joined before the receive right goes away, because Serve uses
        // the port until its loop ends. With a receive timeout of 50 ms the join is short when the
        // port is idle.
        m_stop = true;
        m_thread.join();
        DropDelegate();
        mach_port_mod_refs(mach_task_self(), m_port, MACH_PORT_RIGHT_RECEIVE, -1);
    }

    // A send right for the client (which takes it).
    mach_port_t SendRight() {
        ::mach::testing::MakeSend(m_port);
        // The send right is added under the receive right's own name, so one name stands for both
        // and the client's release leaves the receive right in place.
        return m_port;
    }
    // Sets the code for this request id from now on; an id without an entry is answered with 0.
    void Answer(int32_t id, int32_t code) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_codes[id] = code;
    }
    std::vector<Recorded> Requests() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }
    mach_port_t Delegate() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_delegate;
    }
    // Releasing this send right is how a test plays the helper's death. The name is cleared
    // afterwards, so the destructor can call this again without a second release.
    void DropDelegate() {
        std::lock_guard<std::mutex> lock(m_lock);
        if (MACH_PORT_VALID(m_delegate)) {
            mach_port_deallocate(mach_task_self(), m_delegate);
        }
        m_delegate = MACH_PORT_NULL;
    }

    // Sends an event of `size` bytes (`region` out of line when set) and
    // waits for the client's answer, serving the main queue meanwhile.
    int32_t Event(int32_t id, uint32_t size, const std::vector<uint8_t>& body,
                  const std::string* region = nullptr, bool serveMain = true) {
        // Room for a descriptor even in a message too short to carry one.
        std::vector<uint8_t> m(std::max<size_t>(size, 44), 0);
        // The body goes in first and the descriptor is laid over it. With a region, bytes 24 to 27
        // become the count and 28 to 43 the descriptor, so only body values from offset 44 on
        // survive, such as the state in a 48-byte event.
        if (!body.empty()) {
            std::memcpy(m.data() + 24, body.data(), std::min<size_t>(body.size(), size - 24));
        }
        auto* h = reinterpret_cast<mach_msg_header_t*>(m.data());
        const mach_port_t reply = ::mach::testing::NewReceiveRight();
        // The delegate right is copied, not moved, so the fake helper can send further events with
        // it. The reply right is send-once, which makes the kernel report back if it is destroyed
        // unused.
        h->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE);
        h->msgh_size = size;
        h->msgh_remote_port = Delegate();
        h->msgh_local_port = reply;
        h->msgh_id = id;
        if (region) {
            h->msgh_bits |= MACH_MSGH_BITS_COMPLEX;
            const uint32_t count = 1;
            std::memcpy(m.data() + 24, &count, 4);
            mach_msg_ool_descriptor_t d{};
            // The descriptor's deallocate flag stays 0, so the region remains the caller's memory
            // after the send.
            d.address = const_cast<char*>(region->data());
            d.copy = MACH_MSG_VIRTUAL_COPY;
            d.type = MACH_MSG_OOL_DESCRIPTOR;
            d.size = uint32_t(region->size());
            std::memcpy(m.data() + 28, &d, sizeof d);
        }
        // This value remains when the send fails or no answer comes in time, and it differs from
        // kNoAnswer.
        int32_t code = INT32_MIN;
        if (::mach::testing::Send(m.data(), size) == MACH_MSG_SUCCESS) {
            std::vector<uint8_t> in;
            // For callers on another thread than the main one: it blocks for up to 20 seconds and
            // leaves the main queue to whoever serves it.
            if (!serveMain) {
                if (::mach::testing::Receive(reply, in, 64, 20000) == MACH_MSG_SUCCESS) {
                    std::memcpy(&code, in.data() + 24, 4);
                }
                mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
                return code;
            }
            dispatch::RunMainQueueUntil(
                [&] {
                    // A timeout of 0 only polls, so the main queue gets its turn between two looks
                    // at the reply port.
                    if (::mach::testing::Receive(reply, in, 64, 0) != MACH_MSG_SUCCESS) {
                        return false;
                    }
                    // The kernel sends this notification when a send-once right is destroyed
                    // without being used, which means that the client dropped the event.
                    if (::mach::testing::HeaderOf(in)->msgh_id == MACH_NOTIFY_SEND_ONCE) {
                        code = kNoAnswer;
                        return true;
                    }
                    std::memcpy(&code, in.data() + 24, 4);
                    EXPECT_EQ(::mach::testing::HeaderOf(in)->msgh_id, id);
                    // An answer is the 24-byte header and a 4-byte code.
                    EXPECT_EQ(::mach::testing::HeaderOf(in)->msgh_size, 28u);
                    return true;
                },
                kWait);
        }
        mach_port_mod_refs(mach_task_self(), reply, MACH_PORT_RIGHT_RECEIVE, -1);
        return code;
    }

private:
    void Serve() {
        while (!m_stop) {
            std::vector<uint8_t> in;
            // The short timeout lets the loop look at m_stop again even when no request arrives.
            if (::mach::testing::Receive(m_port, in, 4096, 50) != MACH_MSG_SUCCESS) {
                continue;
            }
            auto* h = reinterpret_cast<mach_msg_header_t*>(in.data());
            Recorded r;
            // Cut to msgh_size, because the receive buffer can hold more than the message, such as
            // the trailer.
            r.bytes.assign(in.begin(), in.begin() + h->msgh_size);
            if (MACH_MSGH_BITS_IS_COMPLEX(h->msgh_bits)) {
                uint32_t count = 0;
                std::memcpy(&count, in.data() + 24, 4);
                // Descriptors start after the 24-byte header and the 4-byte count. They are walked
                // one by one because their sizes differ: 12 bytes for a port and 16 for an
                // out-of-line region. Three regions sit at 28, 44 and 60, and plain data follows
                // at 76.
                size_t at = 28;
                for (uint32_t i = 0; i < count; ++i) {
                    // The type byte is at offset 11 in both kinds of descriptor, so it can be read
                    // before the kind is known.
                    if (in[at + 11] == MACH_MSG_PORT_DESCRIPTOR) {
                        mach_msg_port_descriptor_t p{};
                        std::memcpy(&p, in.data() + at, sizeof p);
                        r.portDisposition = p.disposition;
                        std::lock_guard<std::mutex> lock(m_lock);
                        // The received send right now belongs to this object, and DropDelegate
                        // gives it back.
                        m_delegate = p.name;
                        at += sizeof p;
                    } else {
                        mach_msg_ool_descriptor_t d{};
                        std::memcpy(&d, in.data() + at, sizeof d);
                        r.texts.emplace_back(static_cast<const char*>(d.address), d.size);
                        // The kernel mapped the region into this task for the receiver, who has to
                        // free it once the text is copied.
                        mach_vm_deallocate(mach_task_self(),
                                           mach_vm_address_t(uintptr_t(d.address)), d.size);
                        at += sizeof d;
                    }
                }
            }
            int32_t code = 0;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                // Recorded before the reply is sent, so a request is already in Requests() when
                // the client's call returns with its answer.
                m_requests.push_back(r);
                if (m_codes.count(h->msgh_id)) {
                    code = m_codes[h->msgh_id];
                }
            }
            struct {
                mach_msg_header_t header;
                int32_t code;
            } reply{};
            // In a received message the remote port is the sender's reply right. Moving it uses up
            // the send-once right, so nothing is left to release.
            reply.header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
            reply.header.msgh_size = sizeof reply;
            reply.header.msgh_remote_port = h->msgh_remote_port;
            reply.header.msgh_id = h->msgh_id;
            reply.code = code;
            ::mach::testing::Send(&reply, sizeof reply);
        }
    }

    mach_port_t m_port = MACH_PORT_NULL;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    // Guards m_codes, m_requests and m_delegate, which the serving thread and the test's threads
    // share. m_port needs no lock, as it is set before the thread starts.
    std::mutex m_lock;
    std::map<int32_t, int32_t> m_codes;
    std::vector<Recorded> m_requests;
    mach_port_t m_delegate = MACH_PORT_NULL;
};

// Records what the client tells it, and on which thread.
class Recorder : public LkHelperClientDelegate {
public:
    void helperStateChanged(uint32_t state) override { Note("state " + std::to_string(state)); }
    void setProgress(uint32_t percent) override { Note("progress " + std::to_string(percent)); }
    void setResult(CFErrorRef error) override {
        if (!error) {
            Note("result none");
            return;
        }
        char domain[64] = {};
        CFStringGetCString(CFErrorGetDomain(error), domain, sizeof domain, kCFStringEncodingUTF8);
        char text[256] = {};
        CFStringRef description = CFErrorCopyDescription(error);
        CFStringGetCString(description, text, sizeof text, kCFStringEncodingUTF8);
        // The description comes from a Copy function and has to be released; the domain comes from
        // a Get function and must not be.
        CFRelease(description);
        Note(std::string("result ") + domain + " " + std::to_string(CFErrorGetCode(error)) + " " +
             text);
    }
    void showPolicyWarning() override { Note("policy"); }

    std::vector<std::string> calls;
    // Once false it stays false, so a single call on a wrong thread is still visible at the end of
    // a test.
    bool allOnMain = true;
    // Taken from the thread that constructs the recorder, which therefore has to be the main
    // thread.
    pthread_t main = pthread_self();

private:
    void Note(std::string what) {
        allOnMain = allOnMain && pthread_equal(pthread_self(), main);
        calls.push_back(std::move(what));
    }
};

// `at` counts from the start of the message, while the result begins after the 24-byte header.
// U32(1, 44, 48) gives 24 bytes with the value at index 20. `at` must be at least 24, and at + 4
// must not exceed `size`.
std::vector<uint8_t> U32(uint32_t v, size_t at, size_t size) {
    std::vector<uint8_t> body(size - 24, 0);
    std::memcpy(body.data() + (at - 24), &v, 4);
    return body;
}

// One idle blob with `disks` disks, written with the helper's own record
// types.
std::string Blob(uint64_t leftSize, uint64_t deadweight, int disks = 1) {
    lkStateHeader header{};
    header.listingStatus = 1;
    header.windowsFlags = 11;
    lkDiskRecord record{};
    setField(record.diskName, "APPLE SSD");
    setField(record.diskBSDName, "disk0");
    setField(record.leftBSDName, "disk0s2");
    setField(record.rightBSDName, "disk0s3");
    // The record holds the size without the CoreStorage overhead. A call with 100 GiB and 1 GiB of
    // overhead stores 99 GiB here and 1 GiB in CSDeadweightSize; the limits below are stored
    // without the overhead too.
    record.leftSize = leftSize - deadweight;
    record.leftMinSize = 20 * kGiB;
    record.leftMaxSize = 200 * kGiB;
    record.CSDeadweightSize = deadweight;
    record.rightSize = 50 * kGiB;
    std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
    for (int i = 0; i < disks; ++i) {
        blob.append(reinterpret_cast<const char*>(&record), sizeof record);
    }
    return blob;
}

class HelperClient : public ::testing::Test {
protected:
    void SetUp() override {
        // Registers with the helper and waits for its answer, which works because m_helper, a
        // member, has been serving since before SetUp.
        m_client = LkHelperClient::initWithPort(m_helper.SendRight());
        ASSERT_TRUE(m_client);
        m_recorder = std::make_shared<Recorder>();
        m_client->setDelegate(m_recorder);
    }
    void TearDown() override {
        m_client.reset();
        // The client's last blocks on the main queue and its queue.
        bool done = false;
        // The wait ends only when this block has run, so its reference to the local `done` stays
        // valid.
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 50 * NSEC_PER_MSEC),
                       dispatch_get_main_queue(), [&done] { done = true; });
        dispatch::RunMainQueueUntil([&] { return done; }, kWait);
    }
    // `n` is the total number of calls since the recorder was made, including the first state
    // report, not the number still to come.
    bool CallsUntil(size_t n) {
        return dispatch::RunMainQueueUntil([&] { return m_recorder->calls.size() >= n; }, kWait);
    }
    // The disk of an idle state event.
    std::shared_ptr<LkDisk> IdleDisk(uint64_t leftSize, uint64_t deadweight) {
        const std::string blob = Blob(leftSize, deadweight);
        EXPECT_EQ(m_helper.Event(kLkStateEvent, 48, U32(1, 44, 48), &blob), 0);
        EXPECT_TRUE(dispatch::RunMainQueueUntil(
            [&] { return m_client->disks()->size() == 1 && m_client->state() == 1; }, kWait));
        // Null after a timeout, so the callers' ASSERT_TRUE stops the test before the disk is
        // used.
        return m_client->disks()->empty() ? nullptr : m_client->disks()->front();
    }

    FakeHelper m_helper;
    std::shared_ptr<LkHelperClient> m_client;
    std::shared_ptr<Recorder> m_recorder;
};

TEST_F(HelperClient, RequestsAreSentByteForByte) {
    auto disk = IdleDisk(100 * kGiB, 1 * kGiB);
    ASSERT_TRUE(disk);
    m_helper.Answer(kLkSetDiskBootable, 0x2a);
    EXPECT_EQ(m_client->resizeDisk(*disk, -10 * int64_t(kGiB)), 0);
    EXPECT_EQ(m_client->fixLayoutOnDisk(*disk), 0);
    EXPECT_EQ(m_client->createRecoveryDisk("/dev/disk2", "LarkspanX", "SIP Utility", true), 0);
    EXPECT_EQ(m_client->setDiskBootable("/dev/disk2"), 0x2a) << "the helper's code comes back";
    EXPECT_EQ(m_client->saveLogs("/Users/jo/Desktop/logs.tar.gz"), 0);
    EXPECT_EQ(m_client->reloadEngine(), 0);
    EXPECT_EQ(m_client->setEngineLocale("de"), 0);
    EXPECT_EQ(m_client->closeClient(), 0);

    const std::vector<Recorded> r = m_helper.Requests();
    // Eight calls above and the registration from SetUp, which comes first with id 100.
    ASSERT_EQ(r.size(), 9u);
    auto u32 = [](const Recorded& x, size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, x.bytes.data() + at, 4);
        return v;
    };
    auto header = [](const Recorded& x) {
        return reinterpret_cast<const mach_msg_header_t*>(x.bytes.data());
    };
    struct Want {
        int32_t id;
        uint32_t size;
        bool complex;
        std::vector<std::string> texts;
    };
    // A complex request has 24 bytes of header, 4 of count, its descriptors and then its plain
    // data. Id 100 carries a port: 24 + 4 + 12 = 40. Id 101 carries one text and a 64-bit size: 24
    // + 4 + 16 + 8 = 52. Id 103 carries three texts and a flag: 24 + 4 + 48 + 4 = 80.
    const Want want[] = {
        {100, 40, true, {}},
        {101, 52, true, {"disk0s2"}},
        {102, 44, true, {"disk0"}},
        {103, 80, true, {"/dev/disk2", "LarkspanX", "SIP Utility"}},
        {104, 44, true, {"/dev/disk2"}},
        {105, 44, true, {"/Users/jo/Desktop/logs.tar.gz"}},
        {106, 24, false, {}},
        {107, 44, true, {"de"}},
        {109, 24, false, {}},
    };
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(header(r[i])->msgh_id, want[i].id);
        EXPECT_EQ(header(r[i])->msgh_size, want[i].size) << want[i].id;
        EXPECT_EQ(r[i].bytes.size(), want[i].size) << want[i].id;
        EXPECT_EQ(MACH_MSGH_BITS_IS_COMPLEX(header(r[i])->msgh_bits) != 0, want[i].complex)
            << want[i].id;
        EXPECT_EQ(r[i].texts, want[i].texts) << want[i].id;
        // Every request comes over a copied send right and asks for its
        // reply on a send-once right (as received: local, then remote).
        EXPECT_EQ(MACH_MSGH_BITS_LOCAL(header(r[i])->msgh_bits), MACH_MSG_TYPE_PORT_SEND);
        EXPECT_EQ(MACH_MSGH_BITS_REMOTE(header(r[i])->msgh_bits), MACH_MSG_TYPE_PORT_SEND_ONCE);
        if (want[i].complex) {
            // The registration's one descriptor is a port, which is not among the texts, so its
            // count is given separately.
            EXPECT_EQ(u32(r[i], 24), want[i].id == 100 ? 1u : uint32_t(want[i].texts.size()));
        }
    }
    EXPECT_EQ(r[0].portDisposition, MACH_MSG_TYPE_PORT_SEND);
    uint64_t newSize = 0;
    // The size follows the single descriptor at 44, which is not a multiple of 8, so it is copied
    // out instead of read through a pointer.
    std::memcpy(&newSize, r[1].bytes.data() + 44, 8);
    EXPECT_EQ(newSize, 95'563'022'336u) << "100 GiB - 10 GiB - 1 GiB of CoreStorage";
    EXPECT_EQ(u32(r[3], 76), 1u);
}

TEST_F(HelperClient, ANewSizeOutsideTheLimitsIsNeverSent) {
    auto disk = IdleDisk(100 * kGiB, 1 * kGiB);
    ASSERT_TRUE(disk);
    const size_t before = m_helper.Requests().size();
    // Limits: 21 GiB to 201 GiB with the overhead.
    for (int64_t delta : {-80 * int64_t(kGiB), 102 * int64_t(kGiB), INT64_MIN, INT64_MAX}) {
        // The first two deltas miss the limits by 1 GiB: 100 - 80 = 20 is below 21, and 100 + 102
        // = 202 is above 201. The two extreme values check that the arithmetic does not wrap round
        // into the allowed range.
        EXPECT_EQ(m_client->resizeDisk(*disk, delta), kLkBadArgument) << delta;
        EXPECT_FALSE(LkHelperClient::newLeftSize(*disk, delta)) << delta;
    }
    EXPECT_EQ(m_helper.Requests().size(), before);
    // The limits themselves are allowed.
    EXPECT_EQ(LkHelperClient::newLeftSize(*disk, -79 * int64_t(kGiB)), 20 * kGiB);
    // 100 + 101 = 201 GiB with the overhead, less 1 GiB, is the record's maximum of 200 GiB.
    EXPECT_EQ(LkHelperClient::newLeftSize(*disk, 101 * int64_t(kGiB)), 200 * kGiB);
}

TEST_F(HelperClient, EventsReachTheDelegateOnTheMainThread) {
    ASSERT_TRUE(CallsUntil(1));  // setDelegate tells the current state
    const std::string blob = Blob(100 * kGiB, 0);
    EXPECT_EQ(m_helper.Event(kLkStateEvent, 48, U32(1, 44, 48), &blob), 0);
    EXPECT_EQ(m_helper.Event(kLkProgressEvent, 28, U32(40, 24, 28)), 0);
    const std::string text = "The partition was resized.";
    // 0x10091 is the 65681 expected in the delegate's text below.
    EXPECT_EQ(m_helper.Event(kLkResultEvent, 48, U32(0x10091, 44, 48), &text), 0);
    const std::string none;
    // Code 0 reaches the delegate as a null error. The event still carries a descriptor, for an
    // empty region, because its shape is the same for success and failure.
    EXPECT_EQ(m_helper.Event(kLkResultEvent, 48, U32(0, 44, 48), &none), 0);
    EXPECT_EQ(m_helper.Event(kLkPolicyWarningEvent, 24, {}), 0);
    // A busy state keeps the idle state's disks.
    const std::string busy(20, '\0');
    EXPECT_EQ(m_helper.Event(kLkStateEvent, 48, U32(2, 44, 48), &busy), 0);
    // One call from setDelegate and one for each of the six events.
    ASSERT_TRUE(CallsUntil(7));
    const std::vector<std::string> want = {
        "state 0",     "state 1", "progress 40", "result Lk 65681 The partition was resized.",
        "result none", "policy",  "state 2"};
    EXPECT_EQ(m_recorder->calls, want);
    EXPECT_TRUE(m_recorder->allOnMain);
    EXPECT_EQ(m_client->disks()->size(), 1u);
    EXPECT_EQ(m_client->windowsType(), "10");
    // The raw state data is the busy event's 20 bytes, although the disks are still those of the
    // idle one.
    EXPECT_EQ(m_client->snapshot()->stateData->size(), 20u);
}

TEST_F(HelperClient, EventsOfTheWrongShapeOrIdAreRefused) {
    const std::string blob = Blob(100 * kGiB, 0);
    // Larger than any event: not even received.
    EXPECT_EQ(m_helper.Event(kLkStateEvent, 52, U32(1, 44, 52), &blob), kNoAnswer);
    // A result event needs 48 bytes, the last four for its code; 44 end right after the
    // descriptor.
    EXPECT_EQ(m_helper.Event(kLkResultEvent, 44, U32(0, 40, 44), &blob), MIG_BAD_ARGUMENTS);
    EXPECT_EQ(m_helper.Event(kLkStateEvent, 48, U32(1, 44, 48)), MIG_BAD_ARGUMENTS)
        << "no descriptor";
    EXPECT_EQ(m_helper.Event(kLkProgressEvent, 32, U32(40, 24, 32)), MIG_BAD_ARGUMENTS);
    // A region is refused in an event that carries a plain number.
    EXPECT_EQ(m_helper.Event(kLkProgressEvent, 44, U32(0, 40, 44), &blob), MIG_BAD_ARGUMENTS);
    EXPECT_EQ(m_helper.Event(kLkPolicyWarningEvent, 28, U32(0, 24, 28)), MIG_BAD_ARGUMENTS);
    // As a request to the helper 105 is valid, but it is not an event id, so the client answers
    // with a different error than for a bad shape.
    EXPECT_EQ(m_helper.Event(105, 24, {}), MIG_BAD_ID);
    bool done = false;
    // The main queue runs its blocks in order, so anything the refused events had queued there
    // would have run before this block. Without it the check below could pass too early.
    dispatch_async(dispatch_get_main_queue(), [&done] { done = true; });
    dispatch::RunMainQueueUntil([&] { return done; }, kWait);
    EXPECT_EQ(m_recorder->calls, std::vector<std::string>{"state 0"});
}

TEST_F(HelperClient, TheHelpersEndIsPostedOnceAndLaterCommandsFailAtOnce) {
    int posted = 0;
    const void* object = nullptr;
    const NSObserverToken token = NSNotificationCenter::defaultCenter().addObserverForName(
        kLkHelperDiedNotification, nullptr, nullptr, [&](const NSNotification& n) {
            ++posted;
            object = n.object;
            EXPECT_TRUE(pthread_equal(pthread_self(), m_recorder->main));
        });
    // This was the last send right to the client's receive side, and its loss is what the client
    // takes for the helper's end.
    m_helper.DropDelegate();
    ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return posted > 0; }, kWait));
    EXPECT_EQ(object, m_client.get());
    const size_t before = m_helper.Requests().size();
    EXPECT_EQ(m_client->reloadEngine(), kLkHelperGone);
    EXPECT_EQ(m_client->saveLogs("/tmp/x"), kLkHelperGone);
    // The unchanged count shows that the commands failed without a message being sent.
    EXPECT_EQ(m_helper.Requests().size(), before);
    EXPECT_TRUE(m_client->isHelperGone());
    bool done = false;
    // Leaves time for a second notification to turn up before the count is checked.
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 100 * NSEC_PER_MSEC), dispatch_get_main_queue(),
                   [&done] { done = true; });
    dispatch::RunMainQueueUntil([&] { return done; }, kWait);
    EXPECT_EQ(posted, 1);
    // The observer refers to locals of this test, so it must be gone before they are.
    NSNotificationCenter::defaultCenter().removeObserver(token);
}

// Run under ThreadSanitizer too: states decoded on the client's queue while
// the main thread reads them.
TEST_F(HelperClient, ThreadsSeeEverySnapshotWhole) {
    constexpr int kEvents = 200;
    std::atomic<bool> sent{false};
    std::thread helper([&] {
        const std::string one = Blob(100 * kGiB, 0, 1);
        const std::string two = Blob(100 * kGiB, 0, 2);
        for (int i = 0; i < kEvents; ++i) {
            const std::string& blob = i % 2 ? two : one;
            // The disk count changes every event and the state every third, so idle states arrive
            // with one disk and with two. The last argument is false because the main thread
            // serves its queue itself below.
            EXPECT_EQ(m_helper.Event(kLkStateEvent, 48, U32(i % 3 ? 1 : 2, 44, 48), &blob, false),
                      0);
        }
        sent = true;
    });
    int reads = 0;
    dispatch::RunMainQueueUntil(
        [&] {
            // State, disks and data are read from one snapshot. Asking the client for each in turn
            // could mix two events.
            const auto snap = m_client->snapshot();
            ++reads;
            if (snap->state == 1) {
                // The disks are those of this very blob.
                EXPECT_EQ(snap->disks->size(), (snap->stateData->size() - 20) / 532);
            }
            // More than kEvents, since the first call is the state reported by setDelegate.
            return sent.load() && m_recorder->calls.size() > size_t(kEvents);
        },
        kWait);
    helper.join();
    EXPECT_GT(reads, 0);
    EXPECT_TRUE(m_recorder->allOnMain);
    EXPECT_EQ(m_recorder->calls.size(), size_t(kEvents) + 1);
    // Each delivery names its own event's state, in the order sent, however
    // far the decoding ran ahead of the main thread.
    for (int i = 0; i < kEvents && size_t(i) + 1 < m_recorder->calls.size(); ++i) {
        // Call 0 is that first report, so event i is call i + 1.
        EXPECT_EQ(m_recorder->calls[size_t(i) + 1], i % 3 ? "state 1" : "state 2") << i;
    }
}

TEST(HelperClientRegistration, ARefusedRegistrationGivesNoClient) {
    FakeHelper helper;
    helper.Answer(kLkSetDelegate, 0x100d);
    EXPECT_FALSE(LkHelperClient::initWithPort(helper.SendRight()));
    // One request means that a refused registration is not tried again.
    EXPECT_EQ(helper.Requests().size(), 1u);
}

TEST(HelperClientErrors, CferrorKeepsItsDomainAndCode) {
    const cferror e(kCFErrorDomainOSStatus, -60006);
    const cferror copy = e;
    EXPECT_TRUE(copy.is("NSOSStatusErrorDomain", -60006));
    EXPECT_FALSE(copy.is("NSOSStatusErrorDomain", -60005));
    CFErrorRef error = CFErrorCreate(nullptr, CFSTR("CFErrorDomainLaunchd"), 9, nullptr);
    const cferror fromError(error);
    // The caller's reference is given up before the checks, so cferror has to keep what it needs
    // by itself.
    CFRelease(error);
    EXPECT_TRUE(fromError.is("CFErrorDomainLaunchd", 9));
    EXPECT_EQ(fromError.code(), 9);
}

}  // namespace
}  // namespace app
