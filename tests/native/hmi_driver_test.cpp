// The driver and runner end to end, without Python: a small controller
// thread answers every frame; several threads send requests at once through
// one driver (run under ThreadSanitizer in a sanitizer build).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "hmi/driver.hpp"

using namespace tarvik;
using namespace tarvik::hmi;

namespace {

// Answers the init frame with the acknowledgement and every other frame with
// a short reply whose first data word is the register offset it asked for.
struct Controller {
    // Runs HmiDriver end to end against Controller, a fake controller served on a thread of the
    // same process. Controller binds a random loopback address on kHmiPort and accepts one
    // connection. serve splits the incoming bytes into frames and answers each complete frame with
    // a 56-byte reply. The tests send reads from several threads at once, and from held requests
    // (read_array's third argument true) under different caller behaviours. They check each reply
    // with answered, which waits, or with settles_alone, which only watches the result cell.
    int listen_fd = -1;
    std::string ip;
    std::thread thread;
    std::atomic<bool> stop{false};

    Controller() {
        std::random_device rd;
        // Addresses in 127.100–199.x.x let several controllers listen on the same port number at
        // once. After 20 failed binds listen_fd stays -1, and the tests check for that.
        for (int attempt = 0; attempt < 20 && listen_fd < 0; ++attempt) {
            ip = "127." + std::to_string(100 + rd() % 100) + "." + std::to_string(rd() % 250) + "." +
                 std::to_string(2 + rd() % 250);
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kHmiPort);
            ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0) {
                listen_fd = fd;
            } else {
                ::close(fd);
            }
        }
        // The thread starts even if no bind succeeded. accept on -1 then fails at once, and serve
        // returns.
        thread = std::thread([this] { serve(); });
    }

    // Shutting down the listening socket lets a blocked accept return, so join does not hang when
    // no client ever connected.
    ~Controller() {
        stop = true;
        ::shutdown(listen_fd, SHUT_RDWR);
        ::close(listen_fd);
        thread.join();
    }

    void serve() {
        // Only one connection is served. When it ends, the thread ends.
        int fd = ::accept(listen_fd, nullptr, nullptr);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<unsigned char> in;
        unsigned char buf[4096];
        bool first = true;
        while (!stop) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
            std::size_t pos = 0;
            std::vector<unsigned char> out;
            // Each frame has a 56-byte header, and bytes 4–5 give the little-endian length of the
            // payload that follows. A frame that has not fully arrived waits for the next recv.
            while (in.size() - pos >= 56) {
                const unsigned char* f = in.data() + pos;
                const std::size_t len = 56 + (f[4] | (f[5] << 8));
                if (in.size() - pos < len) break;
                unsigned char r[56] = {0};
                // Reply bytes 2 and 30 copy byte 2 of the request, and byte 31 is set to 0xD4.
                // This lets the driver pair each answer with the request that asked for it.
                if (first) {
                    r[0] = 1;
                    r[8] = 1;
                    first = false;
                } else {
                    r[0] = 3;
                    r[2] = f[2];
                    r[30] = f[2];
                    r[31] = 0xD4;
                    r[44] = f[44];  // the offset of a short request
                    r[45] = f[45];
                }
                out.insert(out.end(), r, r + 56);
                pos += len;
            }
            // Only whole frames are dropped from the buffer. A partial tail stays for the next
            // read.
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
            // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE.
            if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(fd);
    }
};

using Read = HmiHandle<std::vector<std::int16_t>>;

// The reply to register `index` came (the controller answers with index - 1).
bool answered(const Read& h, std::uint64_t index) {
    // Waits up to 5 s and requires exactly one word equal to index - 1 as an int16.
    auto v = h.wait_timeout(std::chrono::seconds(5));
    return v && v.value().size() == 1 && v.value()[0] == static_cast<std::int16_t>(index - 1);
}

// Settled without anybody waiting on it, well before the runner's own
// periodic look (kPollTimeout) would find a forgotten request.
bool settles_alone(const Read& h) {
    // Polls the cell every millisecond for half of kPollTimeout without calling any wait on the
    // handle itself.
    const auto until = std::chrono::steady_clock::now() + kPollTimeout / 2;
    while (!h.cell->is_set() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return h.cell->is_set();
}

}  // namespace

