/*
 * Turns the program's argument list into a TestClientCommandLine by walking it once: each option
 * name is matched in turn, an option that takes a value consumes the following argument, and
 * numbers are read strictly so that partial or empty text is refused. Every problem surfaces as
 * std::invalid_argument, and the host, a nonzero port and the credential path must all be present.
 * A repeated option simply overwrites the earlier value.
 */
#include "tools/test-client/TestClientCommandLine.hpp"

#include <charconv>
#include <stdexcept>

namespace testclient {

namespace {

// Parses the whole of `text` as a T with std::from_chars: "12x" is refused because parsing stops
// before the end, and "70000" as a port fails with an out-of-range error.
template <class T>
T number(const std::string& text, const char* what) {
    T value{};
    const auto* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || last != end) {
        throw std::invalid_argument(std::string("not a valid ") + what + ": \"" + text + "\"");
    }
    return value;
}

}  // namespace

const char* TestClientCommandLine::usage() {
    return "usage: brivon-test-client --host ADDRESS --port PORT --credential FILE\n"
           "         [--click X,Y] [--type TEXT] [--return] [--before FILE.png] [--after FILE.png]\n"
           "         [--no-datagrams] [--settle MILLISECONDS] [--timeout MILLISECONDS]\n"
           "FILE holds the pairing credential as JSON.\n";
}

TestClientCommandLine TestClientCommandLine::parse(const std::vector<std::string>& arguments) {
    TestClientCommandLine line;
    bool hasPort = false;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& name = arguments[index];
        // Advances `index` past the value so the loop does not read it as the next option name; an
        // option given last with no value throws instead.
        auto value = [&]() -> const std::string& {
            if (index + 1 >= arguments.size()) {
                throw std::invalid_argument(name + " needs a value");
            }
            return arguments[++index];
        };
        if (name == "--host") {
            line.host = value();
        } else if (name == "--port") {
            line.port = number<std::uint16_t>(value(), "port");
            // A port of 0 counts as not given, so "--port 0" fails the required-options check
            // below.
            hasPort = line.port != 0;
        } else if (name == "--credential") {
            line.credentialPath = value();
        } else if (name == "--type") {
            line.typedText = value();
        } else if (name == "--return") {
            line.pressesReturn = true;
        } else if (name == "--click") {
            const std::string& text = value();
            const auto comma = text.find(',');
            if (comma == std::string::npos) {
                throw std::invalid_argument("--click takes X,Y");
            }
            // Coordinates are read as int before widening to double, so "10,-5" is accepted but
            // "1.5,2" or "10,20,30" is refused, the latter because "20,30" has trailing text.
            line.clickAt =
                std::pair{static_cast<double>(number<int>(text.substr(0, comma), "x coordinate")),
                          static_cast<double>(number<int>(text.substr(comma + 1), "y coordinate"))};
        } else if (name == "--before") {
            line.beforePath = value();
        } else if (name == "--after") {
            line.afterPath = value();
        } else if (name == "--no-datagrams") {
            line.offersVideoDatagrams = false;
        } else if (name == "--settle") {
            // Both durations are whole milliseconds read as uint32, so negative values are
            // refused.
            line.settle = std::chrono::milliseconds(number<std::uint32_t>(value(), "duration"));
        } else if (name == "--timeout") {
            line.timeout = std::chrono::milliseconds(number<std::uint32_t>(value(), "duration"));
        } else {
            throw std::invalid_argument("unknown option " + name);
        }
    }
    if (line.host.empty() || !hasPort || line.credentialPath.empty()) {
        throw std::invalid_argument("--host, --port and --credential are required");
    }
    return line;
}

}  // namespace testclient
