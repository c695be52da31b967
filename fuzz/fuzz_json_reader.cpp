// The JSON reader on arbitrary bytes: it either returns a value or raises
// JsonParseError with an offset inside the text. Any other exception, a crash
// or a sanitizer report is a fault. A reading with a scratch kept from input
// to input, as the router keeps one, gives what a reading of its own gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/json_reader.hpp"
#include "formats/json_writer.hpp"

namespace {

// The packet text of the value read, or the offset where reading stopped.
template <class Read>
std::string outcome(Read&& read, std::size_t size) {
    try {
        return webproxy::to_packet_text(read());
    } catch (const webproxy::JsonParseError& e) {
        if (e.offset() > size) std::abort();
        return "error at " + std::to_string(e.offset());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static webproxy::JsonReadScratch scratch;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string fresh = outcome([&] { return webproxy::parse_json(text); }, size);
    const std::string reused = outcome([&] { return webproxy::parse_json(text, scratch); }, size);
    if (fresh != reused) std::abort();
    return 0;
}
