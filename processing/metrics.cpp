/*
 * Counts and samples what the proxy relays, and renders the result as Prometheus text and as a
 * JSON object. Each hook either updates a metric through a pointer or reference that Families
 * resolved at construction, or stores a line, a settings object or a sampled text under mutex_.
 * Label values live in arrays whose order matches the enums, so an enum value serves directly as
 * an index. On the reading side, open_sampler lets each stream catch one text, samples_after hands
 * out the texts caught, and figures refreshes the queue gauges before it reads them, which is why
 * exposition calls it before collecting.
 */
#include "processing/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sstream>

namespace webproxy {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// The order must match MessageKind: message_received uses the enum's number as the index, and
// figures pairs the same index with these names. Inserting a kind in one place alone would shift
// the counts to wrong labels.
constexpr std::array<std::string_view, 6> message_kinds{"relayed",  "enable_ack", "aoa_raw",
                                                       "cl_aoa_raw", "hadm_raw",  "other_raw"};
// In the order of Feature. Both the metric labels and the words that feature_named recognises come
// from here.
constexpr std::array<std::string_view, 3> features{"aoa", "cl_aoa", "hadm"};
// Must stay a prefix of features, because chunk_dropped indexes the two counters with the number
// of the full Feature enum.
constexpr std::array<std::string_view, 2> chunk_features{"aoa", "cl_aoa"};  // the features sent in chunks
// In the order of MessageError, which message_error uses as the index.
constexpr std::array<std::string_view, 2> error_kinds{"parse", "handling"};
// Why an engine datagram (an answer, or a packet for the engine) was dropped.
constexpr std::array<std::string_view, 2> drop_reasons{"not_utf8", "send_failed"};

std::size_t index_of(Feature feature) { return static_cast<std::size_t>(feature); }

// A family registered under its name and help text.
prometheus::Family<prometheus::Gauge>& gauge_family(prometheus::Registry& registry, const std::string& name,
                                                    const std::string& help) {
    // Register returns a reference to a family that the registry owns, so it stays valid as long
    // as the registry lives.
    return BuildGauge().Name(name).Help(help).Register(registry);
}

prometheus::Family<prometheus::Counter>& counter_family(prometheus::Registry& registry, const std::string& name,
                                                        const std::string& help) {
    return BuildCounter().Name(name).Help(help).Register(registry);
}

// Creates one counter per label value up front, so a hook needs no label lookup and a label that
// has counted nothing is still exported, as 0. Position i in the result belongs to values[i]; the
// family owns the counters, and the pointers are valid while its registry exists.
template <std::size_t N>
std::array<prometheus::Counter*, N> counters(prometheus::Family<prometheus::Counter>& family, std::string_view label,
                                             const std::array<std::string_view, N>& values) {
    std::array<prometheus::Counter*, N> found{};
    for (std::size_t i = 0; i < N; ++i) found[i] = &family.Add({{std::string(label), std::string(values[i])}});
    return found;
}

// Prometheus values are doubles; counts convert exactly up to 2^53, and a fraction would be cut
// towards zero.
std::int64_t whole(double value) { return static_cast<std::int64_t>(value); }

// Turns the pointers from counters() back into a JSON object. It must get the same names array
// that the counters were made with, since the two are paired by position alone.
template <std::size_t N>
Value by_label(const std::array<prometheus::Counter*, N>& found, const std::array<std::string_view, N>& values) {
    Object object;
    for (std::size_t i = 0; i < N; ++i) object.set(std::string(values[i]), Value(whole(found[i]->Value())));
    return object;
}

double seconds_since_epoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The usual process_* metrics, read from /proc at each scrape.
std::vector<prometheus::MetricFamily> process_families() {
    // The whole file is read into one string because the command name stands in parentheses and
    // may itself hold a ')': searching from the back finds the one that closes it, and skipping
    // two characters lands on field 3.
    std::ifstream stat_file("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces) start at field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> field((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    // Takes field numbers as proc(5) counts them, from 1. The vector starts at field 3, so at(14)
    // reads field[11]; a field that is absent gives 0.
    auto at = [&field](std::size_t number) { return number - 3 < field.size() ? std::stod(field[number - 3]) : 0.0; };
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

    // The btime line of /proc/stat holds the boot time in seconds since the epoch, needed because
    // a process's start time is given relative to boot.
    double boot_time = 0;
    std::ifstream proc_stat("/proc/stat");
    for (std::string key; proc_stat >> key;)
        if (key == "btime") {
            proc_stat >> boot_time;
            break;
        }
    // Each entry of /proc/self/fd is one open descriptor, apart from "." and "..", which are
    // skipped. The count stays 0 if the directory can't be opened.
    double open_fds = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++open_fds;
        ::closedir(dir);
        --open_fds;  // the directory's own descriptor
    }
    // Zeroed first, so that a failing getrlimit reports 0 rather than an indeterminate value.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);

    // Builds a family of one unlabelled metric. The value must go into the member that matches the
    // type, since the serializer picks the member to print by the type.
    auto family = [](std::string name, std::string help, prometheus::MetricType type, double value) {
        prometheus::ClientMetric metric;
        if (type == prometheus::MetricType::Counter)
            metric.counter.value = value;
        else
            metric.gauge.value = value;
        return prometheus::MetricFamily{std::move(name), std::move(help), type, {metric}};
    };
    using prometheus::MetricType;
    // CPU times (fields 14 and 15) and the start time (22) are in clock ticks: 250 + 50 ticks at
    // 100 a second make 3 seconds. Resident memory (24) is in pages, so 2560 pages of 4096 bytes
    // make 10485760, while virtual memory (23) is already in bytes.
    return {
        family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
               (at(14) + at(15)) / ticks),
        family("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, at(24) * page),
        family("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, at(23)),
        family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, open_fds),
        family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
               static_cast<double>(limit.rlim_cur)),
        family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
               MetricType::Gauge, boot_time + at(22) / ticks),
    };
}

}  // namespace

