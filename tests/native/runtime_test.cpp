// Completion cells, channels, the thread control block and joint conversion.
#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/channel.hpp"
#include "check.hpp"
#include "core/completion.hpp"
#include "core/joints.hpp"
#include "core/thread_util.hpp"
#include "platform/futex.hpp"

using namespace tarvik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------------ cells

TEST(first_settle_wins_and_every_settle_notifies) {
    // A new cell is unset, and `peek` gives null until a value arrives.
    CompletionCell<int> cell;
    CHECK(!cell.is_set());
    CHECK(cell.peek() == nullptr);
    // Only the first settle returns true; the second returns false and leaves the stored 1 in
    // place.
    CHECK(cell.settle(1));
    CHECK(!cell.settle(2));
    CHECK(cell.is_set());
    CHECK_EQ(*cell.peek(), 1);
    // Settling records a time point, here checked only to be later than the clock's epoch.
    CHECK(cell.settled_at().time_since_epoch().count() > 0);
}

TEST(zero_wait_checks_once) {
    CompletionCell<int> cell;
    auto start = Clock::now();
    // A zero wait checks the cell once and returns false without blocking; the 50 ms bound catches
    // a wait that sleeps.
    CHECK(!cell.wait_for(0ns));
    CHECK(Clock::now() - start < 50ms);
    cell.settle(3);
    CHECK(cell.wait_for(0ns));
}

TEST(wait_times_out_then_a_late_settle_is_seen) {
    CompletionCell<int> cell;
    // The wait ends at its deadline without the value, and a settle after that is still seen by a
    // later zero wait.
    CHECK(!cell.wait_for(20ms));
    cell.settle(9);
    CHECK(cell.wait_for(0ns));
    CHECK_EQ(*cell.peek(), 9);
}

TEST(a_settle_during_the_wait_wakes_every_waiter) {
    CompletionCell<int> cell;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    // Eight waiters sleep with a 10 s limit, and the 20 ms pause lets them block first; all eight
    // must see 42 within 2 s, so one settle wakes every waiter, not just one.
    for (int i = 0; i < 8; ++i) {
        waiters.emplace_back([&] {
            if (cell.wait_for(10s) && *cell.peek() == 42) ++woken;
        });
    }
    std::this_thread::sleep_for(20ms);
    auto start = Clock::now();
    cell.settle(42);
    for (auto& t : waiters) t.join();
    CHECK_EQ(woken.load(), 8);
    CHECK(Clock::now() - start < 2s);
}

TEST(settles_racing_each_other_fill_once) {
    // Fifty rounds of four racing settlers. Exactly one may win, and `returned_unsettled` staying
    // 0 shows a loser returns only once `is_set` is already true.
    for (int round = 0; round < 50; ++round) {
        CompletionCell<int> cell;
        std::atomic<int> filled{0};
        std::vector<std::thread> settlers;
        std::atomic<int> returned_unsettled{0};
        for (int i = 0; i < 4; ++i) {
            settlers.emplace_back([&, i] {
                filled += cell.settle(i) ? 1 : 0;
                // A losing settle returns only once the winner's value is there.
                if (!cell.is_set()) ++returned_unsettled;
            });
        }
        for (auto& t : settlers) t.join();
        CHECK_EQ(filled.load(), 1);
        CHECK_EQ(returned_unsettled.load(), 0);
    }
}

namespace {
// A value whose move can fail.
struct Fragile {
    // Its move constructor throws when `fail` is set, so `settle` can be made to fail partway
    // through storing the value.
    bool fail = false;
    int value = 0;
    Fragile(bool f, int v) : fail(f), value(v) {}
    Fragile(Fragile&& o) : fail(o.fail), value(o.value) {
        if (fail) throw std::runtime_error("move failed");
    }
};
}  // namespace

TEST(a_settle_that_fails_leaves_the_cell_to_the_next) {
    CompletionCell<Fragile> cell;
    bool threw = false;
    try {
        // The exception leaves `settle` and the cell stays unset; a waiter started afterwards is
        // then woken by the next, successful settle, which stores 2.
        cell.settle(Fragile(true, 1));
    } catch (const std::runtime_error&) {
        threw = true;
    }
    CHECK(threw);
    CHECK(!cell.is_set());
    std::thread waiter([&] { CHECK(cell.wait_for(10s)); });
    std::this_thread::sleep_for(10ms);
    CHECK(cell.settle(Fragile(false, 2)));
    waiter.join();
    CHECK_EQ(cell.peek()->value, 2);
}

