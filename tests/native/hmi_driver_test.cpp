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
    int listen_fd = -1;
    std::string ip;
    std::thread thread;
    std::atomic<bool> stop{false};

    Controller() {
        std::random_device rd;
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
        thread = std::thread([this] { serve(); });
    }

    ~Controller() {
        stop = true;
        ::shutdown(listen_fd, SHUT_RDWR);
        ::close(listen_fd);
        thread.join();
    }

    void serve() {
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
            while (in.size() - pos >= 56) {
                const unsigned char* f = in.data() + pos;
                const std::size_t len = 56 + (f[4] | (f[5] << 8));
                if (in.size() - pos < len) break;
                unsigned char r[56] = {0};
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
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
            if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        }
        ::close(fd);
    }
};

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
                const std::uint64_t index = 1 + (t * 1000 + i) % 30000;
                auto h = driver.read_array(index, 1);
                if (!h) {
                    ++wrong;
                    continue;
                }
                auto v = h.value().wait_timeout(std::chrono::seconds(5));
                if (!v || v.value().size() != 1 || v.value()[0] != static_cast<std::int16_t>(index - 1)) ++wrong;
            }
        });
    }
    for (auto& s : senders) s.join();
    CHECK_EQ(wrong.load(), 0);
    CHECK(driver.disconnect().ok());
    CHECK(!driver.is_connected());
}

TEST_MAIN()
