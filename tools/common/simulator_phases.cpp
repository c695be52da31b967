/*
 * Decides what a simulator session does next: send texts, wait until a given time, or close. A
 * session plays either a replay file or a generated scene, optionally followed by a second phase
 * of plain twins, and ends with one summary. The caller passes in the time, asks next() for a step
 * and reports what it sent, so nothing here sleeps or touches a connection.
 */
#include "tools/common/simulator_phases.hpp"

namespace webproxy::tools {

namespace {

double monotonic_seconds(SessionPhases::Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

SessionPhases::SessionPhases(const SimulatorSettings& settings, Clock::time_point now) : settings_(settings) {
    if (!settings_.replay_file.empty()) {
        replay_source_ = std::make_unique<ReplaySource>(settings_.replay_file);
        source_ = replay_source_.get();
    } else {
        raw_source_ = std::make_unique<SceneSource>(settings_.scene, settings_.traffic);
        source_ = raw_source_.get();
        acknowledgements_ = raw_source_->acknowledgements();
    }
    // A replay runs under the name "raw" too.
    start_phase("raw", now);
}

void SessionPhases::start_phase(const char* name, Clock::time_point now) {
    phase_start_ = now;
    weight_sent_ = 0;
    // The last zero is the end time, and abandon() reads it as a phase still open.
    phases_.push_back({name, 0, 0, monotonic_seconds(now), 0});
}

SessionPhases::Step SessionPhases::next(Clock::time_point now) {
    // Moving the texts out empties the list, so they go out once, ahead of pacing and outside the
    // weight count.
    if (!acknowledgements_.empty()) return {Step::Kind::send, std::move(acknowledgements_), {}};
    for (;;) {
        if (summary_sent_) return {Step::Kind::close, {}, {}};
        if (phase_over(now)) {
            // A new phase has begun, so the checks run again with the new source and a fresh
            // clock.
            if (end_phase(now)) continue;
            summary_sent_ = true;
            return {Step::Kind::send, {summary_text(counts())}, {}};
        }
        if (settings_.rate > 0) {
            // Due times come from the total weight since the phase began: at rate 50, with 100
            // sent, the next is due at 2 s. A late send is therefore caught up and does not delay
            // those after it. A rate of zero skips waiting.
            const auto due = phase_start_ + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(weight_sent_ / settings_.rate));
            if (due > now) return {Step::Kind::wait, {}, due};
        }
        int weight = 0;
        auto texts = source_->next(weight);
        weight_sent_ += weight;
        // A source may yield no texts; its weight still counts and the loop asks again.
        if (!texts.empty()) return {Step::Kind::send, std::move(texts), {}};
    }
}

bool SessionPhases::phase_over(Clock::time_point now) const {
    if (stop_requested_ || source_->exhausted()) return true;
    // The twin phase ignores the duration and round limits, and runs until it has matched the
    // rounds of the raw phase.
    if (source_ == twin_source_.get()) return twin_source_->rounds() >= raw_source_->rounds();
    if (raw_source_ && settings_.rounds && raw_source_->rounds() >= settings_.rounds) return true;
    return settings_.duration_s > 0 && now - phase_start_ >= std::chrono::duration<double>(settings_.duration_s);
}

bool SessionPhases::end_phase(Clock::time_point now) {
    phases_.back().end_s = monotonic_seconds(now);
    // Twins follow only a generated scene, once, and not after a stop request. False means the
    // session is finished and the summary is due.
    if (!settings_.plain_twins || twin_source_ || !raw_source_ || stop_requested_) return false;
    auto options = settings_.traffic;
    options.plain_twins = true;
    options.malformed_rate = 0;
    twin_source_ = std::make_unique<SceneSource>(settings_.scene, options);
    source_ = twin_source_.get();
    start_phase("plain_twins", now);
    return true;
}

// Credits the current phase, so call it before the next next(), which may open another one.
void SessionPhases::sent(std::size_t bytes) {
    ++phases_.back().messages;
    phases_.back().bytes += bytes;
}

void SessionPhases::abandon(Clock::time_point now) {
    // Keeps an end time that end_phase() has already recorded.
    if (phases_.back().end_s == 0) phases_.back().end_s = monotonic_seconds(now);
}

TrafficCounts SessionPhases::counts() const {
    TrafficCounts c;
    if (raw_source_) c = raw_source_->generator().counts();
    if (twin_source_) {
        const auto& twins = twin_source_->generator().counts();
        // The twin count is taken from the second generator alone, while truths and statuses were
        // produced in both phases and are summed.
        c.plain_twins = twins.plain_twins;
        c.truths += twins.truths;
        c.statuses += twins.statuses;
    }
    if (replay_source_) {
        c.replayed = replay_source_->raw() + replay_source_->non_raw();
        c.replayed_non_raw = replay_source_->non_raw();
    }
    return c;
}

SessionReport SessionPhases::report(std::string ended) const {
    // A replay has no generator, so its counts by kind stay at zero.
    SessionReport r{phases_, counts(), std::vector<std::uint64_t>(kMalformedKinds, 0), std::move(ended)};
    if (raw_source_) r.malformed_by_kind = raw_source_->generator().malformed_by_kind();
    return r;
}

}  // namespace webproxy::tools
