// Which window-system platform the window asks Qt for, by what the session announces.
#include "ui/frame/display_platform.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct PlatformRow {
    const char* name;
    const char* qpa;
    const char* display;
    const char* wayland;
    std::optional<std::string> chosen;
};

const PlatformRow kPlatformRows[] = {
    // GNOME, KDE, wlroots with XWayland: X11 first, Wayland if the X server is gone.
    {"WaylandSessionWithXWayland", nullptr, ":0", "wayland-0", "xcb;wayland"},
    {"X11Session", nullptr, ":0", nullptr, "xcb"},
    {"WaylandWithoutXServer", nullptr, nullptr, "wayland-0", "wayland"},
    {"EmptyDisplayIsNoXServer", nullptr, "", "wayland-0", "wayland"},
    // The user's own choice stays, and so does Qt's default where nothing is announced.
    {"UsersChoiceKept", "wayland", ":0", "wayland-0", std::nullopt},
    {"NothingAnnounced", nullptr, nullptr, nullptr, std::nullopt},
};

class ChosenPlatformTest : public ::testing::TestWithParam<PlatformRow> {};

TEST_P(ChosenPlatformTest, FollowsTheSession) {
    const PlatformRow& row = GetParam();
    EXPECT_EQ(ChosenQpaPlatform(row.qpa, row.display, row.wayland), row.chosen);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ChosenPlatformTest, ::testing::ValuesIn(kPlatformRows),
                         [](const ::testing::TestParamInfo<PlatformRow>& info) {
                             return std::string(info.param.name);
                         });

TEST(WaylandLimitsNoteTest, OnlyNativeWaylandIsTold) {
    EXPECT_NE(WaylandLimitsNote("wayland").find("brought to the front"), std::string::npos);
    EXPECT_EQ(WaylandLimitsNote("xcb"), "");
}

}  // namespace
