// Connection slots under abuse: idle connections, slow-loris lines, stalled WRITE payloads and
// clients busy with requests never lock a normal client out, a connection at work is never cut
// (a newcomer waits for one to finish), one peer address cannot take every slot, and the line
// cap does not depend on how the line was cut into segments.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_unit.h"
#include "server/protocol.h"

using fake::Client;
using fake::FakeUnit;
using namespace std::chrono_literals;

namespace {

const std::string kBare = std::string("abc") + '\0';

server::ServerOptions options(std::size_t max_connections, std::size_t max_per_peer) {
    server::ServerOptions so = FakeUnit::test_options();
    so.max_connections = max_connections;
    so.max_per_peer = max_per_peer;
    return so;
}

// The ways a client can hold a connection without finishing a request.
enum class Hold { Idle, HalfLine, StalledWrite };

std::unique_ptr<Client> holding(std::uint16_t port, Hold how, const char* from = nullptr) {
    auto c = std::make_unique<Client>(port, from);
    if (how == Hold::HalfLine)
        c->send("READ iio:dev");
    else if (how == Hold::StalledWrite)
        c->send("WRITE iio:device0 Rate 1048576\r\n" + std::string(1000, '7'));
    return c;
}

// Sends `bytes` one at a time, `gap` apart, until they are all sent or the server closes.
void trickle(Client& c, const std::string& bytes, std::chrono::milliseconds gap) {
    try {
        for (char b : bytes) {
            c.send(std::string(1, b));
            std::this_thread::sleep_for(gap);
        }
    } catch (const std::runtime_error&) {
        // The server closed the connection.
    }
}

TEST(ConnectionSlots, AFullServerClosesAWaitingConnectionForEachNewClient) {
    FakeUnit unit(options(8, 0));
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(holding(unit.port(), static_cast<Hold>(i % 3)));
    std::this_thread::sleep_for(50ms); // each waits for its client

    std::vector<std::unique_ptr<Client>> fresh;
    for (int round = 0; round < 3; ++round) {
        fresh.push_back(std::make_unique<Client>(unit.port()));
        EXPECT_EQ(fresh.back()->read_value("READ iio:device0 Bare\r\n"), kBare) << round;
    }
    // Three holders went, whatever they held their connection with; the others stay.
    int closed = 0;
    for (auto& c : held)
        closed += c->closed_by_peer_within(200) ? 1 : 0;
    EXPECT_EQ(closed, 3);
    EXPECT_EQ(unit.server().active_connections(), 8u);
}

// Whether the client is served a READ (false when its connection ends instead).
bool served(Client& c) {
    try {
        return c.read_value("READ iio:device0 Bare\r\n") == kBare;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Two connections held at work in a slow write, on a server of two slots.
class BusySlots : public testing::Test {
protected:
    static server::ServerOptions two_slots() {
        server::ServerOptions so = options(2, 0);
        so.slot_wait_ms = 500;
        return so;
    }
    void SetUp() override {
        for (auto* c : {&first, &second}) {
            (*c)->send(std::string("WRITE iio:device0 Slow 2\r\n1") + '\0');
            const int before = unit.state().slow_waiting;
            for (int i = 0; i < 500 && unit.state().slow_waiting == before; ++i)
                std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(unit.state().slow_waiting, 2);
    }
    void TearDown() override { unit.open_gate(); }
    FakeUnit unit{two_slots()};
    std::unique_ptr<Client> first = std::make_unique<Client>(unit.port());
    std::unique_ptr<Client> second = std::make_unique<Client>(unit.port());
};

TEST_F(BusySlots, ANewcomerWaitsForTheFirstConnectionToFinishItsRequestAndTakesItsSlot) {
    Client third(unit.port());
    third.send("READ iio:device0 Bare\r\n");
    // Neither connection at work is cut: the newcomer waits.
    EXPECT_FALSE(third.closed_by_peer_within(200));
    EXPECT_EQ(unit.server().waiting_connections(), 1u);

    unit.open_gate();
    EXPECT_EQ(std::stoll(first->line()), 2);
    EXPECT_EQ(std::stoll(second->line()), 2);
    EXPECT_EQ(third.exact(kBare.size() + 3), "4\n" + kBare + "\n");
    EXPECT_EQ(unit.server().waiting_connections(), 0u);
    // The one whose slot it took was closed once its reply was out; the other goes on.
    EXPECT_EQ(served(*first) + served(*second), 1);
    EXPECT_TRUE(served(third));
}

TEST_F(BusySlots, ANewcomerWaitsOnlyItsTime) {
    Client third(unit.port());
    third.send("READ iio:device0 Bare\r\n");
    EXPECT_FALSE(third.closed_by_peer_within(200));
    // 500 ms, then the accept loop's next look (once a second).
    EXPECT_TRUE(third.closed_by_peer_within(2000));
    EXPECT_EQ(unit.server().waiting_connections(), 0u);
    EXPECT_EQ(unit.state().slow_waiting, 2) << "the connections at work go on";
}

// Clients that keep every slot busy with ordinary requests (each takes 20 ms) lock no one out:
// a newcomer, from another address or from the busy one, gets the slot of the first to finish.
TEST(ConnectionSlots, ClientsBusyWithRequestsLockNoOneOut) {
    FakeUnit unit(options(8, 4));
    std::atomic<bool> done{false};
    std::atomic<int> cut{0};
    std::vector<std::thread> loopers;
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < 4; ++i) {
            loopers.emplace_back([&, from] {
                Client c(unit.port(), from);
                try {
                    while (!done)
                        if (c.status(std::string("WRITE iio:device0 Busy 3\r\n20") + '\0') != 3)
                            throw std::runtime_error("failed");
                } catch (const std::runtime_error&) {
                    ++cut;
                }
            });
        }
    }
    for (int i = 0; i < 500 && unit.server().active_connections() < 8; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(unit.server().active_connections(), 8u);

    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.4"}) {
        SCOPED_TRACE(from);
        const auto start = std::chrono::steady_clock::now();
        Client newcomer(unit.port(), from);
        EXPECT_TRUE(served(newcomer));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    }
    done = true;
    for (std::thread& t : loopers)
        t.join();
    // Each newcomer leaves before the next comes, so a later one may find the room it left.
    EXPECT_GE(cut, 1) << "a busy client made room";
    EXPECT_LE(cut, 3);
}

TEST(ConnectionSlots, AStreamingConnectionIsTakenOnlyAfterTheOthers) {
    FakeUnit unit(options(2, 0));
    Client stream(unit.port());
    ASSERT_EQ(stream.status("OPEN iio:device0 4 00000001\r\n"), 0);
    Client idle(unit.port());
    EXPECT_EQ(idle.read_value("READ iio:device0 Bare\r\n"), kBare);
    std::this_thread::sleep_for(50ms); // both sessions are back from their replies

    Client fresh(unit.port());
    EXPECT_EQ(fresh.read_value("READ iio:device0 Bare\r\n"), kBare);
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_EQ(stream.status("READBUF iio:device0 0\r\n"), 0);
}

TEST(ConnectionSlots, OnePeerGivesUpItsOwnConnectionsAtItsLimit) {
    FakeUnit unit(options(8, 3));
    Client local(unit.port());
    EXPECT_EQ(local.read_value("READ iio:device0 Bare\r\n"), kBare);
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 7; ++i)
        flood.push_back(holding(unit.port(), Hold::HalfLine, "127.0.0.2"));
    std::this_thread::sleep_for(50ms);

    // The flooding address kept its three newest; the other address lost nothing.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(flood[i]->closed_by_peer()) << i;
    EXPECT_EQ(local.read_value("READ iio:device0 Bare\r\n"), kBare);
    Client another(unit.port());
    EXPECT_EQ(another.read_value("READ iio:device0 Bare\r\n"), kBare);
    EXPECT_EQ(unit.server().active_connections(), 5u);
}

class ConnectionTimeouts : public testing::Test {
protected:
    static server::ServerOptions short_times() {
        server::ServerOptions so = FakeUnit::test_options();
        so.request_timeout_ms = 300;
        so.reply_timeout_ms = 300;
        so.idle_timeout_ms = 1500;
        return so;
    }
    FakeUnit unit{short_times()};
};

TEST_F(ConnectionTimeouts, AHalfSentRequestIsClosedWhenItsTimeRunsOut) {
    struct Case {
        const char* name;
        std::string start;   // sent at once
        std::string trickle; // then a byte every 50 ms, each well within the idle time
        bool error_first;    // the server refuses the line before it skips the rest
    };
    const Case cases[] = {
        {"slow-loris line", "READ iio:", "device0 Bare Bare Bare Bare Bare Bare Bare Bare Bare Bare\r\n",
         false},
        {"over-long line being skipped", std::string(server::kMaxLineBytes + 10, 'x'), std::string(40, 'x'),
         true},
        {"WRITE of 1 MiB that stalls", "WRITE iio:device0 Rate 1048576\r\n" + std::string(1000, '7'), "",
         false},
        {"WRITE payload trickling", "WRITE iio:device0 Rate 64\r\n", std::string(64, '7'), false},
    };
    for (const Case& c : cases) {
        Client holder(unit.port());
        holder.send(c.start);
        trickle(holder, c.trickle, 50ms);
        if (c.error_first) {
            EXPECT_EQ(holder.line(), "-22\n") << c.name;
        }
        EXPECT_TRUE(holder.closed_by_peer()) << c.name;
    }
}

// A client that sends requests and reads no reply is closed after the reply time, whether its
// receive buffer fills at once (long replies) or takes a great many short ones first.
TEST_F(ConnectionTimeouts, AClientThatReadsNoRepliesIsClosedAfterTheReplyTime) {
    for (const char* request : {"PRINT\r\n", "READ iio:device0 Bare\r\n"}) {
        SCOPED_TRACE(request);
        Client greedy(unit.port());
        const auto start = std::chrono::steady_clock::now();
        std::thread sender([&] {
            try {
                for (;;)
                    greedy.send(request);
            } catch (const std::runtime_error&) {
                // The server closed the connection.
            }
        });
        while (unit.server().active_connections() == 0)
            std::this_thread::sleep_for(1ms);
        while (unit.server().active_connections() != 0 && std::chrono::steady_clock::now() - start < 10s)
            std::this_thread::sleep_for(10ms);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(unit.server().active_connections(), 0u);
        // 300 ms, and time for the replies to fill the buffers they fit in.
        EXPECT_LT(took, 2s);
        sender.join(); // its send fails once the server has closed
    }
}

TEST_F(ConnectionTimeouts, QuietClientsAreClosedAfterTheIdleTimeButNotBefore) {
    Client quiet(unit.port());
    Client busy(unit.port());
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(busy.read_value("READ iio:device0 Bare\r\n"), kBare) << i;
    }
    // Two seconds in: the quiet one went after its idle time, the busy one is served.
    EXPECT_TRUE(quiet.closed_by_peer());
    EXPECT_EQ(busy.read_value("READ iio:device0 Bare\r\n"), kBare);
}