std::string_view name_of(Feature feature) { return features[index_of(feature)]; }

// There is no default case, so a compiler can warn when a new direction is left out; the empty
// text after the switch serves a value outside the enum.
std::string_view name_of(Direction direction) {
    switch (direction) {
    case Direction::back_end_text: return "back end to front ends";
    case Direction::engine_answer: return "engine to front ends";
    case Direction::engine_packet: return "proxy to engine";
    }
    return "";
}

// Has static storage because feature_named returns pointers into it, which therefore stay valid
// for the whole run.
constexpr std::array<Feature, 3> all_features{Feature::aoa, Feature::cl_aoa, Feature::hadm};

// Compares the exact word, case included, and returns null for anything else. The loop variable
// must be a reference: the address of a copy would dangle after the return.
const Feature* feature_named(std::string_view word) {
    for (const Feature& feature : all_features)
        if (name_of(feature) == word) return &feature;
    return nullptr;
}

// Reads the feature without parsing JSON, which keeps the cost on the sending path small. It
// depends on the exact spelling, including the space after the colon: for a packet beginning
// {"feature": "aoa", the 13 characters of start are removed, the next quote is found at 3, and
// "aoa" is looked up. Another first member, other spacing or a missing closing quote gives null.
const Feature* feature_of_packet(std::string_view packet) {
    constexpr std::string_view start = "{\"feature\": \"";
    if (!packet.starts_with(start)) return nullptr;
    packet.remove_prefix(start.size());
    const std::size_t end = packet.find('"');
    return end == std::string_view::npos ? nullptr : feature_named(packet.substr(0, end));
}

Value settings_summary(const AoaSettings& settings) {
    Object summary;
    summary.set("algorithm", settings.algo);
    summary.set("search_speed", settings.algo_speed);
    summary.set("antenna_type", settings.ant_type);
    summary.set("antenna", settings.selected_ant);
    summary.set("save_raw_data", Value(settings.save_raw));
    return summary;
}

Value settings_summary(const HadmSettings& settings) {
    Object summary;
    summary.set("algorithm", settings.algo);
    summary.set("tone_antenna_config_id", settings.tone_antenna_config_id);
    summary.set("save_raw_data", Value(settings.save_raw));
    return summary;
}

