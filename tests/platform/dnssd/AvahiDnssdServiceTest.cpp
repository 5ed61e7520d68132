/*
 * Drives AvahiDnssdService against a private Avahi daemon on two veth links in a network
 * namespace, started once for the suite; each test is skipped with the stored reason when that
 * cannot be set up. Each test pumps its own io_context in 20 ms slices until a condition holds or
 * 10 seconds pass, and collects registration callbacks in replies as flag and error pairs. The
 * last test stops the daemon, so it has to stay last.
 */
#include <gtest/gtest.h>
#include <net/if.h>

#include <asio/io_context.hpp>
#include <set>

#include "platform/dnssd/AvahiDnssdService.hpp"
#include "tests/platform/dnssd/PrivateAvahi.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

DnssdRegistrationRequest request(std::string name = "Brivon test host") {
    DnssdRegistrationRequest r;
    r.name = std::move(name);
    r.serviceType = "_brivon._udp";
    r.port = 4433;
    // The text record is length-prefixed: 5 then "a=xyz", then 3 then "b=1". The browse checks
    // expect these two strings back.
    r.textRecord = {5, 'a', '=', 'x', 'y', 'z', 3, 'b', '=', '1'};
    return r;
}

bool contains(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& line : lines) {
        if (line.find(part) != std::string::npos)
            return true;
    }
    return false;
}

class AvahiDnssdServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // release hands ownership to the static pointer, which TearDownTestSuite deletes. On
        // failure start gives null and whyNot holds the reason that SetUp reports as the skip.
        avahi = dnssdtest::PrivateAvahi::start(
                    whyNot, {{"brv0", "brv1", "10.77.0.1/24"}, {"brv2", "brv3", "10.77.1.1/24"}})
                    .release();
    }
    static void TearDownTestSuite() {
        delete avahi;
        avahi = nullptr;
    }
    void SetUp() override {
        if (!avahi)
            GTEST_SKIP() << "skipped: " << whyNot;
    }

    // Registers, retrying while the client is still reaching the daemon.
    std::int32_t registerService(DnssdService& service, const DnssdRegistrationRequest& r,
                                 std::unique_ptr<DnssdServiceReference>& reference) {
        // Starting at serviceNotRunning forces at least one attempt. Any other status, success or
        // error, ends the retries at once.
        std::int32_t status = DnssdService::serviceNotRunning;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (status == DnssdService::serviceNotRunning && std::chrono::steady_clock::now() < deadline) {
            status = service.registerService(
                r, [this](std::uint32_t f, std::int32_t e) { replies.emplace_back(f, e); }, reference);
            // Gives the client 20 ms of io_context work between attempts, so it can reach the
            // daemon.
            context.run_for(20ms);
        }
        return status;
    }
    void runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            context.run_for(20ms);
    }

    static inline dnssdtest::PrivateAvahi* avahi = nullptr;
    static inline std::string whyNot;
    asio::io_context context;
    std::vector<std::pair<std::uint32_t, std::int32_t>> replies;
};

TEST_F(AvahiDnssdServiceTest, registersWithAPrivateDaemonAndWithdraws) {
    AvahiDnssdService service(context.get_executor());
    std::unique_ptr<DnssdServiceReference> reference;
    ASSERT_EQ(registerService(service, request(), reference), DnssdService::noError);
    runUntil([&] { return !replies.empty(); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], std::make_pair(DnssdService::addFlag, DnssdService::noError));

    // avahi-browse reaches the private daemon over its bus and prints a space in an instance name
    // as \032, hence the escaped names.
    const auto lines = avahi->browse("_brivon._udp");
    EXPECT_TRUE(contains(lines, "Brivon\\032test\\032host;_brivon._udp;local;"));
    EXPECT_TRUE(contains(lines, ";4433;"));
    EXPECT_TRUE(contains(lines, "\"a=xyz\""));
    EXPECT_TRUE(contains(lines, "\"b=1\""));

    reference.reset();
    bool gone = false;
    // The assignment inside the lambda keeps the last result, so gone tells whether withdrawal was
    // seen before the deadline.
    runUntil([&] { return gone = !contains(avahi->browse("_brivon._udp"), "Brivon\\032test\\032host"); });
    EXPECT_TRUE(gone);
    EXPECT_EQ(replies.size(), 1u);  // no reply after withdrawal
}

