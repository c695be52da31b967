#pragma once
// What the JSON readers keep from one text to the next: the working copy of
// the text, which the tokenizer reads in place, simdjson's parser for the
// readers that use it, and the identifiers read last. Whoever reads texts one after another owns one and hands it to each
// reading (the router keeps one for the back end's texts); it is used by one
// thread at a time. A reading without one makes its own, and so allocates its
// working copy each time.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "formats/json_value.hpp"

namespace webproxy {

class OndemandParser;  // formats/raw_result_envelope.hpp

class JsonReadScratch {
public:
    // The working copy of a text, the reader's while this lives: the reader
    // copies the text into buffer() for the tokenizer to read in place. A
    // copy of a very large text is not kept for the next one.
    class WorkingCopy {
    public:
        explicit WorkingCopy(JsonReadScratch& scratch) : copy_(scratch.copy_) {}
        WorkingCopy(const WorkingCopy&) = delete;
        WorkingCopy& operator=(const WorkingCopy&) = delete;
        ~WorkingCopy() {
            if (copy_.capacity() > max_kept_bytes) std::string().swap(copy_);
        }
        std::string& buffer() { return copy_; }

    private:
        std::string& copy_;
    };

    // The identifier as a text value, shared with the last texts of the same
    // identifier read with this scratch: a copy of a text value counts the
    // text whole, as a text of its own does, and costs no allocation.
    Value known_identifier(std::string_view text) {
        for (const Value& v : identifiers_)
            if (v.is_string() && v.as_string() == text) return v;
        Value made{std::string(text)};
        if (text.size() <= max_shared_identifier) identifiers_[next_identifier_++ % identifiers_.size()] = made;
        return made;
    }

    // simdjson's parser, made on first use (raw_result_envelope.cpp).
    OndemandParser& ondemand_parser();
    // Gives the parser's buffers back when they grew beyond max_kept_bytes.
    void trim_ondemand_parser();

    // What the working copy and the parser hold between texts.
    std::size_t kept_bytes() const;

    static constexpr std::size_t max_kept_bytes = std::size_t{1} << 20;

private:
    static constexpr std::size_t max_shared_identifier = 64;

    struct ParserDeleter {
        void operator()(OndemandParser* parser) const noexcept;
    };

    std::string copy_;
    std::unique_ptr<OndemandParser, ParserDeleter> ondemand_;
    std::array<Value, 8> identifiers_;
    std::size_t next_identifier_ = 0;
};

}  // namespace webproxy
