#include <gtest/gtest.h>

#include "feradin/LockedHostPhysicalInteractionMonitor.hpp"
#include "tests/fakes/FakePhysicalInputMonitor.hpp"

namespace feradin {
namespace {

struct MonitorFixture {
    platform::FakePhysicalInputMonitor platformMonitor;
    bool trusted = true;
    std::shared_ptr<LockedHostPhysicalInteractionGate> gate =
        std::make_shared<LockedHostPhysicalInteractionGate>();
    LockedHostPhysicalInteractionMonitor monitor{gate, platformMonitor, [this] { return trusted; }};
};

constexpr platform::PhysicalInputEvent hardware{.isSynthetic = false};
constexpr platform::PhysicalInputEvent synthetic{.isSynthetic = true};

TEST(LockedHostPhysicalInteractionMonitorTest, FirstHardwareEventAfterArmMarksDetectionUntilTheNextArm) {
    MonitorFixture f;
    EXPECT_FALSE(f.monitor.physicalInteractionPreventsRelock());
    EXPECT_TRUE(f.monitor.arm());
    f.platformMonitor.deliver(synthetic);
    EXPECT_FALSE(f.monitor.physicalInteractionPreventsRelock());
    f.platformMonitor.deliver(hardware);
    EXPECT_TRUE(f.monitor.physicalInteractionPreventsRelock());
    EXPECT_EQ(f.gate->detectedGeneration(), f.monitor.generation());
    EXPECT_EQ(f.gate->armedGeneration(), std::nullopt);

    // Still true after the watch ends (capture stopped); only a new arm clears it.
    f.monitor.disarm();
    EXPECT_TRUE(f.monitor.physicalInteractionPreventsRelock());
    EXPECT_TRUE(f.monitor.arm());
    EXPECT_FALSE(f.monitor.physicalInteractionPreventsRelock());
}

TEST(LockedHostPhysicalInteractionMonitorTest, WithoutTrustNothingIsInstalledAndNothingCounts) {
    MonitorFixture f;
    f.trusted = false;
    EXPECT_FALSE(f.monitor.arm());
    EXPECT_TRUE(f.platformMonitor.handlers.empty());
    EXPECT_TRUE(f.gate->armedGeneration().has_value());
    f.platformMonitor.deliver(hardware);
    EXPECT_FALSE(f.monitor.physicalInteractionPreventsRelock());
}

TEST(LockedHostPhysicalInteractionMonitorTest, RefusedInstallDisarms) {
    MonitorFixture f;
    f.platformMonitor.refuseInstall = true;
    EXPECT_FALSE(f.monitor.arm());
    EXPECT_EQ(f.gate->armedGeneration(), std::nullopt);
}

TEST(LockedHostPhysicalInteractionMonitorTest, TwoArmsLeaveOneWatchAndALateHandlerHasNoEffect) {
    MonitorFixture f;
    f.monitor.arm();
    const auto lateHandler = f.platformMonitor.handlers.begin()->second;
    f.monitor.arm();
    EXPECT_EQ(f.platformMonitor.handlers.size(), 1u);
    lateHandler(hardware);
    EXPECT_FALSE(f.monitor.physicalInteractionPreventsRelock());
    f.platformMonitor.deliver(hardware);
    EXPECT_TRUE(f.monitor.physicalInteractionPreventsRelock());
}

TEST(LockedHostPhysicalInteractionMonitorTest, DestructionRemovesTheWatch) {
    platform::FakePhysicalInputMonitor platformMonitor;
    {
        LockedHostPhysicalInteractionMonitor monitor{std::make_shared<LockedHostPhysicalInteractionGate>(),
                                                     platformMonitor, [] { return true; }};
        monitor.arm();
        EXPECT_EQ(platformMonitor.handlers.size(), 1u);
    }
    EXPECT_TRUE(platformMonitor.handlers.empty());
}

TEST(LockedHostPhysicalInteractionMonitorTest, GateStates) {
    LockedHostPhysicalInteractionGate gate;
    gate.recordInteraction(1);  // idle: nothing armed
    EXPECT_FALSE(gate.interactionDetected());
    gate.arm(2);
    gate.recordInteraction(1);  // older generation
    EXPECT_FALSE(gate.interactionDetected());
    gate.recordInteraction(2);
    gate.recordInteraction(2);  // further events change nothing
    EXPECT_EQ(gate.detectedGeneration(), 2u);
    gate.disarm();
    EXPECT_TRUE(gate.interactionDetected());
}

}  // namespace
}  // namespace feradin