// A request line of n bytes (its "\r\n" included) that reads Bare, padded with blanks.
std::string bare_line(std::size_t n) {
    const std::string head = "READ iio:device0 Bare";
    return head + std::string(n - head.size() - 2, ' ') + "\r\n";
}

TEST(LineCap, TheCapHoldsHoweverTheLineIsCutIntoSegments) {
    FakeUnit unit;
    struct Case {
        std::size_t bytes;
        bool kept;
    };
    const Case cases[] = {{server::kMaxLineBytes, true}, {server::kMaxLineBytes + 1, false}, {5001, false}};
    for (const Case& c : cases) {
        const std::string line = bare_line(c.bytes);
        for (std::size_t cut : {std::size_t{0}, std::size_t{1000}, c.bytes - 1}) {
            Client client(unit.port());
            if (cut)
                client.send(line.substr(0, cut));
            std::this_thread::sleep_for(5ms);
            long long status = 0;
            std::string value = client.read_value(line.substr(cut), &status);
            if (c.kept)
                EXPECT_EQ(value, kBare) << c.bytes << " cut at " << cut;
            else
                EXPECT_EQ(status, -22) << c.bytes << " cut at " << cut;
            // The connection goes on either way.
            EXPECT_EQ(client.read_value("READ iio:device0 Bare\r\n"), kBare);
        }
    }
}

} // namespace
