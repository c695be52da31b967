/*
 * Keeps the proxy's running numbers and gives them out in two forms: Prometheus text from
 * exposition() and a nested document from figures(). Families makes the children at construction;
 * event methods then find theirs by the Metric's place and the label value's index, and some feed
 * sampler_ or the device feed instead or as well. The numbers are atomic and need no lock, while
 * mutex_ guards load states, settings summaries, kept lines and what health() remembers between
 * calls. health() must run for its gauge to be current: figures() calls it first, exposition()
 * shows what the last call left.
 */
#include "monitoring/metrics.hpp"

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

#include "processing/feature_settings.hpp"

namespace webproxy {

namespace {

// Cuts the fraction off toward zero, so 1.9 becomes 1 and -1 stays -1. Timestamps shown through it
// lose their part of a second.
std::int64_t whole(double value) { return static_cast<std::int64_t>(value); }

// Keeps the fraction of a second, since the duration is converted to double before count() is
// taken.
double seconds_since_epoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The usual process_* metrics, read from /proc at each scrape.
std::vector<prometheus::MetricFamily> process_families() {
    std::ifstream stat_file("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces) start at field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    // Splits the rest on white space, so element 0 holds field 3 of the stat line.
    std::vector<std::string> field((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
    // Takes the field number as proc(5) counts them: at(14) reads element 11. A field past the end
    // gives 0.
    auto at = [&field](std::size_t number) { return number - 3 < field.size() ? std::stod(field[number - 3]) : 0.0; };
    // The kernel gives CPU times and the start time in clock ticks and resident memory in pages;
    // these two turn them into seconds and bytes.
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));

    // The start time in the stat line counts from boot, so the boot time is needed to place it on
    // the Unix clock. It stays 0 when no btime is found.
    double boot_time = 0;
    std::ifstream proc_stat("/proc/stat");
    // Reads word by word, not line by line: the word after "btime" is its value, and the rest of
    // the file is left unread.
    for (std::string key; proc_stat >> key;)
        if (key == "btime") {
            proc_stat >> boot_time;
            break;
        }
    double open_fds = 0;
    // Each descriptor is one entry here; the test on the first character skips "." and "..". When
    // the folder can't be opened the count stays 0, and the decrement inside the block can't take
    // it to -1.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++open_fds;
        ::closedir(dir);
        --open_fds;  // the directory's own descriptor
    }
    // Zeroed first, so that a failed getrlimit reports 0 and not an indeterminate value.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);

    // Builds a family of one unlabelled child. The value must go into the member that matches the
    // type, because the serializer reads the member the type names.
    auto family = [](std::string name, std::string help, prometheus::MetricType type, double value) {
        prometheus::ClientMetric metric;
        if (type == prometheus::MetricType::Counter)
            metric.counter.value = value;
        else
            metric.gauge.value = value;
        return prometheus::MetricFamily{std::move(name), std::move(help), type, {metric}};
    };
    using prometheus::MetricType;
    // With 100 ticks a second, 250 user ticks and 50 system ticks give 3 s of CPU time. Only
    // resident memory is multiplied by the page size: field 24 counts pages, while field 23 is in
    // bytes already.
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

// webproxy_build_info: 1, with the build's facts as labels.
std::vector<prometheus::MetricFamily> build_families(const std::string& version) {
    // The fact is carried by the label and the value stays 1. The family is made by hand and not
    // registered, so exposition() has to add it.
    prometheus::ClientMetric metric;
    metric.label.push_back({"version", version});
    metric.gauge.value = 1;
    return {prometheus::MetricFamily{"webproxy_build_info", "1, with the proxy's version as a label",
                                     prometheus::MetricType::Gauge, {metric}}};
}

// The settings a person wants to see: algorithm, antenna, save flag.
Value settings_summary(const AoaSettings& settings) {
    // Serves both AoA and CL AoA, which share one settings type; the caller names the feature the
    // summary is kept under.
    Object summary;
    summary.set("algorithm", settings.algo);
    summary.set("search_speed", settings.algo_speed);
    summary.set("antenna_type", settings.ant_type);
    summary.set("antenna", settings.selected_ant);
    summary.set("save_raw_data", Value(settings.save_raw));
    return summary;
}

// Uses the same "algorithm" and "save_raw_data" keys as the other overload, so a reader finds them
// alike for each feature; the antenna keys differ.
Value settings_summary(const HadmSettings& settings) {
    Object summary;
    summary.set("algorithm", settings.algo);
    summary.set("tone_antenna_config_id", settings.tone_antenna_config_id);
    summary.set("save_raw_data", Value(settings.save_raw));
    return summary;
}

// Upper bounds in seconds, from 10 microseconds to 100 ms, in the rising order a histogram
// requires. A result handled in 3 ms falls in the 5e-3 bucket; one that takes longer than 0.1 s is
// counted only in the implied infinite bucket.
const prometheus::Histogram::BucketBoundaries handling_buckets{1e-5, 2.5e-5, 5e-5, 1e-4, 2.5e-4, 5e-4,
                                                                1e-3, 2.5e-3, 5e-3, 1e-2, 2.5e-2, 0.1};

}  // namespace

// Each metric of the table registered, with one child per label value (one
// child when it has no label), at the metric's place. A relaxed counter is
// kept here instead, each child on a cache line of its own: the relay's
// threads add to theirs without sharing a line.
struct Metrics::Families {
    // The alignment also rounds the size up to 64 bytes, so nothing else can lie on the rest of
    // the line.
    struct alignas(64) RelaxedCount {
        std::atomic<std::uint64_t> value{0};
    };
    // Only the vector that suits the metric's type is filled; the other three stay empty, which
    // value() relies on. The raw pointers belong to the registry, so the registry must outlive
    // them. An atomic can't be moved, so the relaxed counts are held by pointer to let the vector
    // grow.
    struct Children {
        std::vector<prometheus::Counter*> counters;
        std::vector<prometheus::Gauge*> gauges;
        std::vector<prometheus::Histogram*> histograms;
        std::vector<std::unique_ptr<RelaxedCount>> relaxed;
    };

