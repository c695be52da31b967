#pragma once
// A file mode creation mask for the length of a scope (the process's own, so
// also that of the processes it starts meanwhile).

#include <sys/stat.h>

namespace webproxy::test {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : earlier_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(earlier_); }

private:
    mode_t earlier_;
};

}  // namespace webproxy::test