// The word a cell sleeps on, both ways it can be waited on: the kernel's
// (Linux) and the table of condition variables (other systems).
TEST(waiting_on_a_word_ends_on_change_wake_or_deadline) {
    // `wait` takes the word, the value it is expected to still hold, and a deadline; `wake` rouses
    // sleepers on the word.
    struct Way {
        const char* name;
        void (*wait)(const std::atomic<uint32_t>&, uint32_t, Clock::time_point);
        void (*wake)(const std::atomic<uint32_t>&);
    };
    // Both implementations go through the same three steps.
    const Way ways[] = {{"system", &platform::wait_on_word, &platform::wake_word},
                        {"table", &platform::detail::table_wait_on_word, &platform::detail::table_wake_word}};
    for (const Way& way : ways) {
        std::fprintf(stderr, "  %s\n", way.name);
        std::atomic<uint32_t> word{0};
        // Not the expected value: returns at once.
        auto start = Clock::now();
        // The word holds 0, not the expected 1, so the wait returns at once instead of waiting 10
        // s.
        way.wait(word, 1, Clock::now() + 10s);
        CHECK(Clock::now() - start < 1s);
        // Nobody wakes: the deadline ends it.
        start = Clock::now();
        // With no wake, the wait must last about the 30 ms deadline (25 ms at least) but must not
        // hang.
        way.wait(word, 0, Clock::now() + 30ms);
        CHECK(Clock::now() - start >= 25ms);
        CHECK(Clock::now() - start < 5s);
        // A change and a wake end a wait without a deadline, for every sleeper.
        std::atomic<int> done{0};
        std::vector<std::thread> sleepers;
        for (int i = 0; i < 4; ++i) {
            sleepers.emplace_back([&] {
                while (word.load() == 0) way.wait(word, 0, Clock::time_point::max());
                ++done;
            });
        }
        std::this_thread::sleep_for(20ms);
        start = Clock::now();
        // The store comes before the wake, so every sleeper that rechecks sees 1 and leaves its
        // loop.
        word.store(1);
        way.wake(word);
        for (auto& t : sleepers) t.join();
        CHECK_EQ(done.load(), 4);
        CHECK(Clock::now() - start < 2s);
    }
}

// --------------------------------------------------------------- channels

TEST(bounded_channel_refuses_when_full_and_keeps_the_value) {
    Channel<std::string> ch(2);
    CHECK(ch.try_send(std::string("a")) == SendStatus::Ok);
    CHECK(ch.try_send(std::string("b")) == SendStatus::Ok);
    std::string c = "c";
    // A full channel refuses the lvalue and leaves it untouched, as the next check confirms.
    CHECK(ch.try_send(c) == SendStatus::Full);
    CHECK_EQ(c, std::string("c"));
    // Values come out oldest first.
    CHECK_EQ(*ch.try_recv(), std::string("a"));
}

TEST(drop_oldest_keeps_the_newest) {
    Channel<int> ch(3);
    bool dropped = false;
    // With capacity 3, each of the ten sends succeeds by pushing out the oldest value, so only 7,
    // 8 and 9 remain.
    for (int i = 0; i < 10; ++i) CHECK(ch.send_drop_oldest(int(i), dropped));
    CHECK(dropped);
    CHECK_EQ(*ch.try_recv(), 7);
    CHECK_EQ(*ch.try_recv(), 8);
    CHECK_EQ(*ch.try_recv(), 9);
    CHECK(!ch.try_recv().has_value());
}

TEST(closed_channel_refuses_sends_and_hands_back_leftovers) {
    Channel<int> ch;
    ch.try_send(1);
    ch.try_send(2);
    // Closing hands back both queued values; after that a send reports Closed and leaves `v` as it
    // was, and a receive reports Closed rather than waiting out its 1 s.
    auto left = ch.close_and_drain();
    CHECK_EQ(left.size(), 2u);
    int v = 3;
    CHECK(ch.try_send(v) == SendStatus::Closed);
    CHECK_EQ(v, 3);
    std::optional<int> out;
    CHECK(ch.recv_until(Clock::now() + 1s, out) == RecvStatus::Closed);
}

TEST(recv_waits_for_a_sender_or_times_out) {
    Channel<int> ch;
    std::optional<int> out;
    // An empty channel waits out its 10 ms deadline and reports TimedOut; the later receive is Ok
    // once the thread sends 5.
    CHECK(ch.recv_until(Clock::now() + 10ms, out) == RecvStatus::TimedOut);
    std::thread t([&] {
        std::this_thread::sleep_for(10ms);
        ch.try_send(5);
    });
    CHECK(ch.recv_until(Clock::now() + 5s, out) == RecvStatus::Ok);
    CHECK_EQ(*out, 5);
    t.join();
}