    // Adds every child now rather than at its first event, so each series shows from the start, at
    // 0, and event methods only have to look up a pointer.
    explicit Families(prometheus::Registry& registry) {
        for (const MetricInfo& info : metric_table) {
            Children& found = of[static_cast<std::size_t>(info.metric)];
            const std::string name(info.name);
            const std::string help(info.help);
            const std::string label(info.label);
            const std::string second_label(info.second_label);
            // Undoes child_index: the quotient picks the first label's value and the remainder the
            // second's. For configuration_loads, with 3 features and 2 results, child 5 gives 5 /
            // 2 = 2 and 5 % 2 = 1, thus HADM and "failure".
            auto labels = [&](std::size_t i) {
                if (info.label.empty()) return prometheus::Labels{};
                if (info.second_label.empty()) return prometheus::Labels{{label, std::string(info.values[i])}};
                const std::size_t seconds = info.second_values.size();
                return prometheus::Labels{{label, std::string(info.values[i / seconds])},
                                          {second_label, std::string(info.second_values[i % seconds])}};
            };
            const std::size_t children = children_of(info);
            switch (info.type) {
            case MetricType::counter: {
                auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(registry);
                for (std::size_t i = 0; i < children; ++i) found.counters.push_back(&family.Add(labels(i)));
                break;
            }
            // Not registered, so the registry's Collect() doesn't know these; relaxed_families()
            // supplies them.
            case MetricType::relaxed_counter:
                for (std::size_t i = 0; i < children; ++i) found.relaxed.push_back(std::make_unique<RelaxedCount>());
                break;
            case MetricType::gauge:
            // Prometheus has no boolean type, so a flag is an ordinary gauge here; it becomes true
            // or false only in figures().
            case MetricType::flag: {
                auto& family = prometheus::BuildGauge().Name(name).Help(help).Register(registry);
                for (std::size_t i = 0; i < children; ++i) found.gauges.push_back(&family.Add(labels(i)));
                break;
            }
            case MetricType::histogram: {
                auto& family = prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
                for (std::size_t i = 0; i < children; ++i)
                    found.histograms.push_back(&family.Add(labels(i), handling_buckets));
                break;
            }
            }
        }
    }

