#pragma once

#include <algorithm>
#include <vector>

namespace remotelogin {

// The `share` percentile (0..1, nearest rank) of `values`; 0 for none.
inline double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(share * static_cast<double>(values.size()));
    return values[std::min(values.size() - 1, rank)];
}

}  // namespace remotelogin
