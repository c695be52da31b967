#pragma once
// Plain console lines. Each line is written whole, with its line end, in one
// write to the file descriptor, so lines from several threads never mix and
// nothing waits in a buffer when output goes to a pipe.

#include <string_view>

namespace webproxy {

void print_line(std::string_view line);        // standard output
void print_error_line(std::string_view line);  // standard error

}  // namespace webproxy