// Holds direct handles to the metrics, made once in the constructor. Kept out of the header, so
// that users of Metrics need only forward declarations of the Prometheus types. The handles point
// into the registry given to the constructor, which must outlive this object.
struct Metrics::Families {
    explicit Families(prometheus::Registry& registry)
        : backend_connected(gauge_family(registry, "webproxy_backend_connected",
                                         "1 while the back-end connection is open").Add({})),
          frontends_connected(gauge_family(registry, "webproxy_frontends_connected",
                                           "Front ends connected now").Add({})),
          queue_texts(gauge_family(registry, "webproxy_frontend_queue_texts", "Texts waiting for a front end").Add({})),
          queue_bytes(gauge_family(registry, "webproxy_frontend_queue_bytes",
                                   "Bytes of the texts waiting for a front end").Add({})),
          messages(counters(counter_family(registry, "webproxy_backend_messages_total",
                                           "Back-end messages received, by kind"),
                            "kind", message_kinds)),
          delivered(counter_family(registry, "webproxy_texts_delivered_total", "Texts written to front ends").Add({})),
          answers(counter_family(registry, "webproxy_engine_answers_total",
                                 "Engine answers received and put for the front ends").Add({})),
          datagrams_dropped(counters(counter_family(registry, "webproxy_engine_datagrams_dropped_total",
                                                    "Datagrams from or for the engine that were dropped, by reason"),
                                     "reason", drop_reasons)),
          packets(counters(counter_family(registry, "webproxy_packets_sent_total",
                                          "Analysis packets sent to the engine, by feature"),
                           "feature", features)),
          chunks_dropped(counters(counter_family(registry, "webproxy_chunks_dropped_total",
                                                 "AoA and CL AoA chunks dropped for a wrong sample count"),
                                  "feature", chunk_features)),
          subset_failures(counter_family(registry, "webproxy_hadm_subset_failures_total",
                                         "Complete HADM tone tables without 75 usable tones").Add({})),
          errors(counters(counter_family(registry, "webproxy_message_errors_total",
                                         "Back-end messages whose handling failed, by kind"),
                          "kind", error_kinds)),
          captures_written(counters(counter_family(registry, "webproxy_captures_written_total",
                                                   "Capture files written, by feature"),
                                    "feature", features)),
          capture_failures(counters(counter_family(registry, "webproxy_capture_failures_total",
                                                   "Capture files that could not be written, by feature"),
                                    "feature", features)) {
        auto& handling = BuildHistogram()
                             .Name("webproxy_raw_handling_seconds")
                             .Help("Time to handle one raw result, by feature")
                             .Register(registry);
        // Upper bounds in seconds, from 10 microseconds to 0.1 seconds, which must be ascending.
        // An observation of 0.003 falls into the bucket that ends at 5e-3; one above 0.1 counts
        // only in the implicit +Inf bucket.
        const prometheus::Histogram::BucketBoundaries buckets{1e-5, 2.5e-5, 5e-5, 1e-4, 2.5e-4, 5e-4,
                                                              1e-3, 2.5e-3, 5e-3, 1e-2, 2.5e-2, 0.1};
        for (std::size_t i = 0; i < features.size(); ++i)
            raw_handling[i] = &handling.Add({{"feature", std::string(features[i])}}, buckets);
    }

    prometheus::Gauge& backend_connected;
    prometheus::Gauge& frontends_connected;
    prometheus::Gauge& queue_texts;
    prometheus::Gauge& queue_bytes;
    std::array<prometheus::Counter*, 6> messages;
    prometheus::Counter& delivered;
    prometheus::Counter& answers;
    std::array<prometheus::Counter*, 2> datagrams_dropped;
    std::array<prometheus::Counter*, 3> packets;
    std::array<prometheus::Counter*, 2> chunks_dropped;
    prometheus::Counter& subset_failures;
    std::array<prometheus::Counter*, 2> errors;
    std::array<prometheus::Counter*, 3> captures_written;
    std::array<prometheus::Counter*, 3> capture_failures;
    std::array<prometheus::Histogram*, 3> raw_handling{};
};

// registry_ is declared before m_ in the class, so it exists when Families registers into it and
// is destroyed after it. Swapping the two members would dereference a null registry here.
Metrics::Metrics()
    : registry_(std::make_unique<prometheus::Registry>()), m_(std::make_unique<Families>(*registry_)) {}

// Defined here, where Families and prometheus::Registry are complete types: the unique_ptr members
// cannot delete incomplete ones.
Metrics::~Metrics() = default;

