#pragma once
// UTF-8 validity: what may be passed on as text.

#include <string_view>

namespace webproxy {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace webproxy
