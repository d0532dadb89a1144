// The stored window placement on a real top-level window: a stored value of another length
// than 44 bytes is ignored, the one written is 44 little-endian bytes that decode to the
// window's rectangle, and a maximized placement comes back maximized.
#include "ui/frame/window_placement.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QMainWindow>
#include <QRect>
#include <QSettings>
#include <optional>

#include "app/app_module.h"

namespace {

// Builds a new QSettings on each call. The object is a temporary that dies at the end of the
// calling statement, and its destructor writes pending changes, so a value set here is in the
// store before the next line reads it.
QSettings Settings() {
    return QSettings(QString::fromUtf8(ZkCiAppModule::kSettingsOrganization),
                     QString::fromUtf8(ZkCiAppModule::kSettingsApplication));
}

class WindowPlacementTest : public ::testing::Test {
  protected:
    // The stored value outlives the process, so it is removed before and after each test;
    // otherwise one test's placement would be there for the next.
    void SetUp() override {
        Settings().remove(QString::fromUtf8(kWindowPlacementValue));
        window_.resize(760, 520);
        window_.show();
    }
    void TearDown() override { Settings().remove(QString::fromUtf8(kWindowPlacementValue)); }

    QMainWindow window_;
};

TEST_F(WindowPlacementTest, OfAnotherLengthIsIgnored) {
    window_.setGeometry(100, 100, 640, 400);
    const QRect before = window_.geometry();
    WindowPlacement stored;
    stored.left = 50;
    stored.top = 60;
    // Right and bottom are edges, not sizes: 50 + 700 = 750 must come back as a width of 700.
    stored.right = 50 + 700;
    stored.bottom = 60 + 450;
    const QByteArray good = stored.Encode();
    ASSERT_EQ(good.size(), 44);
    // Lengths 43, 45 and 0. The 45-byte value begins with the 44 good ones, so only its length can
    // get it refused.
    for (const QByteArray& bad : {good.left(43), good + QByteArray(1, '\0'), QByteArray()}) {
        Settings().setValue(QString::fromUtf8(kWindowPlacementValue), bad);
        EXPECT_FALSE(RestoreWindowPlacement(window_)) << bad.size();
        EXPECT_EQ(window_.geometry(), before) << bad.size();
    }
    Settings().setValue(QString::fromUtf8(kWindowPlacementValue), good);
    EXPECT_TRUE(RestoreWindowPlacement(window_));
    EXPECT_EQ(window_.geometry(), QRect(50, 60, 700, 450));
}

TEST_F(WindowPlacementTest, IsSavedAsFortyFourLittleEndianBytes) {
    window_.setGeometry(120, 80, 600, 420);
    SaveWindowPlacement(window_);
    const QByteArray bytes =
        Settings().value(QString::fromUtf8(kWindowPlacementValue)).toByteArray();
    ASSERT_EQ(bytes.size(), 44);
    // 0x2c is 44, lowest byte first. The explicit count of 4 is needed because a plain C string
    // would end at the first zero byte.
    EXPECT_EQ(bytes.left(4), QByteArray("\x2c\x00\x00\x00", 4));  // the length field
    const std::optional<WindowPlacement> read = WindowPlacement::Decode(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->showCmd, WindowPlacement::kShowNormal);
    // Width and height are differences of the edges: a right edge of 720 less the left edge of 120
    // gives 600.
    EXPECT_EQ(QRect(read->left, read->top, read->right - read->left, read->bottom - read->top),
              QRect(120, 80, 600, 420));
    // A maximized placement comes back maximized.
    WindowPlacement maximized = *read;
    maximized.showCmd = WindowPlacement::kShowMaximized;
    ApplyPlacement(window_, maximized);
    EXPECT_TRUE(window_.windowState().testFlag(Qt::WindowMaximized));
}

}  // namespace
