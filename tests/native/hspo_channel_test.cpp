// The broker's drop-oldest packet channel, without threads where possible.
#include <chrono>
#include <thread>
#include <vector>

#include "check.hpp"
#include "hspo/channel.hpp"

using tarvik::hspo::PacketChannel;
using namespace std::chrono_literals;
using Ch = PacketChannel<int>;

namespace {

// Empties the channel through try_recv, keeping the receive order.
std::vector<int> drain(Ch& ch) {
    std::vector<int> out;
    while (auto v = ch.try_recv()) out.push_back(*v);
    return out;
}

}  // namespace

// offer returns true even when it drops the oldest packet. With capacity 3 and sends 0..4, only 2,
// 3, 4 remain.
TEST(drop_oldest_keeps_the_newest_capacity_packets) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::vector<int> kept;
    };
    const Case cases[] = {
        {1, 3, {2}},
        {2, 3, {1, 2}},
        {3, 5, {2, 3, 4}},
        {3, 2, {0, 1}},
        {20, 40, {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39}},
    };
    for (const auto& c : cases) {
        Ch ch(c.capacity);
        for (int i = 0; i < c.sent; ++i) CHECK(ch.offer(i));
        CHECK(drain(ch) == c.kept);
        CHECK(drain(ch).empty());
    }
}

// Ten rounds of seven offers and three takes send 70 and take 30. The remaining 40 are 30..69, and
// capacity 100 is never reached, so nothing is dropped.
TEST(ring_wraps_around_while_growing) {
    Ch ch(100);
    std::vector<int> expect;
    int next = 0;
    // interleave sends and takes so the ring's head moves before it grows
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 7; ++i) ch.offer(next++);
        for (int i = 0; i < 3; ++i) {
            auto v = ch.try_recv();
            CHECK(v.has_value());
        }
    }
    auto rest = drain(ch);
    CHECK_EQ(rest.size(), std::size_t{40});
    for (std::size_t i = 0; i < rest.size(); ++i) CHECK_EQ(rest[i], 30 + int(i));
}

// With no buffer and nobody waiting, offer fails and try_recv finds nothing.
TEST(capacity_zero_hands_over_only_to_a_blocked_waiter) {
    Ch ch(0);
    CHECK(!ch.offer(1));
    CHECK(!ch.try_recv().has_value());

    std::optional<int> got;
    Ch::Wait result = Ch::Wait::TimedOut;
    std::thread waiter([&] {
        Ch::Waiter w(ch);
        result = w.wait_until(Ch::Clock::now() + 5s, got);
    });
    // the hand-over succeeds once the waiter is registered
    bool delivered = false;
    // The waiter thread may not be registered yet, so offer is retried for up to about 500 ms.
    for (int i = 0; i < 500 && !delivered; ++i) {
        delivered = ch.offer(7);
        if (!delivered) std::this_thread::sleep_for(1ms);
    }
    waiter.join();
    CHECK(delivered);
    CHECK(result == Ch::Wait::Packet);
    CHECK(got == 7);
    // The only waiter has left, so nothing can take a packet and nothing is buffered.
    CHECK(!ch.offer(8));  // nobody waits any more
    CHECK_EQ(ch.buffered(), std::size_t{0});
}

// Waiters count from construction, before wait_until runs. Two registered waiters accept two
// packets and refuse a third, and a wait with an already-passed deadline still returns the packet
// handed over.
TEST(capacity_zero_hands_one_packet_to_each_blocked_waiter) {
    Ch ch(0);
    std::optional<int> first, second;
    {
        Ch::Waiter w1(ch), w2(ch);
        // two packets arrive before either waiter has woken
        CHECK(ch.offer(1));
        CHECK(ch.offer(2));
        CHECK(!ch.offer(3));
        CHECK(w1.wait_until(Ch::Clock::now(), first) == Ch::Wait::Packet);
        CHECK(w2.wait_until(Ch::Clock::now(), second) == Ch::Wait::Packet);
    }
    CHECK(first == 1);
    CHECK(second == 2);
    CHECK(!ch.offer(4));
    CHECK_EQ(ch.buffered(), std::size_t{0});
}

// On an empty channel, a wait times out no earlier than its deadline.
TEST(waiter_times_out_and_sees_the_end_after_the_buffer) {
    Ch ch(4);
    std::optional<int> got;
    {
        Ch::Waiter w(ch);
        auto t0 = Ch::Clock::now();
        CHECK(w.wait_until(t0 + 20ms, got) == Ch::Wait::TimedOut);
        CHECK(Ch::Clock::now() - t0 >= 20ms);
    }
    ch.offer(1);
    ch.offer(2);
    // After close, offer is refused, but the two packets already buffered are still delivered
    // before the end is reported.
    ch.close();
    CHECK(!ch.offer(3));
    Ch::Waiter w(ch);
    CHECK(w.wait_until(Ch::Clock::now() + 1s, got) == Ch::Wait::Packet && got == 1);
    CHECK(ch.try_recv() == 2);
    auto t0 = Ch::Clock::now();
    // Ended is returned as soon as the closed buffer is empty, not at the 5 s deadline.
    CHECK(w.wait_until(t0 + 5s, got) == Ch::Wait::Ended);
    CHECK(Ch::Clock::now() - t0 < 1s);
}

TEST(a_blocked_waiter_wakes_on_a_packet_and_on_close) {
    for (bool close_it : {false, true}) {
        Ch ch(4);
        std::optional<int> got;
        Ch::Wait result = Ch::Wait::TimedOut;
        std::thread waiter([&] {
            Ch::Waiter w(ch);
            result = w.wait_until(Ch::Clock::now() + 5s, got);
        });
        // The 20 ms pause gives the waiter time to block first; either event must wake it well
        // before its 5 s deadline.
        std::this_thread::sleep_for(20ms);
        auto t0 = Ch::Clock::now();
        if (close_it)
            ch.close();
        else
            ch.offer(9);
        waiter.join();
        CHECK(Ch::Clock::now() - t0 < 1s);
        CHECK(result == (close_it ? Ch::Wait::Ended : Ch::Wait::Packet));
        if (!close_it) CHECK(got == 9);
    }
}

// drain_into appends to the vector and returns how many packets it moved, leaving the earlier -1
// in place.
TEST(drain_takes_everything_in_order) {
    Ch ch(4);
    std::vector<int> out{-1};
    CHECK_EQ(ch.drain_into(out), std::size_t{0});
    for (int i = 0; i < 6; ++i) ch.offer(i);  // 0 and 1 dropped
    CHECK_EQ(ch.drain_into(out), std::size_t{4});
    CHECK(out == std::vector<int>({-1, 2, 3, 4, 5}));
    CHECK_EQ(ch.buffered(), std::size_t{0});
    ch.offer(6);
    CHECK(ch.try_recv() == 6);
    Ch zero(0);
    CHECK_EQ(zero.drain_into(out), std::size_t{0});
}

// The shared counter rises on construction and on copy, and falls as each receiver is destroyed.
TEST(receivers_are_counted) {
    auto ch = std::make_shared<Ch>(1);
    auto ends = std::make_shared<std::atomic<std::size_t>>(0);
    {
        tarvik::hspo::ChannelReceiver<int> a(ch, ends);
        CHECK_EQ(ends->load(), std::size_t{1});
        {
            auto b = a;
            CHECK_EQ(ends->load(), std::size_t{2});
        }
        CHECK_EQ(ends->load(), std::size_t{1});
    }
    CHECK_EQ(ends->load(), std::size_t{0});
}

TEST_MAIN()