// ------------------------------------------------------------ ThreadHandle

TEST(owner_join_requests_stop_wakes_and_waits) {
    OsError err;
    auto poller = platform::Poller::create(err);
    auto waker = platform::Waker::create(*poller, 1, err);
    auto owner = ThreadHandle::create();
    CHECK(owner.running());
    CHECK(!owner.stop_requested());
    owner.set_poll_waker(waker);
    // The pass-in copy carries the waker, so the runner thread's poller can be woken.
    auto copy = owner.to_pass_in();
    CHECK(copy.has_waker());
    std::atomic<bool> saw_stop{false};
    auto thread = platform::spawn_thread(
        "test-runner",
        [&, mine = std::make_shared<ThreadHandle>(std::move(copy))] {
            platform::Event events[2];
            size_t n = 0;
            // Without the wake this would wait for a minute.
            while (!mine->stop_requested()) poller->wait(events, 60s, n);
            saw_stop = true;
            // The runner marks itself finished before returning.
            mine->set_running(false);
        },
        err);
    // The owner takes the thread handle, and `join` waits on it.
    owner.set_handle(std::move(thread));
    auto start = Clock::now();
    owner.join();
    CHECK(saw_stop.load());
    CHECK(Clock::now() - start < 5s);
}

TEST(non_owner_drop_neither_stops_nor_waits) {
    auto owner = ThreadHandle::create();
    {
        // A pass-in copy is not the owner; with no waker set, `wake` has nothing to return, and
        // dropping the copy neither requests a stop nor clears `running`.
        auto copy = owner.to_pass_in();
        CHECK(!copy.is_owner());
        CHECK(!copy.wake().has_value());  // no waker: nothing to do
    }
    CHECK(!owner.stop_requested());
    CHECK(owner.running());
}

TEST(second_set_handle_detaches_the_first_thread) {
    OsError err;
    std::atomic<bool> release{false};
    auto owner = ThreadHandle::create();
    owner.set_handle(platform::spawn_thread(
        "first", [&] { while (!release) std::this_thread::sleep_for(1ms); }, err));
    // The second handle replaces the first, and the first thread is detached rather than joined;
    // `join` therefore waits only for the empty second thread, even though the first is still
    // looping.
    owner.set_handle(platform::spawn_thread("second", [] {}, err));
    auto start = Clock::now();
    owner.join();  // joins only the second, which ends at once
    CHECK(Clock::now() - start < 2s);
    // Releasing the detached thread and pausing 10 ms gives it time to see `release` and end.
    release = true;
    std::this_thread::sleep_for(10ms);
}

TEST(thread_error_texts) {
    CHECK_EQ(GeneralThreadError::of(ThreadErrorKind::FailedToCreatePoll).text(),
             std::string("Failed to create poll instance"));
    CHECK_EQ(GeneralThreadError::of(ThreadErrorKind::FailedWakerCreation).debug(), std::string("FailedWakerCreation"));
    // The debug form of ChannelRecv names Disconnected, and its text ends with the closed-channel
    // reason.
    CHECK_EQ(GeneralThreadError::of(ThreadErrorKind::ChannelRecv).debug(), std::string("ChannelRecv(Disconnected)"));
    CHECK(GeneralThreadError::of(ThreadErrorKind::ChannelRecv).text().ends_with(": receiving on a closed channel"));
    CHECK_EQ(GeneralThreadError::of(ThreadErrorKind::Custom).text(), std::string("Custom error: NoCustomError"));
    // An OS error from errno is wrapped with an "IO error: " text and an `Io(Os { code: ...` debug
    // form.
    auto io = GeneralThreadError::from_io(OsError::from_errno(ECONNREFUSED));
    CHECK(io.text().starts_with("IO error: "));
    CHECK(io.debug().starts_with("Io(Os { code: "));
}

TEST(thread_config_applies_affinity_and_reports_bad_cpus) {
    // A CPU this process may run on (a container can leave CPU 0 out).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Takes the lowest CPU in this process's allowed set for the passing case.
    sched_getaffinity(0, sizeof allowed, &allowed);
    size_t first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
    ThreadConfig ok;
    ok.cpu_affinity = first;
    std::optional<OsError> result;
    // `configure_this_thread` returns no error on success; it runs on a fresh thread so the test's
    // own thread keeps its affinity.
    std::thread([&] { result = ok.configure_this_thread(); }).join();
    CHECK(!result.has_value());
    ThreadConfig bad;
    // This CPU index is expected to be rejected and reported as an `OsError`.
    bad.cpu_affinity = 1u << 20;
    std::thread([&] { result = bad.configure_this_thread(); }).join();
    CHECK(result.has_value());
}