// The interfaces of the lines of `avahi-browse` that name `instance` (in its escaped form).
std::set<std::string> interfacesOf(const std::vector<std::string>& lines, const std::string& instance) {
    std::set<std::string> interfaces;
    for (const auto& line : lines) {
        // "=;<interface>;<protocol>;<name>;<type>;<domain>;..."
        if (line.rfind("=;", 0) != 0 || line.find(";" + instance + ";") == std::string::npos)
            continue;
        // Takes the text between "=;" and the next semicolon, so "=;brv2;IPv4;…" yields "brv2".
        interfaces.insert(line.substr(2, line.find(';', 2) - 2));
    }
    return interfaces;
}

TEST_F(AvahiDnssdServiceTest, registersOnTheInterfacesItIsGivenOnly) {
    AvahiDnssdService service(context.get_executor());
    const auto index = [](const char* name) {
        // The veth links exist only inside the namespace, so the lookup runs there. A result of 0
        // means not found, which the assert below catches for brv2.
        return avahi->network().runInside([name] { return ::if_nametoindex(name); });
    };
    auto one = request("Brivon one");
    one.interfaceIndexes = {index("brv2")};
    auto both = request("Brivon both");
    both.interfaceIndexes = {index("brv0"), index("brv2")};
    ASSERT_NE(one.interfaceIndexes[0], 0u);
    std::unique_ptr<DnssdServiceReference> first;
    std::unique_ptr<DnssdServiceReference> second;
    ASSERT_EQ(registerService(service, one, first), DnssdService::noError);
    ASSERT_EQ(registerService(service, both, second), DnssdService::noError);
    runUntil([&] { return replies.size() == 2; });
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& reply : replies)
        EXPECT_EQ(reply, std::make_pair(DnssdService::addFlag, DnssdService::noError));

    // Browsing from inside the namespace makes the interface column read brv0 and brv2.
    const auto lines = avahi->browseInside("_brivon._udp");
    EXPECT_EQ(interfacesOf(lines, "Brivon\\032one"), std::set<std::string>{"brv2"});
    EXPECT_EQ(interfacesOf(lines, "Brivon\\032both"), (std::set<std::string>{"brv0", "brv2"}));
}

TEST_F(AvahiDnssdServiceTest, aMalformedTextRecordIsABadParameter) {
    AvahiDnssdService service(context.get_executor());
    auto bad = request();
    // The length byte claims 9 bytes but only one follows, so the record cannot be parsed and no
    // reference may be handed out.
    bad.textRecord = {9, 'a'};
    std::unique_ptr<DnssdServiceReference> reference;
    EXPECT_EQ(registerService(service, bad, reference), DnssdService::badParameter);
    EXPECT_EQ(reference, nullptr);
}

// Last: it stops the daemon.
TEST_F(AvahiDnssdServiceTest, whenTheDaemonGoesTheRegistrationFailsAndNewOnesAreRefused) {
    AvahiDnssdService service(context.get_executor());
    std::unique_ptr<DnssdServiceReference> reference;
    ASSERT_EQ(registerService(service, request("Brivon other host"), reference), DnssdService::noError);
    runUntil([&] { return !replies.empty(); });
    // Only the Avahi daemon stops while the bus stays up. The live registration must then get one
    // more callback with flags 0 and serviceNotRunning.
    avahi->stopAvahi();
    runUntil([&] { return replies.size() > 1; });
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1], std::make_pair(std::uint32_t{0}, DnssdService::serviceNotRunning));
    std::unique_ptr<DnssdServiceReference> refused;
    // Called directly because registerService in the fixture would keep retrying for 10 seconds on
    // this status.
    EXPECT_EQ(service.registerService(
                  request(), [](std::uint32_t, std::int32_t) {}, refused),
              DnssdService::serviceNotRunning);
    EXPECT_EQ(refused, nullptr);
}

}  // namespace
}  // namespace platform
