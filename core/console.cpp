/*
 * Joins a line and its line end in one text, then writes that unbuffered to the descriptor under a
 * lock.
 */
#include "core/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace webproxy {

namespace {

// One lock for both descriptors, since they may lead to the same terminal.
std::mutex console_mutex;

void write_whole(int fd, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::lock_guard lock(console_mutex);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a console failure
        }
        // After a short write, say 3 of 10 bytes, the next round sends the other 7.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void print_line(std::string_view line) { write_whole(STDOUT_FILENO, line); }
void print_error_line(std::string_view line) { write_whole(STDERR_FILENO, line); }

}  // namespace webproxy
