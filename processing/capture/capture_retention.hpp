#pragma once
// The capture folder's account: the capture files in it (only those whose
// names the proxy makes), counted once by a scan and from then on kept up to
// date as captures are published and removed, so that no capture costs a
// reading of the folder. With a limit, room is made before each capture is
// published, by removing the oldest files first, so that the files never take
// more than the limit (but for a single capture larger than it, which is kept
// until the next). A capture being written is a hidden partial file until it
// is whole, which the account never holds, so it is never removed; nothing
// else in the folder is ever touched.
//
// The scan and the removals run on the threads that call them (start-up's
// own thread for the scan, the capture writers for the rest), never on the
// back-end thread. Thread-safe.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/events.hpp"
#include "core/outputs.hpp"

namespace webproxy {

class CaptureRetention {
public:
    // folder: the capture folder (it need not exist yet). limit: the bytes its
    // capture files may take; none: they are counted only. events: told of
    // the folder's level and of the files removed (null: nobody watches).
    // report: where the lines go (a failed removal, at most one every 10 s;
    // the first removal for the limit, once).
    CaptureRetention(std::filesystem::path folder, std::optional<std::uint64_t> limit, Events* events = nullptr,
                     TextSink report = write_error_line);
    CaptureRetention(const CaptureRetention&) = delete;
    CaptureRetention& operator=(const CaptureRetention&) = delete;

    // Counts the capture files already in the folder, oldest first by their
    // time of change: once, before or while captures are published (a large
    // folder takes a while, so start-up runs it on a thread of its own). The
    // folder is then brought within the limit.
    void seed();
    // Before a capture file of the given size is published: removes the
    // oldest files until it fits within the limit beside the others being
    // published. Then either published (it is counted) or not_published (the
    // room is given back), once.
    void make_room(std::uint64_t bytes);
    void published(const std::filesystem::path& file, std::uint64_t bytes);
    void not_published(std::uint64_t bytes);
    // Tells the watcher the level again, with the free space measured now.
    void refresh();

    RawDataLevel level() const;
    std::uint64_t removed() const;

private:
    struct Entry {
        std::string name;
        std::uint64_t bytes;
    };

    void add(Entry entry);
    // Removes the oldest files while they and the room made take more than
    // the limit, keeping at least keep of them.
    void trim(std::size_t keep);
    RawDataLevel level_locked() const;
    void tell(std::size_t removed_now) const;

    const std::filesystem::path folder_;
    const std::optional<std::uint64_t> limit_;
    Events* const events_;

    mutable std::mutex mutex_;  // guards what follows
    ErrorReport failures_;
    LineSink notice_;
    bool seeded_ = false;
    std::vector<Entry> published_while_seeding_;
    std::deque<Entry> files_;  // oldest first; kept only under a limit
    std::uint64_t bytes_ = 0;
    std::uint64_t room_ = 0;  // made for captures about to be published
    std::uint64_t count_ = 0;
    std::uint64_t removed_ = 0;
};

// The room made for one capture file: given back unless the file was published.
class CaptureRoom {
public:
    CaptureRoom(CaptureRetention* retention, std::uint64_t bytes) : retention_(retention), bytes_(bytes) {
        if (retention_) retention_->make_room(bytes_);
    }
    CaptureRoom(const CaptureRoom&) = delete;
    CaptureRoom& operator=(const CaptureRoom&) = delete;
    ~CaptureRoom() {
        if (retention_) retention_->not_published(bytes_);
    }
    void published(const std::filesystem::path& file) {
        if (retention_) std::exchange(retention_, nullptr)->published(file, bytes_);
    }

private:
    CaptureRetention* retention_;
    std::uint64_t bytes_;
};

}  // namespace webproxy