    // at() throws std::out_of_range when the metric is of another type or has no such label value,
    // so a wrong pairing doesn't write to another child.
    prometheus::Counter& counter(Metric metric, std::size_t index = 0) {
        return *of[static_cast<std::size_t>(metric)].counters.at(index);
    }
    prometheus::Gauge& gauge(Metric metric, std::size_t index = 0) {
        return *of[static_cast<std::size_t>(metric)].gauges.at(index);
    }
    // Gives the first child only, and the metric must be a relaxed_counter: for another type the
    // vector is empty and front() is undefined.
    std::atomic<std::uint64_t>& relaxed(Metric metric) {
        return of[static_cast<std::size_t>(metric)].relaxed.front()->value;
    }

    // At most one of the vectors holds anything, so the order of the tests doesn't matter. A
    // histogram or an index past the last child gives 0 instead of an error.
    double value(Metric metric, std::size_t index) const {
        const Children& found = of[static_cast<std::size_t>(metric)];
        if (index < found.counters.size()) return found.counters[index]->Value();
        if (index < found.gauges.size()) return found.gauges[index]->Value();
        if (index < found.relaxed.size())
            return static_cast<double>(found.relaxed[index]->value.load(std::memory_order_relaxed));
        return 0;
    }

    // The relaxed counters as the registry would give them.
    std::vector<prometheus::MetricFamily> relaxed_families() const {
        // Has the same shape as the registry's Collect(), so exposition() can append it directly.
        // Each load is relaxed: counts read in one pass need not belong to the same instant.
        std::vector<prometheus::MetricFamily> families;
        for (const MetricInfo& info : metric_table) {
            if (info.type != MetricType::relaxed_counter) continue;
            prometheus::MetricFamily family{std::string(info.name), std::string(info.help),
                                            prometheus::MetricType::Counter, {}};
            const auto& children = of[static_cast<std::size_t>(info.metric)].relaxed;
            for (std::size_t i = 0; i < children.size(); ++i) {
                prometheus::ClientMetric metric;
                if (!info.label.empty()) metric.label.push_back({std::string(info.label), std::string(info.values[i])});
                metric.counter.value = static_cast<double>(children[i]->value.load(std::memory_order_relaxed));
                family.metric.push_back(std::move(metric));
            }
            families.push_back(std::move(family));
        }
        return families;
    }

