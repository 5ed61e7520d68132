/*
 * Turns the sweep's measurements into Markdown: baseline, cell and pool rows arrive filled in by
 * their callers, and printReport writes one table per non-empty kind, then the list of missed
 * requirements. HostSeen derives rates from two readings of the host's listener counts, and
 * CellRow judges itself against its bound and hostMemoryLimitMb through withinBound and misses.
 * The summary table, the details table and the closing list all ask misses() the same way, so a
 * cell's verdict agrees across the sections.
 */
#include "bench/admission-flood/SweepReport.hpp"

#include <algorithm>
#include <cstdio>

#include "tools/remote-login-demo/Percentile.hpp"

namespace admissionsweep {
namespace {

// The 64-character buffer cuts off longer text instead of overflowing.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// An empty list prints "-" without asking for a percentile.
std::string milliseconds(const std::vector<double>& admissions, double share) {
    return admissions.empty() ? "-" : format("%.0f", remotelogin::percentile(admissions, share));
}

// The flag picks the VmHWM peak over the VmRSS now.
std::string megabytes(const std::optional<ResidentMemory>& memory, bool peak) {
    return memory ? format("%.1f", peak ? memory->peak : memory->now) : "-";
}

// A failure's text fit for a table cell: no bars, one line, short.
std::string cellText(const std::string& text) {
    // Capped at 80 characters; a bar would split a Markdown cell and a newline would end the row.
    std::string fit;
    for (const char c : text.substr(0, 80)) {
        fit.push_back(c == '|' || c == '\n' ? ' ' : c);
    }
    return fit;
}

std::string rate(const std::optional<double>& perSecond) {
    return perSecond ? format("%.0f", *perSecond) : std::string("-");
}

}  // namespace

// Zero unless both readings exist and come from one process id, since counts of two processes are
// not subtracted from each other.
double HostSeen::seconds() const {
    if (!before || !after || before->processId != after->processId) {
        return 0;
    }
    return static_cast<double>(after->writtenAtNanoseconds - before->writtenAtNanoseconds) / 1e9;
}

// Zero seconds gives nothing, so neither a missing reading nor a restart is divided by.
std::optional<double> HostSeen::retriesRate() const {
    if (seconds() <= 0) {
        return std::nullopt;
    }
    return static_cast<double>(after->retriesSent - before->retriesSent) / seconds();
}

std::optional<double> HostSeen::acceptedRate() const {
    if (seconds() <= 0) {
        return std::nullopt;
    }
    return static_cast<double>(after->connectionsAccepted - before->connectionsAccepted) / seconds();
}

std::optional<double> HostSeen::newConnectionsRate() const {
    // Checks only that both readings exist and leaves the rest to hostNewConnectionsPerSecond.
    if (!before || !after) {
        return std::nullopt;
    }
    return remotelogin::hostNewConnectionsPerSecond(*before, *after);
}

// The same seconds() test decides between a count and "-", so a restart prints "-" here too.
std::string HostSeen::invalidTokensRefused() const {
    return seconds() > 0 ? std::to_string(after->invalidTokensRefused - before->invalidTokensRefused) : "-";
}

std::string HostSeen::spentTokensRefused() const {
    return seconds() > 0 ? std::to_string(after->spentTokensRefused - before->spentTokensRefused) : "-";
}

double BaselineRow::p50() const {
    return remotelogin::percentile(admissions, 0.5);
}

double CellRow::p50() const {
    return remotelogin::percentile(admissions, 0.5);
}

double CellRow::p99() const {
    return remotelogin::percentile(admissions, 0.99);
}

double CellRow::hostAnsweredRate() const {
    // With no rate or no started connections the wave's time is unknown, so the rate is 0.
    if (achievedRate <= 0 || wave.started == 0) {
        return 0;
    }
    // The wave's time is its started connections over its achieved rate: 10,000 started at 500 a
    // second is 20 s, and with 1,000 unanswered the host answered 9,000 / 20 = 450 a second.
    const double seconds = static_cast<double>(wave.started) / achievedRate;
    // Unanswered is clamped to started, so the answered count cannot drop below zero.
    return static_cast<double>(wave.started - std::min(wave.unanswered, wave.started)) / seconds;
}

bool CellRow::withinBound() const {
    // Every try must have come in for the median to mean anything.
    return static_cast<int>(admissions.size()) == tries && p50() <= boundMs;
}

// A shortfall in admissions is reported instead of the p50, not with it, since a median of some
// tries is not judged.
std::vector<std::string> CellRow::misses() const {
    std::vector<std::string> missed;
    if (static_cast<int>(admissions.size()) != tries) {
        missed.push_back("admitted " + std::to_string(admissions.size()) + " of " + std::to_string(tries));
    } else if (p50() > boundMs) {
        missed.push_back("p50 " + format("%.0f", p50()) + " ms over the bound of " + format("%.0f", boundMs));
    }
    // A cell whose host memory went unread counts as a miss, not as a pass.
    if (!hostMemory) {
        missed.push_back("host memory unread");
    } else if (std::max(hostMemory->now, hostMemory->peak) >= hostMemoryLimitMb) {
        missed.push_back("host RSS " + format("%.1f", hostMemory->now) + " / peak " +
                         format("%.1f", hostMemory->peak) + " MB");
    }
    return missed;
}

void printReport(std::ostream& out, const std::vector<BaselineRow>& baselines,
                 const std::vector<CellRow>& cells, const std::vector<PoolRow>& pools) {
    // Each section appears only when its rows exist, so an empty run prints nothing.
    if (!baselines.empty()) {
        out << "\n### The owner unattacked\n\n"
            << "| path | p50 ms | p99 ms | admitted |\n"
            << "|---|---:|---:|---:|\n";
        for (const auto& row : baselines) {
            out << "| " << row.name << " | " << milliseconds(row.admissions, 0.5) << " | "
                << milliseconds(row.admissions, 0.99) << " | " << row.admissions.size() << "/" << row.tries
                << " |\n";
        }
    }
    if (!cells.empty()) {
        out << "\n### The owner under attack: summary\n\n"
            << "| cell | p50 ms | p99 ms | admitted | bound ms | host CPU % | host RSS MB end / peak | "
               "attackers /s (target) | host-seen /s (retries + accepted) |\n"
            << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const auto& row : cells) {
            // Marks the cell from misses(), the same list the closing section prints.
            out << "| " << row.name << (row.misses().empty() ? "" : " **(misses)**") << " | "
                << milliseconds(row.admissions, 0.5) << " | " << milliseconds(row.admissions, 0.99) << " | "
                << row.admissions.size() << " of " << row.tries << " | " << format("%.0f", row.boundMs)
                << " | " << format("%.0f", row.hostCpuPercent) << " | " << megabytes(row.hostMemory, false)
                << " / " << megabytes(row.hostMemory, true) << " | " << format("%.0f", row.achievedRate)
                << " (" << format("%.0f", row.targetRate) << ") | " << rate(row.hostSeen.newConnectionsRate())
                << " (" << rate(row.hostSeen.retriesRate()) << " + " << rate(row.hostSeen.acceptedRate())
                << ") |\n";
        }
        out << "\n### The owner under attack: details\n\n"
            << "| cell | p50 ms | p99 ms | admitted | attempts | bound ms | within | host CPU % | host RSS "
               "MB end / "
               "peak | wave /s (target) | host answered /s | host-seen /s (retries + accepted) | host "
               "invalid / "
               "spent tokens refused | started | retries | host handshakes | completed "
               "| refused | unanswered | resent | ended by host | at cap | most open | owner's own failures "
               "| home admission ms | other device attempts / admitted | last failure |\n"
            << "|---|---:|---:|---:|---:|---:|:-:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:"
               "|---:|---:|---:|"
               "---:|---:|---:|---:|---|\n";
        for (const auto& row : cells) {
            // Three cases: "-" when the cell has no home network, "kept out" when it has one but
            // no admission, otherwise the milliseconds.
            std::string home = "-";
            if (row.homeAdmission) {
                home = *row.homeAdmission ? format("%.0f", **row.homeAdmission) : std::string("kept out");
            }
            const std::string other = row.otherDevice ? std::to_string(row.otherDevice->attempts) + " / " +
                                                            std::to_string(row.otherDevice->admissions)
                                                      : std::string("-");
            out << "| " << row.name << " | " << milliseconds(row.admissions, 0.5) << " | "
                << milliseconds(row.admissions, 0.99) << " | " << row.admissions.size() << "/" << row.tries
                << " | " << row.attempts << " | " << format("%.0f", row.boundMs) << " | "
                << (row.withinBound() ? "yes" : "**no**") << " | " << format("%.0f", row.hostCpuPercent)
                << " | " << megabytes(row.hostMemory, false) << " / " << megabytes(row.hostMemory, true)
                << " | " << format("%.0f", row.achievedRate) << " (" << format("%.0f", row.targetRate) << ", "
                << row.waveThreads << " thr) | " << format("%.0f", row.hostAnsweredRate()) << " | "
                << rate(row.hostSeen.newConnectionsRate()) << " (" << rate(row.hostSeen.retriesRate())
                << " + " << rate(row.hostSeen.acceptedRate()) << ") | " << row.hostSeen.invalidTokensRefused()
                << " / " << row.hostSeen.spentTokensRefused() << " | " << row.wave.started << " | "
                << row.wave.retries << " | " << row.wave.hostHandshakes << " | "
                << row.wave.handshakesCompleted << " | " << row.wave.refused << " | " << row.wave.unanswered
                << " | " << row.wave.resent << " | " << row.wave.endedByHost << " | " << row.wave.skippedAtCap
                << " | " << row.wave.mostOpen << " | "
                << (row.ownFailures ? std::to_string(*row.ownFailures) : std::string("-")) << " | " << home
                << " | " << other << " | " << cellText(row.lastFailure) << " |\n";
        }
    }
    if (!pools.empty()) {
        out << "\n### The host's handshake pool full of stalls\n\n"
            << "| run | seconds | stalls /s | host-seen /s (retries + accepted) | host handshakes | retries "
               "| "
               "host RSS MB before | full / peak | settled | host CPU ms per handshake |\n"
            << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const auto& row : pools) {
            // Host CPU milliseconds for each handshake: 2 s of CPU over 4,000 handshakes gives
            // 0.50; no handshakes gives 0.
            const double perHandshake =
                row.wave.hostHandshakes > 0
                    ? 1'000 * row.hostCpuSeconds / static_cast<double>(row.wave.hostHandshakes)
                    : 0;
            out << "| " << row.name << " | " << format("%.1f", row.seconds) << " | "
                << format("%.0f", row.achievedRate) << " | " << rate(row.hostSeen.newConnectionsRate())
                << " (" << rate(row.hostSeen.retriesRate()) << " + " << rate(row.hostSeen.acceptedRate())
                << ") | " << row.wave.hostHandshakes << " | " << row.wave.retries << " | "
                << megabytes(row.before, false) << " | " << megabytes(row.full, false) << " / "
                << megabytes(row.full, true) << " | " << megabytes(row.settled, false) << " | "
                << format("%.2f", perHandshake) << " |\n";
        }
    }
    // The list is printed only when cells or pools ran; baselines alone have no requirements.
    if (!cells.empty() || !pools.empty()) {
        out << "\n### Requirements missed\n\n"
            << "Every cell: admitted on every try, p50 within its bound, host RSS under "
            << format("%.0f", hostMemoryLimitMb)
            << " MB (end and peak); every pool run: host RSS under it.\n\n";
        bool anyMissed = false;
        for (const auto& row : cells) {
            const auto missed = row.misses();
            if (missed.empty()) {
                continue;
            }
            anyMissed = true;
            out << "- " << row.name << ":";
            for (const auto& miss : missed) {
                out << " " << miss << ";";
            }
            out << " p50 / p99 " << milliseconds(row.admissions, 0.5) << " / "
                << milliseconds(row.admissions, 0.99) << " ms, " << row.attempts << " attempts"
                << (row.lastFailure.empty() ? "" : ", last failure: " + cellText(row.lastFailure)) << "\n";
        }
        for (const auto& row : pools) {
            // Pool runs are judged at full and settled only; the reading before the run and any
            // unread memory are not counted as misses, unlike a cell's.
            for (const auto& memory : {row.full, row.settled}) {
                if (memory && std::max(memory->now, memory->peak) >= hostMemoryLimitMb) {
                    anyMissed = true;
                    out << "- " << row.name << ": host RSS " << format("%.1f", memory->now) << " / peak "
                        << format("%.1f", memory->peak) << " MB\n";
                }
            }
        }
        // "None." is printed only when no cell and no pool run missed anything.
        if (!anyMissed) {
            out << "None.\n";
        }
    }
}

}  // namespace admissionsweep
