#pragma once

#include <asio/io_context.hpp>

namespace fakes {

// Runs every handler that is ready now. An io_context that ran out of work counts as stopped until
// restarted, so each drain restarts it first.
inline std::size_t drain(asio::io_context& context) {
    context.restart();
    return context.poll();
}

}  // namespace fakes