    // Indexed by the Metric's number, with one place for each row of the table.
    std::array<Children, metric_table.size()> of;
};

// Families registers into *registry_, so registry_ must be declared before m_ in the class:
// members are initialised in the order of declaration, not of this list.
Metrics::Metrics(std::string version)
    : version_(std::move(version)),
      registry_(std::make_unique<prometheus::Registry>()),
      m_(std::make_unique<Families>(*registry_)) {
    // Bound until the engine link tells otherwise, at start; no feature loaded yet.
    m_->gauge(Metric::engine_listening).Set(1);
    // A new gauge starts at 0, which would read as a failed load; -1 says that none has been
    // tried.
    for (const Feature feature : all_features) m_->gauge(Metric::configuration_loaded, index_of(feature)).Set(-1);
}

// Defined here because destroying m_ needs the complete Families type, which only this file has.
Metrics::~Metrics() = default;

void Metrics::backend_connected(bool connected) { m_->gauge(Metric::backend_connected).Set(connected ? 1 : 0); }

// The "opened" child also tells health() whether the back end was ever connected.
void Metrics::backend_connection_attempt(ConnectionAttempt result) {
    m_->counter(Metric::backend_connection_attempts, static_cast<std::size_t>(result)).Increment();
}

void Metrics::backend_bytes_received(std::size_t bytes) {
    m_->relaxed(Metric::backend_received_bytes).fetch_add(bytes, std::memory_order_relaxed);
}

// The enum's number is the child's index, so the label values in the table must keep the enum's
// order; the header's assertions check only how many there are.
void Metrics::message_received(MessageKind kind) {
    m_->counter(Metric::backend_messages, static_cast<std::size_t>(kind)).Increment();
}

void Metrics::message_error(MessageError kind) {
    m_->counter(Metric::message_errors, static_cast<std::size_t>(kind)).Increment();
}

void Metrics::text_relayed(std::string_view text) { sampler_.relayed(text); }

// Converted to seconds to match the bucket bounds. The index isn't checked here, unlike in
// counter() and gauge().
void Metrics::raw_handled(Feature feature, std::chrono::steady_clock::duration took) {
    m_->of[static_cast<std::size_t>(Metric::raw_handling_seconds)].histograms[index_of(feature)]->Observe(
        std::chrono::duration<double>(took).count());
}

// Keeps only the summary of the settings; the outcome of a load is counted by
// configuration_loaded().
void Metrics::settings_loaded(Feature feature, const AoaSettings& settings) {
    settings_in_force(feature, settings_summary(settings));
}

void Metrics::settings_loaded(const HadmSettings& settings) {
    settings_in_force(Feature::hadm, settings_summary(settings));
}

// An engaged failure means the load failed, even if its text is empty. With feature index 1, a
// failure goes to child 1 * 2 + 1 = 3 of configuration_loads.
void Metrics::configuration_loaded(Feature feature, std::optional<std::string_view> failure) {
    const MetricInfo& loads = info_of(Metric::configuration_loads);
    const auto result = failure ? LoadResult::failure : LoadResult::success;
    m_->counter(Metric::configuration_loads, child_index(loads, index_of(feature), static_cast<std::size_t>(result)))
        .Increment();
    const auto now = std::chrono::system_clock::now();
    // Left alone on failure, so the gauge keeps the time of the last good load while
    // configuration_loaded drops to 0.
    if (!failure) m_->gauge(Metric::configuration_last_success, index_of(feature)).Set(seconds_since_epoch(now));
    m_->gauge(Metric::configuration_loaded, index_of(feature)).Set(failure ? 0 : 1);
    std::lock_guard lock(mutex_);
    LoadState& state = loads_[index_of(feature)];
    state.last_load = now;
    state.succeeded = !failure;
    // Cut to the byte limit of a kept line, so a long message can't swell the status document.
    // Success empties it, so no old reason lingers.
    state.failure = failure ? std::string(failure->substr(0, DistinctLines::max_line_bytes)) : std::string();
    if (!failure) state.last_success = now;
}

void Metrics::settings_in_force(Feature feature, Value summary) {
    std::lock_guard lock(mutex_);
    settings_[index_of(feature)] = std::move(summary);
}

void Metrics::packet_sent(Feature feature, const Value& identifier, std::string_view packet) {
    m_->counter(Metric::packets_sent, index_of(feature)).Increment();
    sampler_.packet(feature, identifier, packet);
}

void Metrics::chunk_dropped(Feature feature, const Value& identifier) {
    // chunks_dropped has children for AoA and CL AoA only; a HADM index would find none and at()
    // would throw. The device feed is told of the drop whatever the feature.
    if (feature != Feature::hadm) m_->counter(Metric::chunks_dropped, index_of(feature)).Increment();
    if (devices_) devices_->chunk_dropped(feature, identifier);
}

void Metrics::aoa_measurement(const AoaMeasurement& measurement) {
    // devices_ is null until watch_devices() has been called; before that, measurements are passed
    // over.
    if (devices_) devices_->aoa_measurement(measurement.feature, measurement.identifier, measurement.packet);
}

void Metrics::hadm_outcome(const HadmOutcome& outcome) {
    // Only failures are counted, but the device feed gets both outcomes.
    if (!outcome.succeeded) m_->counter(Metric::hadm_subset_failures).Increment();
    if (devices_)
        devices_->hadm_outcome(outcome.identifier, outcome.succeeded, outcome.rtt_mean_raw, outcome.rssi,
                               outcome.tones);
}

void Metrics::capture_written(Feature feature) { m_->counter(Metric::captures_written, index_of(feature)).Increment(); }
void Metrics::capture_failed(Feature feature) { m_->counter(Metric::capture_failures, index_of(feature)).Increment(); }

void Metrics::raw_data_level(const RawDataLevel& level) {
    {
        std::lock_guard lock(mutex_);
        // Until the first report the gauges hold 0, which would look like a full disk; health()
        // leaves the storage facts unset while this is false.
        raw_data_known_ = true;
    }
    m_->gauge(Metric::raw_data_bytes).Set(static_cast<double>(level.bytes));
    m_->gauge(Metric::raw_data_files).Set(static_cast<double>(level.files));
    m_->gauge(Metric::raw_data_free_bytes).Set(static_cast<double>(level.free_bytes));
}

void Metrics::raw_data_removed(std::size_t files) {
    m_->counter(Metric::raw_data_files_removed).Increment(static_cast<double>(files));
}

// A limit of 0 means none, and health() then works out no remaining room.
void Metrics::raw_data_limit(std::uint64_t bytes) {
    m_->gauge(Metric::raw_data_limit_bytes).Set(static_cast<double>(bytes));
}

void Metrics::engine_listening(bool listening) { m_->gauge(Metric::engine_listening).Set(listening ? 1 : 0); }

void Metrics::engine_answer(std::string_view text) {
    m_->counter(Metric::engine_answers).Increment();
    // Received bytes are counted in two places: here for answers taken, and in
    // engine_datagram_dropped() for those that arrived but were not UTF-8.
    m_->relaxed(Metric::engine_received_bytes).fetch_add(text.size(), std::memory_order_relaxed);
    m_->gauge(Metric::engine_last_answer_timestamp).Set(seconds_since_epoch(std::chrono::system_clock::now()));
    sampler_.engine_answer(text);
}

void Metrics::engine_datagram_dropped(DatagramDrop reason, std::size_t bytes) {
    m_->counter(Metric::engine_datagrams_dropped, static_cast<std::size_t>(reason)).Increment();
    // A send_failed datagram was going to the engine, so its bytes must not count as received.
    if (reason == DatagramDrop::not_utf8)
        m_->relaxed(Metric::engine_received_bytes).fetch_add(bytes, std::memory_order_relaxed);
}

void Metrics::engine_bytes_sent(std::size_t bytes) {
    m_->relaxed(Metric::engine_sent_bytes).fetch_add(bytes, std::memory_order_relaxed);
}

void Metrics::engine_silent(bool silent) { m_->gauge(Metric::engine_silent).Set(silent ? 1 : 0); }

// Takes the difference, not the new total.
void Metrics::frontend_connected(int change) { m_->gauge(Metric::frontends_connected).Increment(change); }

void Metrics::frontend_refused(FrontEndRefusal reason) {
    m_->counter(Metric::front_ends_refused, static_cast<std::size_t>(reason)).Increment();
}

void Metrics::texts_delivered(std::size_t count, std::size_t bytes) {
    // The bytes are added even when no text was completed, so the two counts can move apart.
    if (count > 0) m_->counter(Metric::texts_delivered).Increment(static_cast<double>(count));
    m_->relaxed(Metric::frontend_sent_bytes).fetch_add(bytes, std::memory_order_relaxed);
}

void Metrics::line_written(std::string_view line) {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    lines_.add(line, now);
}

double Metrics::value(Metric metric, std::size_t index) const { return m_->value(metric, index); }

// Sums over both labels where there are two: configuration_loads has 3 * 2 = 6 children. A
// histogram gives 0, as value() does.
double Metrics::total(Metric metric) const {
    const MetricInfo& info = info_of(metric);
    double sum = 0;
    for (std::size_t i = 0; i < children_of(info); ++i) sum += value(metric, i);
    return sum;
}

void Metrics::devices_active(std::size_t count) {
    m_->gauge(Metric::devices_active).Set(static_cast<double>(count));
}

// Makes the feed on the first call and returns the same one afterwards, so the reference holds as
// long as this object. devices_ is read elsewhere without a lock, so make the first call before
// other threads report events.
DeviceFeed& Metrics::watch_devices() {
    if (!devices_) devices_ = std::make_unique<DeviceFeed>();
    return *devices_;
}

void Metrics::queue_level(QueueLevel level) {
    m_->gauge(Metric::frontend_queue_texts).Set(static_cast<double>(level.texts));
    m_->gauge(Metric::frontend_queue_bytes).Set(static_cast<double>(level.bytes));
}

std::string Metrics::exposition() {
    auto families = registry_->Collect();
    // Elements of a braced list are const, so each is copied into more, and the copy's families
    // are then moved out. The process figures are read afresh on each call.
    for (auto more : {m_->relaxed_families(), build_families(version_), process_families()})
        families.insert(families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return prometheus::TextSerializer().Serialize(families);
}

// Gathers the facts, has judge() weigh them and stores the verdict in the health gauge. It isn't a
// pure read: each call also hands the current totals and the time to the three trackers.
Health Metrics::health(std::chrono::steady_clock::time_point now) {
    HealthFacts facts;
    facts.backend_connected = value(Metric::backend_connected) != 0;
    // Derived from a counter that never goes down, so it stays true after the connection is lost.
    facts.backend_ever_connected =
        value(Metric::backend_connection_attempts, static_cast<std::size_t>(ConnectionAttempt::opened)) > 0;
    facts.engine_listening = value(Metric::engine_listening) != 0;
    facts.engine_silent = value(Metric::engine_silent) != 0;
    const auto count = [this](Metric metric) { return static_cast<std::int64_t>(total(metric)); };
    const auto bytes = [this](Metric metric) { return static_cast<std::uint64_t>(value(metric)); };
    {
        std::lock_guard lock(mutex_);
        for (const Feature feature : all_features) {
            const LoadState& state = loads_[index_of(feature)];
            // A feature that was never loaded is not a failure, and a later success removes an
            // earlier one.
            if (state.last_load && !state.succeeded) facts.load_failures[index_of(feature)] = state.failure;
        }
        facts.message_errors = message_errors_.add(now, count(Metric::message_errors));
        facts.capture_failures = capture_failures_.add(now, count(Metric::capture_failures));
        facts.frontends_refused = frontends_refused_.add(now, count(Metric::front_ends_refused));
        if (raw_data_known_) {
            facts.raw_data_free_bytes = bytes(Metric::raw_data_free_bytes);
            // A limit of 0 skips this block and leaves the room unset, which differs from a room
            // of 0.
            if (const auto limit = bytes(Metric::raw_data_limit_bytes)) {
                const auto used = bytes(Metric::raw_data_bytes);
                // The values are unsigned, so the test keeps the difference from wrapping: limit
                // 100 and used 70 leave 30, while used 120 leaves 0.
                facts.raw_data_room_bytes = limit > used ? limit - used : 0;
            }
        }
    }
    Health verdict = judge(facts);
    m_->gauge(Metric::health).Set(static_cast<double>(verdict.state));
    return verdict;
}

namespace {

// The reasons are always present as an array, empty when there are none.
Value health_value(const Health& health) {
    Array reasons;
    for (const auto& reason : health.reasons) reasons.emplace_back(reason);
    Object value;
    value.set("state", Value(name_of(health.state)));
    value.set("reasons", Value(std::move(reasons)));
    return value;
}

}  // namespace

Value Metrics::figures() {
    // First, so that the gauge it sets is read below as it is now.
    const Health verdict = health();
    Object figures;
    figures.set("version", Value(version_));
    figures.set("uptime_seconds",
                Value(std::chrono::duration<double>(std::chrono::system_clock::now() - started_).count()));
    for (const MetricInfo& info : metric_table) {
        // A histogram has no single value, and value() would show a misleading 0.
        if (info.type == MetricType::histogram) continue;
        const auto shown = [&](std::size_t index) {
            const double v = value(info.metric, index);
            // Flags become booleans; other numbers lose their fraction.
            return info.type == MetricType::flag ? Value(v != 0) : Value(whole(v));
        };
        if (info.label.empty()) {
            figures.set(std::string(info.key), shown(0));
            continue;
        }
        Object by_label;
        for (std::size_t i = 0; i < info.values.size(); ++i) {
            if (info.second_label.empty()) {
                by_label.set(std::string(info.values[i]), shown(i));
                continue;
            }
            // With a second label the entry is an object inside an object, the first label's value
            // outside. For i = 2 and j = 0 of configuration_loads, child_index gives 2 * 2 + 0 =
            // 4.
            Object by_second;
            for (std::size_t j = 0; j < info.second_values.size(); ++j)
                by_second.set(std::string(info.second_values[j]), shown(child_index(info, i, j)));
            by_label.set(std::string(info.values[i]), Value(std::move(by_second)));
        }
        figures.set(std::string(info.key), Value(std::move(by_label)));
    }

    const auto time_value = [](const std::optional<std::chrono::system_clock::time_point>& time) {
        return time ? Value(seconds_since_epoch(*time)) : Value();
    };
    // Taken only now because health(), called above, locks the same mutex_ itself. From here on
    // the kept lines, settings and load states are read as of one moment.
    std::lock_guard lock(mutex_);
    Array lines;
    for (const auto& kept : lines_.lines()) {
        Object line;
        line.set("text", Value(kept.text));
        line.set("count", Value(static_cast<std::uint64_t>(kept.count)));
        line.set("first_time", Value(seconds_since_epoch(kept.first)));
        line.set("last_time", Value(seconds_since_epoch(kept.last)));
        lines.emplace_back(std::move(line));
    }
    figures.set("latest_lines", Value(std::move(lines)));
    figures.set("latest_lines_left_out", Value(static_cast<std::uint64_t>(lines_.left_out())));
    Object settings;
    Object loads;
    for (const Feature feature : all_features) {
        // Copied, not moved, so that the summary is still there for the next call.
        settings.set(std::string(name_of(feature)), settings_[index_of(feature)]);
        const LoadState& state = loads_[index_of(feature)];
        Object load;
        // Three cases: an empty Value before any load, then "success" or "failure". The failure
        // text below is given only in the last case.
        load.set("last_load", state.last_load ? Value(state.succeeded ? "success" : "failure") : Value());
        load.set("last_load_time", time_value(state.last_load));
        load.set("last_success_time", time_value(state.last_success));
        load.set("failure", state.last_load && !state.succeeded ? Value(state.failure) : Value());
        loads.set(std::string(name_of(feature)), Value(std::move(load)));
    }
    figures.set("settings", Value(std::move(settings)));
    figures.set("configuration", Value(std::move(loads)));
    // Uses the verdict from the top; judging again here would try to lock mutex_ while it is held.
    figures.set("health", health_value(verdict));
    return figures;
}

}  // namespace webproxy
