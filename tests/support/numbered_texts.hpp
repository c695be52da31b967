#pragma once
// Relayed texts that carry their sequence number, to tell what arrived, in
// which order, and what was lost or doubled.

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace webproxy::test {

// A relayed text that carries its sequence number, padded to about size bytes.
inline std::string numbered_text(int n, std::size_t size = 0) {
    std::string text = R"({"seq": )" + std::to_string(n) + R"(, "pad": ")";
    if (size > text.size() + 2) text.append(size - text.size() - 2, 'x');
    return text + "\"}";
}

inline int sequence_of(std::string_view text) {
    const auto at = text.find(R"("seq": )");
    return at == std::string_view::npos ? -1 : std::atoi(std::string(text.substr(at + 7, 12)).c_str());
}

}  // namespace webproxy::test
