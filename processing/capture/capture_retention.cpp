#include "processing/capture/capture_retention.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "formats/capture_names.hpp"

namespace webproxy {

namespace fs = std::filesystem;

namespace {

// Free bytes for an unprivileged user on the folder's file system (or on its
// nearest existing parent's, before the folder is made).
std::uint64_t free_bytes(fs::path dir) {
    struct statvfs info {};
    while (::statvfs(dir.c_str(), &info) != 0) {
        if (errno != ENOENT || !dir.has_relative_path()) return 0;
        dir = dir.parent_path();
    }
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

struct Found {
    fs::file_time_type changed;
    std::string name;
    std::uint64_t bytes;
};

// The capture files in dir, oldest first. Links and anything not named as a
// capture are passed over; what cannot be read is left out.
std::vector<Found> capture_files_in(const fs::path& dir) {
    std::vector<Found> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code entry_ec;
        if (!is_capture_file_name(name) || !it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        const auto bytes = it->file_size(entry_ec);
        const auto changed = entry_ec ? fs::file_time_type{} : it->last_write_time(entry_ec);
        if (!entry_ec) found.push_back({changed, std::move(name), bytes});
    }
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return std::tie(a.changed, a.name) < std::tie(b.changed, b.name); });
    return found;
}

}  // namespace

CaptureRetention::CaptureRetention(fs::path folder, std::optional<std::uint64_t> limit, Events* events,
                                   TextSink report)
    : folder_(std::move(folder)),
      limit_(limit),
      events_(events),
      failures_({report, events}, std::chrono::seconds(10),
                {"more capture file not removed", "more capture files not removed"}),
      notice_{report, events} {}

void CaptureRetention::seed() {
    std::vector<Found> found = capture_files_in(folder_);
    std::lock_guard lock(mutex_);
    if (seeded_) return;
    seeded_ = true;
    // A file published while the folder was read may have been seen already.
    std::unordered_set<std::string> seen;
    if (!published_while_seeding_.empty())
        for (const Found& file : found) seen.insert(file.name);
    for (Found& file : found) add({std::move(file.name), file.bytes});
    for (Entry& entry : std::exchange(published_while_seeding_, {}))
        if (!seen.contains(entry.name)) add(std::move(entry));
    trim(0);
}

void CaptureRetention::make_room(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    room_ += bytes;
    // Until the folder has been counted there is nothing to remove: the
    // count makes the room.
    if (seeded_) trim(0);
}

void CaptureRetention::published(const fs::path& file, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    room_ -= bytes;
    Entry entry{file.filename().string(), bytes};
    if (!seeded_) return published_while_seeding_.push_back(std::move(entry));
    add(std::move(entry));
    // Room was made for it; only a capture larger than the limit is over it,
    // and stays until the next.
    trim(1);
}

void CaptureRetention::not_published(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    room_ -= bytes;
}

void CaptureRetention::add(Entry entry) {
    bytes_ += entry.bytes;
    ++count_;
    if (limit_) files_.push_back(std::move(entry));
}

// Oldest first. A file that cannot be removed leaves the account all the
// same (said on a line), so that one such file never makes the proxy remove
// every other.
void CaptureRetention::trim(std::size_t keep) {
    std::size_t removed_now = 0;
    while (limit_ && bytes_ + room_ > *limit_ && files_.size() > keep) {
        Entry oldest = std::move(files_.front());
        files_.pop_front();
        bytes_ -= oldest.bytes;
        --count_;
        const fs::path path = folder_ / oldest.name;
        if (::unlink(path.c_str()) == 0) {
            ++removed_now;
        } else if (errno != ENOENT) {  // already gone: nothing to do
            failures_("Capture file " + path.string() + " not removed for the capture folder's limit: " +
                      std::strerror(errno));
        }
    }
    if (removed_now > 0 && removed_ == 0)
        notice_("Capture folder " + folder_.string() + " reached its limit of " + std::to_string(*limit_) +
                " bytes: the oldest capture files are removed from now on");
    removed_ += removed_now;
    tell(removed_now);
}

void CaptureRetention::refresh() {
    std::lock_guard lock(mutex_);
    tell(0);
}

RawDataLevel CaptureRetention::level_locked() const { return {bytes_, count_, free_bytes(folder_)}; }

void CaptureRetention::tell(std::size_t removed_now) const {
    if (!events_) return;
    if (removed_now > 0) events_->raw_data_removed(removed_now);
    events_->raw_data_level(level_locked());
}

RawDataLevel CaptureRetention::level() const {
    std::lock_guard lock(mutex_);
    return level_locked();
}

std::uint64_t CaptureRetention::removed() const {
    std::lock_guard lock(mutex_);
    return removed_;
}

}  // namespace webproxy
