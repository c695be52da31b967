#include "formats/capture_names.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utypes.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "formats/conversions.hpp"

namespace webproxy {

namespace {

// Longest file name the file systems in use accept, in bytes.
constexpr std::size_t name_max = 255;
// A taken name gets "_1" ... "_9999" before its extension.
constexpr std::size_t suffix_room = 5;

// Characters that must not reach a file name: the path separators, NUL and
// the other control characters.
bool unsafe_in_name(unsigned char c) { return c == '/' || c == '\\' || c < 0x20 || c == 0x7F; }

void append_name_safe(std::string& out, std::string_view text) {
    for (const char c : text) out += unsafe_in_name(static_cast<unsigned char>(c)) ? '_' : c;
}

// The identifier lower-cased by the full Unicode mapping with its context
// rules (a final capital sigma gives a final small sigma), without ":", and
// with every unsafe character replaced by "_".
std::string identifier_part(const Value& identifier) {
    if (!identifier.is_string())
        throw JsonError(std::string("identifier must be a text, got ") + identifier.kind_name());
    const std::string& text = identifier.as_string();
    std::string lower;
    icu::StringByteSink<std::string> sink(&lower, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: the same name whatever the host's language.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                              status);
    if (U_FAILURE(status))
        throw std::runtime_error(std::string("cannot lower-case the identifier: ") + u_errorName(status));
    std::string part;
    part.reserve(lower.size());
    for (const char c : lower) {
        if (c == ':') continue;
        part += unsafe_in_name(static_cast<unsigned char>(c)) ? '_' : c;
    }
    return part;
}

// Cuts text to at most max bytes without splitting a UTF-8 sequence.
void cut_utf8(std::string& text, std::size_t max) {
    if (text.size() <= max) return;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

bool all_digits_in_name(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string get_date_time(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%04d%02d%02d%02d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return buf;
}

std::string capture_file_name(std::string_view stamp, const Value& identifier, const Value& num_of_samples,
                              std::string_view feature) {
    std::string name(stamp);
    name += "_rtls_";
    append_name_safe(name, feature);
    name += '_';
    append_name_safe(name, value_text(num_of_samples));
    name += "_raw_iq_samples_for_";
    std::string id = identifier_part(identifier);
    constexpr std::string_view extension = ".csv";
    if (name.size() + extension.size() + suffix_room >= name_max) throw JsonError("sample count too long for a file name");
    cut_utf8(id, name_max - suffix_room - extension.size() - name.size());
    name += id;
    name += extension;
    return name;
}

bool is_capture_file_name(std::string_view name) {
    constexpr std::size_t stamp_size = 14;
    constexpr std::string_view rtls = "_rtls_";
    constexpr std::string_view samples_for = "_raw_iq_samples_for_";
    constexpr std::string_view extension = ".csv";
    if (name.size() < stamp_size + rtls.size() + samples_for.size() + extension.size() ||
        !all_digits_in_name(name.substr(0, stamp_size)) || name.substr(stamp_size, rtls.size()) != rtls ||
        !name.ends_with(extension))
        return false;
    const std::string_view middle = name.substr(stamp_size + rtls.size());
    // At least a feature word, "_" and a sample count before the fixed part.
    const std::size_t at = middle.find(samples_for);
    return at != std::string_view::npos && at >= 3 && at + samples_for.size() <= middle.size() - extension.size();
}

}  // namespace webproxy
