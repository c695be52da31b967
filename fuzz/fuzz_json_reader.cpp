// The JSON reader on arbitrary bytes: it either returns a value or raises
// JsonParseError with an offset inside the text. Any other exception, a crash
// or a sanitizer report is a fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        webproxy::parse_json(text);
    } catch (const webproxy::JsonParseError& e) {
        if (e.offset() > size) std::abort();
    }
    return 0;
}