void Metrics::message_received(MessageKind kind) { m_->messages[static_cast<std::size_t>(kind)]->Increment(); }

// Only samples; the count of relayed texts comes from message_received.
void Metrics::text_relayed(std::string_view text) { sample(open_relayed_, Direction::back_end_text, text); }

void Metrics::texts_delivered(std::size_t count) { m_->delivered.Increment(static_cast<double>(count)); }

void Metrics::engine_answer(std::string_view text) {
    m_->answers.Increment();
    sample(open_answer_, Direction::engine_answer, text);
}

// The reason must be one of drop_reasons, spelled exactly. Any other text matches no entry and is
// counted nowhere.
void Metrics::engine_datagram_dropped(std::string_view reason) {
    for (std::size_t i = 0; i < drop_reasons.size(); ++i)
        if (drop_reasons[i] == reason) m_->datagrams_dropped[i]->Increment();
}

// A packet from which feature_of_packet gets no feature is neither counted nor sampled. Each
// feature has its own sampling flag, so a busy feature can't use up the sample of a rare one.
void Metrics::packet_sent(std::string_view packet) {
    const Feature* feature = feature_of_packet(packet);
    if (!feature) return;
    m_->packets[index_of(*feature)]->Increment();
    sample(open_packet_[index_of(*feature)], Direction::engine_packet, packet);
}

// hadm has no counter here: its index 2 would lie beyond the two entries of chunks_dropped.
void Metrics::chunk_dropped(Feature feature) {
    if (feature != Feature::hadm) m_->chunks_dropped[index_of(feature)]->Increment();
}
void Metrics::hadm_subset_failure() { m_->subset_failures.Increment(); }
void Metrics::message_error(MessageError kind) { m_->errors[static_cast<std::size_t>(kind)]->Increment(); }
void Metrics::capture_written(Feature feature) { m_->captures_written[index_of(feature)]->Increment(); }
void Metrics::capture_failed(Feature feature) { m_->capture_failures[index_of(feature)]->Increment(); }

// Converts whatever tick the steady clock has to seconds in floating point, the unit of the
// buckets.
void Metrics::raw_handled(Feature feature, std::chrono::steady_clock::duration took) {
    m_->raw_handling[index_of(feature)]->Observe(std::chrono::duration<double>(took).count());
}

void Metrics::backend_connected(bool connected) { m_->backend_connected.Set(connected ? 1 : 0); }
void Metrics::frontend_connected(int change) { m_->frontends_connected.Increment(change); }

// Replaces the feature's earlier summary; figures copies it under the same lock.
void Metrics::settings_loaded(Feature feature, Value settings) {
    std::lock_guard lock(mutex_);
    settings_[index_of(feature)] = std::move(settings);
}

// Each line is cut to 1024 bytes and at most kept_lines stay, so memory is bounded: the ninth line
// pushes out the first.
void Metrics::note_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.push_back({std::chrono::system_clock::now(), std::string(line.substr(0, 1024))});
    if (lines_.size() > kept_lines) lines_.pop_front();
}

// Costs one relaxed load while the stream is closed; the one text that finds
// it open is copied (cut to max_sample_bytes).
void Metrics::sample(std::atomic<bool>& open, Direction direction, std::string_view text) {
    // The plain load comes first so that a closed stream costs no atomic write. The exchange then
    // decides between threads that both saw the flag open: only the one that gets true back goes
    // on.
    if (!open.load(std::memory_order_relaxed) || !open.exchange(false, std::memory_order_relaxed)) return;
    // The copy is made before the lock is taken, so other hooks don't wait for up to 64 KiB of
    // copying. A text of 70000 bytes is kept as its first 65536, with cut set.
    TrafficSample caught{0, std::chrono::system_clock::now(), direction,
                         std::string(text.substr(0, max_sample_bytes)), text.size() > max_sample_bytes};
    std::lock_guard lock(mutex_);
    // Numbered under the same lock as the push, so samples_ is in ascending sequence and a reader
    // that has seen number n can't later miss a smaller one.
    caught.sequence = next_sequence_++;
    samples_.push_back(std::move(caught));
    if (samples_.size() > kept_samples) samples_.pop_front();
}