// ------------------------------------------------------------------ joints

static bool near(double a, double b) { return std::fabs(a - b) < 1e-9; }

TEST(joint_conversion_table) {
    struct Case {
        JointFormat target, source;
        JointTemplate axes;
        std::vector<double> in, out;
    };
    // `d` is degrees per radian.
    const double d = 180.0 / 3.141592653589793;
    // The Fanuc forms couple J3 with J2: absolute J3 is Fanuc J3 plus J2, so 20 + 10 gives 30, and
    // the reverse takes 10 off 30. Linear joints (the 500) are not scaled. For FanucRad to AbsDeg,
    // J3 becomes 1 + 1 = 2 rad before scaling to 2·d. Lists too short to couple are only scaled,
    // and a same-format conversion changes nothing.
    std::vector<Case> cases = {
        {JointFormat::AbsDeg, JointFormat::FanucDeg, templates::six(), {0, 10, 20, 0, 0, 0}, {0, 10, 30, 0, 0, 0}},
        {JointFormat::FanucDeg, JointFormat::AbsDeg, templates::six(), {0, 10, 30, 0, 0, 0}, {0, 10, 20, 0, 0, 0}},
        {JointFormat::AbsDeg, JointFormat::AbsRad, templates::four_linear_track(), {1, 0, 0, 0, 500},
         {57.29577951308232, 0, 0, 0, 500}},
        // Coupling in radians first, then scaling.
        {JointFormat::AbsDeg, JointFormat::FanucRad, templates::six(), {0, 1, 1, 0, 0, 0},
         {0, 1 * d, 2 * d, 0, 0, 0}},
        // Only the template's joints are scaled; coupling still uses J2, J3.
        {JointFormat::FanucDeg, JointFormat::AbsRad, JointTemplate{JointType::Rotary, JointType::Rotary},
         {1, 1, 3, 1}, {d, d, 2, 1}},
        // A two-value list is never coupled.
        {JointFormat::FanucRad, JointFormat::AbsDeg, JointTemplate{JointType::Rotary, JointType::Rotary},
         {180, 90}, {3.141592653589793, 3.141592653589793 / 2}},
        {JointFormat::AbsRad, JointFormat::AbsRad, templates::six(), {1, 2, 3}, {1, 2, 3}},
    };
    for (auto& c : cases) {
        auto v = c.in;
        // The vector form converts in place and keeps its length.
        convert_joints(c.target, c.source, c.axes, v);
        CHECK_EQ(v.size(), c.out.size());
        for (size_t i = 0; i < v.size(); ++i) CHECK(near(v[i], c.out[i]));
    }
}

TEST(joint_record_form_uses_single_precision_constants) {
    std::array<float, 9> one;
    one.fill(1.0f);
    // The array form scales with the single-precision constant 57.29578f, only for the six
    // template joints; entries 6 to 8 stay 1.
    auto deg = convert_joints(JointFormat::AbsDeg, JointFormat::AbsRad, templates::six(), one);
    for (size_t i = 0; i < 6; ++i) CHECK_EQ(deg[i], 57.29578f);
    for (size_t i = 6; i < 9; ++i) CHECK_EQ(deg[i], 1.0f);
    // Even with an empty template, J3 becomes 1 − 1 = 0.
    auto fanuc = convert_joints(JointFormat::FanucRad, JointFormat::AbsRad, JointTemplate{}, one);
    CHECK_EQ(fanuc[2], 0.0f);  // the record form always couples
}

TEST(to_array_takes_the_first_n_or_fails) {
    JointDataSizeError err{0};
    // Too few values fail, and the error records the length, 5; extra values are dropped, so seven
    // give the first six.
    CHECK(!to_array<6>({1, 2, 3, 4, 5}, err).has_value());
    CHECK_EQ(err.text(), std::string("Joint data len is too small: 5"));
    auto six = to_array<6>({1, 2, 3, 4, 5, 6, 7}, err);
    CHECK(six.has_value());
    CHECK_EQ((*six)[5], 6.0);
}

TEST(template_text_form) {
    // Each joint prints as R for rotary or L for linear, in template order.
    CHECK_EQ(template_text(templates::six_linear_track()), std::string("JointTemplate[R, R, R, R, R, R, L]"));
    CHECK_EQ(template_text({}), std::string("JointTemplate[]"));
}

TEST_MAIN()
