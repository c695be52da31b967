#pragma once
// The parameters of a request target's query ("/device?identifier=01%3AAB").

#include <optional>
#include <string>
#include <string_view>

namespace webproxy {

// The value of the first parameter of that name in the target's query,
// percent-decoded ('+' stands for a space, as forms and URLSearchParams
// write it); nothing when the parameter is absent or its value is not
// well-formed (a '%' not followed by two hexadecimal digits).
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

}  // namespace webproxy