// Sets five flags, two for texts and three for packets, so one call admits at most five samples. A
// flag still open from the last call just stays open; samples don't add up for a quiet stream.
void Metrics::open_sampler() {
    open_relayed_.store(true, std::memory_order_relaxed);
    open_answer_.store(true, std::memory_order_relaxed);
    for (auto& open : open_packet_) open.store(true, std::memory_order_relaxed);
}

// Returns copies, so the caller can work on them without the lock. Numbers start at 1, hence 0
// gets everything kept; a reader that falls behind by more than kept_samples sees a gap in the
// numbers.
std::vector<TrafficSample> Metrics::samples_after(std::uint64_t after) const {
    std::lock_guard lock(mutex_);
    std::vector<TrafficSample> found;
    for (const auto& caught : samples_)
        if (caught.sequence > after) found.push_back(caught);
    return found;
}

void Metrics::set_queue_probe(std::function<std::pair<std::size_t, std::size_t>()> probe) {
    std::lock_guard lock(mutex_);
    queue_probe_ = std::move(probe);
}

// The result of figures is discarded; the call is made for its effect on the gauges and must
// precede Collect, or the text would show the queue as of the previous request. The process
// metrics aren't in the registry and are appended afterwards.
std::string Metrics::exposition() {
    figures();  // brings the queue gauges up to date
    auto families = registry_->Collect();
    auto process = process_families();
    families.insert(families.end(), std::make_move_iterator(process.begin()), std::make_move_iterator(process.end()));
    return prometheus::TextSerializer().Serialize(families);
}

// Sets the queue gauges from the probe, reads the metrics without a common lock, then copies lines
// and settings under mutex_. Hooks may run in between, so the counts are not one consistent
// snapshot.
Value Metrics::figures() {
    std::function<std::pair<std::size_t, std::size_t>()> probe;
    {
        std::lock_guard lock(mutex_);
        // Copied out so that the probe runs without mutex_: holding it would make hooks wait for
        // the probe, and a probe that called a locking method of this class would deadlock.
        // Without a probe the gauges keep their value.
        probe = queue_probe_;
    }
    if (probe) {
        const auto [texts, bytes] = probe();
        m_->queue_texts.Set(static_cast<double>(texts));
        m_->queue_bytes.Set(static_cast<double>(bytes));
    }
    Object figures;
    figures.set("uptime_seconds",
                Value(std::chrono::duration<double>(std::chrono::system_clock::now() - started_).count()));
    figures.set("backend_connected", Value(m_->backend_connected.Value() != 0));
    figures.set("frontends_connected", Value(whole(m_->frontends_connected.Value())));
    figures.set("frontend_queue_texts", Value(whole(m_->queue_texts.Value())));
    figures.set("frontend_queue_bytes", Value(whole(m_->queue_bytes.Value())));
    figures.set("backend_messages", by_label(m_->messages, message_kinds));
    figures.set("texts_delivered", Value(whole(m_->delivered.Value())));
    figures.set("engine_answers", Value(whole(m_->answers.Value())));
    figures.set("engine_datagrams_dropped", by_label(m_->datagrams_dropped, drop_reasons));
    figures.set("packets_sent", by_label(m_->packets, features));
    figures.set("chunks_dropped", by_label(m_->chunks_dropped, chunk_features));
    figures.set("hadm_subset_failures", Value(whole(m_->subset_failures.Value())));
    figures.set("message_errors", by_label(m_->errors, error_kinds));
    figures.set("captures_written", by_label(m_->captures_written, features));
    figures.set("capture_failures", by_label(m_->capture_failures, features));

    // Held until the return, since lines_ and settings_ change under this lock.
    std::lock_guard lock(mutex_);
    Array lines;
    for (const auto& noted : lines_) {
        Object line;
        line.set("time", Value(seconds_since_epoch(noted.time)));
        line.set("text", Value(noted.text));
        lines.emplace_back(std::move(line));
    }
    figures.set("latest_lines", Value(std::move(lines)));
    Object settings;
    // A feature whose settings were not loaded yet still appears, with a default-constructed
    // Value.
    for (std::size_t i = 0; i < features.size(); ++i) settings.set(std::string(features[i]), settings_[i]);
    figures.set("settings", Value(std::move(settings)));
    return figures;
}

}  // namespace webproxy