TEST(concurrent_requests_through_one_driver) {
    Controller controller;
    CHECK(controller.listen_fd >= 0);
    HmiDriver driver(*platform::SocketAddr::parse(controller.ip, kHmiPort));
    ConnectOutcome out = driver.connect(std::chrono::seconds(5), std::nullopt, Waiter::plain());
    CHECK(out.ok());
    CHECK(driver.is_connected());
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Indices stay within 1..30000, so index - 1 fits a positive int16 and the
                // comparison is exact.
                const std::uint64_t index = 1 + (t * 1000 + i) % 30000;
                auto h = driver.read_array(index, 1);
                if (!h) {
                    ++wrong;
                    continue;
                }
                auto v = h.value().wait_timeout(std::chrono::seconds(5));
                // A refused request, a timeout and a wrong value all count as one failure, so a
                // single check after join covers every thread.
                if (!v || v.value().size() != 1 || v.value()[0] != static_cast<std::int16_t>(index - 1)) ++wrong;
            }
        });
    }
    for (auto& s : senders) s.join();
    CHECK_EQ(wrong.load(), 0);
    CHECK(driver.disconnect().ok());
    CHECK(!driver.is_connected());
}

// A request left for its caller's wait goes out however the caller goes on:
// waiting, looking without waiting, never looking, or dropping the handle.
TEST(held_requests_are_sent_whatever_their_caller_does) {
    Controller controller;
    CHECK(controller.listen_fd >= 0);
    HmiDriver driver(*platform::SocketAddr::parse(controller.ip, kHmiPort));
    CHECK(driver.connect(std::chrono::seconds(5), std::nullopt, Waiter::plain()).ok());
    struct Case {
        const char* name;
        bool (*act)(HmiDriver&, std::uint64_t);
    };
    const Case cases[] = {
        {"waited at once",
         [](HmiDriver& d, std::uint64_t i) { return answered(d.read_array(i, 1, true).value(), i); }},
        {"never looked at",
         [](HmiDriver& d, std::uint64_t i) {
             auto h = d.read_array(i, 1, true).value();
             return settles_alone(h) && answered(h, i);
         }},
        {"looked at without waiting",
         [](HmiDriver& d, std::uint64_t i) {
             auto h = d.read_array(i, 1, true).value();
             (void)h.cell->get();
             return settles_alone(h) && answered(h, i);
         }},
        {"waited for no time",
         [](HmiDriver& d, std::uint64_t i) {
             auto h = d.read_array(i, 1, true).value();
             (void)h.wait_timeout(std::chrono::nanoseconds(0));
             return settles_alone(h) && answered(h, i);
         }},
        {"dropped, then another request",
         [](HmiDriver& d, std::uint64_t i) {
             (void)d.read_array(i, 1, true);
             return answered(d.read_array(i + 1, 1, true).value(), i + 1);
         }},
        {"two held at once, the second waited first",
         [](HmiDriver& d, std::uint64_t i) {
             auto first = d.read_array(i, 1, true).value();
             auto second = d.read_array(i + 1, 1, true).value();
             return answered(second, i + 1) && answered(first, i);
         }},
    };
    // Each round uses index and possibly index + 1, so stepping by 2 gives every round registers
    // no earlier round used.
    std::uint64_t index = 10;
    for (const Case& c : cases) {
        for (int round = 0; round < 20; ++round) {
            const bool ok = c.act(driver, index);
            // fprintf runs only when ok is false, and its non-negative result keeps the condition
            // false. The check fails and names the case and round.
            CHECK(ok || std::fprintf(stderr, "  case: %s (round %d)\n", c.name, round) < 0);
            // A failing case skips its remaining rounds.
            if (!ok) break;
            index += 2;
        }
    }
    // Several threads, each waiting on its own held requests at once.
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const std::uint64_t at = 1 + (t * 1000 + i) % 30000;
                auto h = driver.read_array(at, 1, true);
                // A refused call and a wrong or missing reply both count as a failure.
                if (!h || !answered(h.value(), at)) ++wrong;
            }
        });
    }
    for (auto& c : callers) c.join();
    CHECK_EQ(wrong.load(), 0);
    // A held request when the connection ends is settled too.
    auto late = driver.read_array(5, 1, true);
    CHECK(late.ok());
    CHECK(driver.disconnect().ok());
    // The cell must become set within 5 s after disconnect, showing a held request is still
    // settled when the connection ends.
    CHECK(late.value().cell->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
}

TEST_MAIN()
