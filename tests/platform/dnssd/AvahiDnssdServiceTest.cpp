#include <gtest/gtest.h>

#include <asio/io_context.hpp>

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
    static void SetUpTestSuite() { avahi = dnssdtest::PrivateAvahi::start(whyNot).release(); }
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
        std::int32_t status = DnssdService::serviceNotRunning;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (status == DnssdService::serviceNotRunning && std::chrono::steady_clock::now() < deadline) {
            status = service.registerService(
                r, [this](std::uint32_t f, std::int32_t e) { replies.emplace_back(f, e); }, reference);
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

    const auto lines = avahi->browse("_brivon._udp");
    EXPECT_TRUE(contains(lines, "Brivon\\032test\\032host;_brivon._udp;local;"));
    EXPECT_TRUE(contains(lines, ";4433;"));
    EXPECT_TRUE(contains(lines, "\"a=xyz\""));
    EXPECT_TRUE(contains(lines, "\"b=1\""));

    reference.reset();
    bool gone = false;
    runUntil([&] { return gone = !contains(avahi->browse("_brivon._udp"), "Brivon\\032test\\032host"); });
    EXPECT_TRUE(gone);
    EXPECT_EQ(replies.size(), 1u);  // no reply after withdrawal
}

TEST_F(AvahiDnssdServiceTest, aMalformedTextRecordIsABadParameter) {
    AvahiDnssdService service(context.get_executor());
    auto bad = request();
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
    avahi->stopAvahi();
    runUntil([&] { return replies.size() > 1; });
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1], std::make_pair(std::uint32_t{0}, DnssdService::serviceNotRunning));
    std::unique_ptr<DnssdServiceReference> refused;
    EXPECT_EQ(service.registerService(
                  request(), [](std::uint32_t, std::int32_t) {}, refused),
              DnssdService::serviceNotRunning);
    EXPECT_EQ(refused, nullptr);
}

}  // namespace
}  // namespace platform
