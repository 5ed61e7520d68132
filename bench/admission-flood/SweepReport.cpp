#include "bench/admission-flood/SweepReport.hpp"

#include <cstdio>

#include "tools/remote-login-demo/Percentile.hpp"

namespace admissionsweep {
namespace {

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string milliseconds(const std::vector<double>& admissions, double share) {
    return admissions.empty() ? "-" : format("%.0f", remotelogin::percentile(admissions, share));
}

std::string megabytes(const std::optional<ResidentMemory>& memory, bool peak) {
    return memory ? format("%.1f", peak ? memory->peak : memory->now) : "-";
}

// A failure's text fit for a table cell: no bars, one line, short.
std::string cellText(const std::string& text) {
    std::string fit;
    for (const char c : text.substr(0, 80)) {
        fit.push_back(c == '|' || c == '\n' ? ' ' : c);
    }
    return fit;
}

}  // namespace

double BaselineRow::p50() const {
    return remotelogin::percentile(admissions, 0.5);
}

double CellRow::p50() const {
    return remotelogin::percentile(admissions, 0.5);
}

double CellRow::p99() const {
    return remotelogin::percentile(admissions, 0.99);
}

bool CellRow::withinBound() const {
    // Every try must have come in for the median to mean anything.
    return static_cast<int>(admissions.size()) == tries && p50() <= boundMs;
}

void printReport(std::ostream& out, const std::vector<BaselineRow>& baselines,
                 const std::vector<CellRow>& cells, const std::vector<PoolRow>& pools) {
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
        out << "\n### The owner under attack\n\n"
            << "| cell | p50 ms | p99 ms | admitted | bound ms | within | host CPU % | host RSS MB end / "
               "peak "
               "| wave /s (target) | started | retries | host handshakes | completed | refused | unanswered "
               "| at cap | owner's own failures | last failure |\n"
            << "|---|---:|---:|---:|---:|:-:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n";
        for (const auto& row : cells) {
            out << "| " << row.name << " | " << milliseconds(row.admissions, 0.5) << " | "
                << milliseconds(row.admissions, 0.99) << " | " << row.admissions.size() << "/" << row.tries
                << " | " << format("%.0f", row.boundMs) << " | " << (row.withinBound() ? "yes" : "**no**")
                << " | " << format("%.0f", row.hostCpuPercent) << " | " << megabytes(row.hostMemory, false)
                << " / " << megabytes(row.hostMemory, true) << " | " << format("%.0f", row.achievedRate)
                << " (" << format("%.0f", row.targetRate) << ", " << row.waveThreads << " thr) | "
                << row.wave.started << " | " << row.wave.retries << " | " << row.wave.hostHandshakes << " | "
                << row.wave.handshakesCompleted << " | " << row.wave.refused << " | " << row.wave.unanswered
                << " | " << row.wave.skippedAtCap << " | "
                << (row.ownFailures ? std::to_string(*row.ownFailures) : std::string("-")) << " | "
                << cellText(row.lastFailure) << " |\n";
        }
    }
    if (!pools.empty()) {
        out << "\n### The host's handshake pool full of stalls\n\n"
            << "| run | seconds | stalls /s | host handshakes | retries | host RSS MB before | full / peak | "
               "settled | host CPU ms per handshake |\n"
            << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const auto& row : pools) {
            const double perHandshake =
                row.wave.hostHandshakes > 0
                    ? 1'000 * row.hostCpuSeconds / static_cast<double>(row.wave.hostHandshakes)
                    : 0;
            out << "| " << row.name << " | " << format("%.1f", row.seconds) << " | "
                << format("%.0f", row.achievedRate) << " | " << row.wave.hostHandshakes << " | "
                << row.wave.retries << " | " << megabytes(row.before, false) << " | "
                << megabytes(row.full, false) << " / " << megabytes(row.full, true) << " | "
                << megabytes(row.settled, false) << " | " << format("%.2f", perHandshake) << " |\n";
        }
    }
}

}  // namespace admissionsweep
