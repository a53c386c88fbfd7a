// Minimal assertion helpers for the native unit tests: each test binary
// registers cases with TEST(name) and returns non-zero when any check fails.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace check {

// A registry of test cases and a global failure counter shared by every check. TEST defines a
// static Register object that adds its case before main runs. CHECK and CHECK_EQ report the file,
// line and expression text through fail and let the test continue. run_all calls the cases in
// registration order and marks a case failed when the counter moved during its run. cases() and
// failures() keep their state in function-local statics, so it exists before any static Register
// constructor touches it.
struct Case {
    const char* name;
    void (*fn)();
};

inline std::vector<Case>& cases() {
    static std::vector<Case> all;
    return all;
}

inline int& failures() {
    static int n = 0;
    return n;
}

struct Register {
    Register(const char* name, void (*fn)()) { cases().push_back({name, fn}); }
};

inline void fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
    ++failures();
}

inline int run_all() {
    int failed_cases = 0;
    for (const auto& c : cases()) {
        int before = failures();
        c.fn();
        // A case counts as failed if any check inside it failed, however many did.
        bool ok = failures() == before;
        if (!ok) ++failed_cases;
        std::fprintf(stderr, "%s %s\n", ok ? "ok  " : "FAIL", c.name);
    }
    std::fprintf(stderr, "%zu cases, %d failed\n", cases().size(), failed_cases);
    // The exit status is 1 when any case failed, and 0 otherwise.
    return failed_cases == 0 ? 0 : 1;
}

}  // namespace check

#define CHECK_CAT2(a, b) a##b
// The two-level paste expands its arguments before ## joins them.
#define CHECK_CAT(a, b) CHECK_CAT2(a, b)
// TEST declares the function, registers it under the test's name, and then opens its definition,
// so the block written after TEST(name) becomes the body.
#define TEST(name)                                                        \
    static void CHECK_CAT(test_fn_, name)();                              \
    static ::check::Register CHECK_CAT(test_reg_, name)(#name, &CHECK_CAT(test_fn_, name)); \
    static void CHECK_CAT(test_fn_, name)()

// The do/while(0) wrapper turns the macro into a single statement that is safe inside an unbraced
// if/else.
#define CHECK(cond)                                                       \
    do {                                                                  \
        if (!(cond)) ::check::fail(__FILE__, __LINE__, #cond);            \
    } while (0)

#define CHECK_EQ(a, b)                                                    \
    do {                                                                  \
        if (!((a) == (b))) ::check::fail(__FILE__, __LINE__, #a " == " #b); \
    } while (0)

#define TEST_MAIN() \
    int main() { return ::check::run_all(); }
