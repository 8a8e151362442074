// The timing report of a run (TRANSCRIBE_PERF_DEBUG).
#include <string>

#include "core/backend.hpp"
#include "whisper/run_state.hpp"

namespace transcribe::whisper {

// Prints the counters gathered in s_.perf at debug level and changes nothing. It goes from call
// counts to milliseconds per phase and on to averages per step; the split of the token choice into
// stages is added only when the environment variable asks for it.
void Run::perf_report() const {
    const RunPerf& p = s_.perf;
    // Counters hold microseconds, so 2500 is printed as 2.50 ms.
    auto ms = [](const PerfCounter& c) { return c.us / 1000.0; };
    // Average in microseconds; a counter that was never used gives 0 instead of a division by
    // zero.
    auto avg = [](const PerfCounter& c) { return c.count > 0 ? static_cast<double>(c.us) / c.count : 0.0; };
    const int lvl = TRANSCRIBE_LOG_LEVEL_DEBUG;
    // Runs are counted by their compute counter, so a pass that failed before its compute finished
    // is not included.
    log_printf(lvl, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.chunks, p.enc_compute.count,
               p.cross_compute.count, p.prompt_compute.count, p.step_compute.count);
    log_printf(lvl, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
               ms(p.enc_build) + ms(p.enc_alloc) + ms(p.enc_compute) + ms(p.enc_tget), ms(p.enc_build), ms(p.enc_alloc),
               ms(p.enc_compute), ms(p.enc_tget));
    log_printf(lvl, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
               ms(p.cross_build) + ms(p.cross_alloc) + ms(p.cross_compute), ms(p.cross_build), ms(p.cross_alloc),
               ms(p.cross_compute));
    log_printf(lvl, "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
               ms(p.prompt_build) + ms(p.prompt_alloc) + ms(p.prompt_compute) + ms(p.prompt_tget) + ms(p.prompt_cpu),
               ms(p.prompt_build), ms(p.prompt_alloc), ms(p.prompt_compute), ms(p.prompt_tget), ms(p.prompt_cpu));
    log_printf(lvl, "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
               ms(p.step_build) + ms(p.step_alloc) + ms(p.step_compute) + ms(p.step_tget) + ms(p.step_cpu),
               ms(p.step_build), ms(p.step_alloc), ms(p.step_compute), ms(p.step_tget), ms(p.step_cpu));
    // Each average divides by its own count, not by the number of steps. With a reused step graph,
    // build is charged once per attempt, and alloc once for the setup and again for each step's
    // uploads.
    log_printf(lvl, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
               avg(p.step_build), avg(p.step_alloc), avg(p.step_compute), avg(p.step_tget), avg(p.step_cpu));
    const char* v = env::value("TRANSCRIBE_PERF_DEBUG");
    const std::string value = v != nullptr ? v : "";
    // A case-sensitive substring match, so "cpu" and "enc,cpu" both enable the stage lines while
    // "1" does not.
    if (value.size() >= 3 && (value.find("cpu") != std::string::npos || value.find("all") != std::string::npos)) {
        log_printf(lvl, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                   ms(p.prompt_suppress), ms(p.prompt_ts), ms(p.prompt_sample), ms(p.prompt_logprob));
        log_printf(lvl, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                   ms(p.step_suppress), ms(p.step_ts), ms(p.step_sample), ms(p.step_logprob));
        log_printf(lvl, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
                   avg(p.step_suppress), avg(p.step_ts), avg(p.step_sample), avg(p.step_logprob));
    }
}

}  // namespace transcribe::whisper
