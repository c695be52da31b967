#pragma once
// Whether a text holds another.

#include <string_view>

namespace webproxy::test {

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace webproxy::test
