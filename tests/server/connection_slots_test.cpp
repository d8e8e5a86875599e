// Connections under load and abuse: clients busy with requests, or sending them ahead of the
// replies they read, are never closed; a bounded number of requests is at its device work at once
// and the others wait their turn; at the connection caps a newcomer takes the place of the
// connection waiting longest for its client, or is refused when all are at work; idle clients,
// half-sent requests and replies that stop leaving are closed after their times; and the line cap
// does not depend on how the line was cut into segments. Every wait is for an event the server
// counts, with a generous guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_unit.h"
#include "server/protocol.h"

using fake::Client;
using fake::FakeUnit;
using server::ServerCounters;
using namespace std::chrono_literals;

namespace {

const std::string kBare = std::string("abc") + '\0';
// Only a guard: every wait ends with the event it waits for.
constexpr auto kGuard = 60s;

server::ServerOptions options(std::size_t max_connections, std::size_t max_per_peer,
                              std::size_t in_flight = 64) {
    server::ServerOptions so = FakeUnit::test_options();
    so.max_connections = max_connections;
    so.max_per_peer = max_per_peer;
    so.max_requests_in_flight = in_flight;
    return so;
}

// The notices a server gave.
class Notices {
public:
    // Options that send the server's notices here.
    server::ServerOptions into(server::ServerOptions so) {
        so.notice = [this](const std::string& text) {
            std::lock_guard<std::mutex> g(m_mutex);
            m_lines.push_back(text);
        };
        return so;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lines;
    }
    // The first notice, once the server has given it ("" when none came within the guard).
    std::string first() {
        for (auto until = std::chrono::steady_clock::now() + kGuard; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(1ms)) {
            std::lock_guard<std::mutex> g(m_mutex);
            if (!m_lines.empty())
                return m_lines.front();
        }
        return "";
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

bool until(FakeUnit& unit, const std::function<bool(const ServerCounters&)>& done) {
    return unit.server().wait_for(done, kGuard);
}

std::string write_req(const std::string& attr, const std::string& text) {
    return "WRITE iio:device0 " + attr + " " + std::to_string(text.size() + 1) + "\r\n" + text + '\0';
}

// Each client starts a write that works until the test opens the gate; true once all of them
// hold their request permits.
bool at_the_gate(FakeUnit& unit, const std::vector<Client*>& clients) {
    for (Client* c : clients)
        c->send(write_req("Slow", "1"));
    return until(unit, [&](const ServerCounters& n) { return n.in_flight == clients.size(); });
}

// Whether the client is served a READ (false when its connection ends instead).
bool served(Client& c) {
    try {
        return c.read_value("READ iio:device0 Bare\r\n") == kBare;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The ways a client can hold a connection without finishing a request, and how it finishes it.
enum class Hold { Idle, HalfLine, StalledWrite };

std::unique_ptr<Client> holding(std::uint16_t port, Hold how, const char* from = nullptr) {
    auto c = std::make_unique<Client>(port, from);
    if (how == Hold::HalfLine)
        c->send("READ iio:dev");
    else if (how == Hold::StalledWrite)
        c->send("WRITE iio:device0 Rate 5\r\n10");
    return c;
}

// Finishes the request the client held its connection with; false when the connection ended.
bool answers(Client& c, Hold how) {
    try {
        switch (how) {
        case Hold::Idle:
            return c.read_value("READ iio:device0 Bare\r\n") == kBare;
        case Hold::HalfLine:
            return c.read_value("ice0 Bare\r\n") == kBare;
        case Hold::StalledWrite:
            return c.status(std::string("00") + '\0') == 5;
        }
    } catch (const std::runtime_error&) {
    }
    return false;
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

TEST(ConnectionCap, ANewClientTakesThePlaceOfTheConnectionWaitingLongestForItsClient) {
    FakeUnit unit(options(8, 0));
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(holding(unit.port(), static_cast<Hold>(i % 3)));
    ASSERT_TRUE(until(unit, [](const ServerCounters& n) { return n.waiting_for_client == 8; }));

    std::vector<std::unique_ptr<Client>> fresh;
    for (int round = 0; round < 3; ++round) {
        fresh.push_back(std::make_unique<Client>(unit.port()));
        EXPECT_EQ(fresh.back()->read_value("READ iio:device0 Bare\r\n"), kBare) << round;
    }
    EXPECT_EQ(unit.server().counters().taken_back, 3u);
    // Three holders went, whatever they held their connection with; the others finish their
    // requests, and the newcomers, each waiting less long than any holder, stay.
    int closed = 0;
    for (int i = 0; i < 8; ++i)
        closed += answers(*held[i], static_cast<Hold>(i % 3)) ? 0 : 1;
    EXPECT_EQ(closed, 3);
    for (auto& c : fresh)
        EXPECT_TRUE(served(*c));
    EXPECT_EQ(unit.server().counters().refused, 0u);
}

TEST(ConnectionCap, AStreamingConnectionIsTakenOnlyAfterTheOthers) {
    FakeUnit unit(options(2, 0));
    Client stream(unit.port());
    ASSERT_EQ(stream.status("OPEN iio:device0 4 00000001\r\n"), 0);
    Client idle(unit.port());
    EXPECT_EQ(idle.read_value("READ iio:device0 Bare\r\n"), kBare);
    ASSERT_TRUE(until(unit, [](const ServerCounters& n) { return n.waiting_for_client == 2; }));

    Client fresh(unit.port());
    EXPECT_EQ(fresh.read_value("READ iio:device0 Bare\r\n"), kBare);
    EXPECT_TRUE(idle.closed_by_peer());
    EXPECT_EQ(stream.status("READBUF iio:device0 0\r\n"), 0);
}

TEST(ConnectionCap, OneAddressGivesUpItsOwnConnectionsAtItsCap) {
    FakeUnit unit(options(8, 3));
    Client local(unit.port());
    EXPECT_EQ(local.read_value("READ iio:device0 Bare\r\n"), kBare);
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 7; ++i)
        flood.push_back(holding(unit.port(), Hold::HalfLine, "127.0.0.2"));
    ASSERT_TRUE(until(unit, [](const ServerCounters& n) { return n.taken_back == 4; }));

    // The flooding address kept its three newest; the other address lost nothing.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(answers(*flood[i], Hold::HalfLine), i >= 4) << i;
    EXPECT_EQ(local.read_value("READ iio:device0 Bare\r\n"), kBare);
    Client another(unit.port());
    EXPECT_EQ(another.read_value("READ iio:device0 Bare\r\n"), kBare);
    EXPECT_EQ(unit.server().counters().connections, 5u);
}

// At a cap with every connection it could replace at work, a newcomer is closed at once and the
// server says why; the connections at work go on.
TEST(ConnectionCap, WithEveryConnectionAtWorkANewcomerIsRefusedAndTheServerSaysSo) {
    const struct {
        const char* name;
        std::size_t max_connections, max_per_peer;
        const char* reason;
    } cases[] = {
        {"server cap", 2, 0, ": the server's 2 connections are all at work"},
        {"address cap", 0, 2, ": the 2 connections of 127.0.0.1 are all at work"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Notices notices;
        FakeUnit unit(notices.into(options(c.max_connections, c.max_per_peer)));
        Client first(unit.port());
        Client second(unit.port());
        ASSERT_TRUE(at_the_gate(unit, {&first, &second}));

        Client newcomer(unit.port());
        EXPECT_TRUE(newcomer.closed_by_peer());
        EXPECT_EQ(unit.server().counters().refused, 1u);
        const std::string said = notices.first();
        EXPECT_EQ(said.rfind("refused a connection from 127.0.0.1:", 0), 0u) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_EQ(notices.lines().size(), 1u);

        unit.open_gate();
        EXPECT_EQ(std::stoll(first.line()), 2);
        EXPECT_EQ(std::stoll(second.line()), 2);
        EXPECT_TRUE(served(first));
        EXPECT_TRUE(served(second));
    }
}

TEST(RequestPermits, BeyondThePermitsDeviceWorkWaitsItsTurnAndNothingElseDoes) {
    FakeUnit unit(options(16, 0, 2));
    Client first(unit.port());
    Client second(unit.port());
    ASSERT_TRUE(at_the_gate(unit, {&first, &second}));

    Client third(unit.port());
    third.send("READ iio:device0 Bare\r\n");
    ASSERT_TRUE(until(unit, [](const ServerCounters& n) { return n.waiting_for_permit == 1; }));
    // Requests without device work are answered meanwhile, a WRITE's payload is taken in.
    Client fourth(unit.port());
    fourth.send("VERSION\r\n");
    EXPECT_EQ(fourth.line(), "0.24.v0.24  \n");
    fourth.send(write_req("WriteOnly", "late"));
    ASSERT_TRUE(until(unit, [](const ServerCounters& n) { return n.waiting_for_permit == 2; }));

    unit.open_gate();
    EXPECT_EQ(std::stoll(first.line()), 2);
    EXPECT_EQ(std::stoll(second.line()), 2);
    EXPECT_EQ(third.exact(kBare.size() + 3), "4\n" + kBare + "\n");
    EXPECT_EQ(std::stoll(fourth.line()), 5);
    for (Client* c : {&first, &second, &third, &fourth})
        EXPECT_TRUE(served(*c));
    const ServerCounters n = unit.server().counters();
    EXPECT_EQ(n.taken_back + n.refused + n.closed_stalled + n.closed_idle + n.closed_request_time, 0u);
}

TEST(RequestPermits, AStreamWaitingForSamplesHoldsNone) {
    FakeUnit unit(options(16, 0, 1));
    Client stream(unit.port());
    ASSERT_EQ(stream.status("OPEN iio:device0 4 00000001\r\n"), 0);
    stream.send("READBUF iio:device0 8\r\n");
    ASSERT_TRUE(until(unit, [](const ServerCounters& n) {
        return n.connections == 1 && n.waiting_for_client == 0 && n.requests == 1;
    }));

    // The one permit is free for attribute requests while the READBUF waits.
    Client other(unit.port());
    EXPECT_EQ(other.read_value("READ iio:device0 Bare\r\n"), kBare);
    for (int i = 0; i < 5000 && unit.dma().queued() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(unit.dma().complete(fake::le32({7, 8})));
    EXPECT_EQ(std::stoll(stream.line()), 8);
    EXPECT_EQ(stream.line(), "00000001\n");
    EXPECT_EQ(stream.exact(8), std::string("\7\0\0\0\10\0\0\0", 8));
}

// 64 clients from four addresses keep every permit busy with ordinary requests (each works for
// 20 ms): none is closed, and a newcomer from any address is served in its turn. How long each
// waited is reported; the time is a benchmark's to judge (bench_server.py measures it against the
// daemon), not this test's.
TEST(BusyClients, SixtyFourLoopersFromFourAddressesAreNeverClosedAndNewcomersAreServed) {
    FakeUnit unit(options(1024, 256, 8));
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::atomic<int> cut{0};
    std::vector<std::thread> loopers;
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        for (int i = 0; i < 16; ++i) {
            loopers.emplace_back([&, from] {
                try {
                    Client c(unit.port(), from);
                    for (bool first = true; !done; first = false) {
                        if (c.status(write_req("Busy", "20")) != 3)
                            throw std::runtime_error("failed");
                        if (first)
                            ++started;
                    }
                } catch (const std::runtime_error&) {
                    ++cut;
                }
            });
        }
    }
    const auto every_looper_served = [&] {
        for (auto until_ = std::chrono::steady_clock::now() + kGuard;
             started < 64 && cut == 0 && std::chrono::steady_clock::now() < until_;)
            std::this_thread::sleep_for(1ms);
        return started == 64;
    };
    EXPECT_TRUE(every_looper_served());

    std::chrono::steady_clock::duration longest{};
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.4", "127.0.0.5"}) {
        SCOPED_TRACE(from);
        const auto start = std::chrono::steady_clock::now();
        Client newcomer(unit.port(), from);
        EXPECT_TRUE(served(newcomer));
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    done = true;
    for (std::thread& t : loopers)
        t.join();
    EXPECT_EQ(cut, 0);
    const ServerCounters n = unit.server().counters();
    EXPECT_EQ(n.taken_back + n.refused + n.closed_stalled + n.closed_idle + n.closed_request_time, 0u);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    RecordProperty("newcomer_longest_ms", static_cast<int>(ms));
    std::cout << "[ report   ] the longest a newcomer waited for its reply: " << ms << " ms\n";
}

// A client may send its requests ahead of the replies and read them later: each is carried out
// and answered, however much longer than the reply time that takes.
class Pipelining : public testing::Test {
protected:
    static server::ServerOptions short_reply_time(Notices& notices) {
        server::ServerOptions so = FakeUnit::test_options();
        so.reply_timeout_ms = 300;
        return notices.into(so);
    }
    void TearDown() override {
        EXPECT_EQ(unit.server().counters().closed_stalled, 0u);
        EXPECT_TRUE(notices.lines().empty());
    }
    Notices notices;
    FakeUnit unit{short_reply_time(notices)};
};

TEST_F(Pipelining, ABatchOfWritesIsCarriedOutAndAnsweredInFull) {
    // 100 writes at once, half of them working for 10 ms; the client reads nothing until the
    // server has done them all.
    std::string batch;
    for (int i = 0; i < 100; ++i)
        batch += i % 2 ? write_req("WriteOnly", std::to_string(i)) : write_req("Busy", "10");
    Client client(unit.port());
    client.send(batch);
    ASSERT_TRUE(until(unit, [](const ServerCounters& n) { return n.requests == 100; }));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(client.status(""), i % 2 ? static_cast<long long>(std::to_string(i).size()) + 1 : 3) << i;
    {
        std::lock_guard<std::mutex> g(unit.state().m);
        EXPECT_EQ(unit.state().last_written, "99");
    }
    EXPECT_TRUE(served(client));
}

TEST_F(Pipelining, LongRepliesReadSlowlyKeepTheirConnectionWhileTheyLeave) {
    // Context prints go out until the socket is full; then the client reads them all, a reply
    // every millisecond, over many reply times.
    Client client(unit.port());
    std::atomic<bool> full{false};
    std::atomic<bool> sender_done{false};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        try {
            for (; !full; ++sent)
                client.send("PRINT\r\n");
        } catch (const std::runtime_error&) {
            // The server closed the connection: the replies read below fall short.
        }
        sender_done = true;
    });
    EXPECT_TRUE(until(unit, [](const ServerCounters& n) { return n.replies_waiting == 1; }));
    full = true;
    int read = 0;
    try {
        while (!sender_done || read < sent) {
            const long long n = client.status("");
            if (n <= 0 ||
                client.exact(static_cast<std::size_t>(n) + 1).size() != static_cast<std::size_t>(n) + 1)
                break;
            ++read;
            std::this_thread::sleep_for(1ms);
        }
    } catch (const std::runtime_error&) {
        // The connection ended: the count below falls short.
    }
    sender.join();
    EXPECT_EQ(read, sent);
    EXPECT_TRUE(served(client));
}

class ConnectionTimeouts : public testing::Test {
protected:
    static server::ServerOptions short_times(Notices& notices) {
        server::ServerOptions so = FakeUnit::test_options();
        so.request_timeout_ms = 300;
        so.reply_timeout_ms = 300;
        so.idle_timeout_ms = 1500;
        return notices.into(so);
    }
    Notices notices;
    FakeUnit unit{short_times(notices)};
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
    std::uint64_t closed = 0;
    for (const Case& c : cases) {
        Client holder(unit.port());
        holder.send(c.start);
        trickle(holder, c.trickle, 50ms);
        if (c.error_first) {
            EXPECT_EQ(holder.line(), "-22\n") << c.name;
        }
        EXPECT_TRUE(holder.closed_by_peer()) << c.name;
        // Closed for its request's time, not for the idle time.
        ++closed;
        EXPECT_TRUE(until(unit, [&](const ServerCounters& n) { return n.closed_request_time == closed; }))
            << c.name;
    }
    EXPECT_EQ(unit.server().counters().closed_idle, 0u);
    const std::string said = notices.first();
    EXPECT_NE(said.find(": a request did not arrive in full within 0.300 s"), std::string::npos) << said;
}

// A client that sends requests and reads no reply is closed once its replies, having filled what
// the sockets hold, stop leaving for the reply time.
TEST_F(ConnectionTimeouts, AClientThatReadsNoRepliesIsClosedOnceTheyStopLeaving) {
    Client greedy(unit.port());
    std::thread sender([&] {
        try {
            for (;;)
                greedy.send("PRINT\r\n");
        } catch (const std::runtime_error&) {
            // The server closed the connection.
        }
    });
    EXPECT_TRUE(until(unit, [](const ServerCounters& n) { return n.closed_stalled == 1; }));
    EXPECT_TRUE(until(unit, [](const ServerCounters& n) { return n.connections == 0; }));
    sender.join(); // its send fails once the server has closed
    const std::string said = notices.first();
    EXPECT_EQ(said.rfind("closed the connection of 127.0.0.1:", 0), 0u) << said;
    EXPECT_NE(said.find(": its replies stopped leaving for 0.300 s"), std::string::npos) << said;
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
    EXPECT_TRUE(until(unit, [](const ServerCounters& n) { return n.closed_idle == 1; }));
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
