// The program as a screen reader reads it: the real window under Xvfb, with its own session
// bus, announced to the accessibility bus as a screen reader announces itself; its objects
// are read over AT-SPI by pyatspi (atspi_reader.py), and the keys come from xdotool. Every
// control a screen reader stops at has a name, the list's rows read as the files they are,
// and a password typed into Enter Password is counted but never read out.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/log.h"
#include "engine/engine.h"
#include "engine/password.h"
#include "support/temp_folder.h"
#include "ui/window_flow_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "Reader42pass";
// What is typed into Enter Password: not the file's password, so nothing opens.
constexpr const char* kTyped = "Typed7secret";
constexpr const char* kPython = "/usr/bin/python3";

struct AccessibleNode {
    int depth = 0;
    QString role;
    QString name;
    QStringList states;
    bool hasText = false;
    QString text;
    int characters = -1;

    bool Showing() const { return states.contains(QStringLiteral("showing")); }
    std::string Describe() const {
        return (role + QStringLiteral(" '") + name + QStringLiteral("' [") +
                states.join(QLatin1Char(',')) + QLatin1Char(']'))
            .toStdString();
    }
};

std::vector<AccessibleNode> ReadNodes(const std::string& path) {
    QFile file(QString::fromStdString(path));
    std::vector<AccessibleNode> nodes;
    if (!file.open(QIODevice::ReadOnly)) return nodes;
    for (const QJsonValue& value : QJsonDocument::fromJson(file.readAll()).array()) {
        const QJsonObject object = value.toObject();
        AccessibleNode node;
        node.depth = object.value("depth").toInt();
        node.role = object.value("role").toString();
        node.name = object.value("name").toString();
        for (const QJsonValue& state : object.value("states").toArray())
            node.states << state.toString();
        node.hasText = !object.value("text").isNull();
        node.text = object.value("text").toString();
        node.characters = object.value("characters").toInt(-1);
        nodes.push_back(node);
    }
    return nodes;
}

// The roles of the controls a screen reader stops at and reads by their name. A separator
// and the toolbars' hidden extension buttons are not among them.
bool NeedsName(const AccessibleNode& node) {
    static const QStringList roles = {
        "push button",  "check box", "radio button", "combo box", "text",       "password text",
        "tree",         "table",     "list",         "tool bar",  "status bar", "page tab",
        "progress bar", "menu item", "dialog",       "frame",     "table cell"};
    if (!roles.contains(node.role)) return false;
    // Menu items are read when their menu opens, so they count even while hidden.
    return node.Showing() || node.role == QLatin1String("menu item");
}

bool HasPyatspi() {
    QProcess probe;
    probe.start(kPython, {"-c", "import pyatspi"});
    return probe.waitForFinished(20000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

TEST(ScreenReaderOverAtSpi, WindowAndPasswordDialogReadAsTheyShow) {
    for (const char* tool : {"xvfb-run", "dbus-run-session", "dbus-send", "xdotool"}) {
        if (QStandardPaths::findExecutable(tool).isEmpty())
            GTEST_SKIP() << tool << " is missing (scripts/install-deps.sh installs it)";
    }
    if (!HasPyatspi()) GTEST_SKIP() << "pyatspi is missing (apt-get install python3-pyatspi)";
    const std::string program = BinaryDir() + "/src/ui/vevarari";
    if (!fs::exists(program)) GTEST_SKIP() << "vevarari is not built: " << program;

    ASSERT_TRUE(zkafe::InitializeServerKey(&theLogger));
    zkafe::test::TempFolder root;
    const fs::path drive = root.path() / "drive";
    fs::create_directories(drive);
    MakeContainer(root.path() / "plain", drive / "budget.txt", "figures", kPassword);
    MakeContainer(root.path() / "plain", drive / "notes.txt", "Meeting notes", kPassword);
    zkafe::ClearPasswords();
    const std::string windowJson = root.File("window.json");
    const std::string dialogJson = root.File("dialog.json");

    // Announces a screen reader on the accessibility bus (which the session bus starts on
    // demand) before the program starts, as a screen reader running at log-in has; starts
    // the program; reads the window once its list shows rows; selects the first file and
    // opens it with Enter (the keys again when they came before the window had its focus);
    // types into Enter Password and reads the dialog; Esc; ends the program. The exit code
    // names the step that failed.
    const QString script = QStringLiteral(
        "prog=$0 drive=$1 reader=$2 py=$3 typed=$4 out1=$5 out2=$6\n"
        "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
        "org.freedesktop.DBus.Properties.Set string:org.a11y.Status "
        "string:ScreenReaderEnabled variant:boolean:true >/dev/null || exit 9\n"
        "\"$prog\" \"$drive\" & pid=$!\n"
        "find() { t=$1; shift\n"
        "  timeout \"$t\" xdotool search --sync --onlyvisible \"$@\" | head -1; }\n"
        "main=$(find 20 --classname vevarari); [ -n \"$main\" ] || exit 10\n"
        "\"$py\" \"$reader\" VEVarari --wait-role 'table cell' >\"$out1\" || exit 11\n"
        "for try in 1 2 3; do\n"
        "  xdotool windowfocus --sync \"$main\"; sleep 0.3\n"
        "  xdotool key --delay 100 Down Up Return\n"
        "  pw=$(find 5 --name '^Enter Password$'); [ -n \"$pw\" ] && break\n"
        "done\n"
        "[ -n \"$pw\" ] || exit 12\n"
        "xdotool windowfocus --sync \"$pw\"; sleep 0.3; xdotool type --delay 20 \"$typed\"\n"
        "sleep 0.5\n"
        "\"$py\" \"$reader\" VEVarari --wait-role 'password text' >\"$out2\" || exit 13\n"
        "xdotool key Escape\n"
        "kill -0 $pid || exit 3\n"
        "kill $pid; wait $pid; exit 0\n");
    QProcessEnvironment env = PrivateDesktop(root.path());
    env.insert("QT_QPA_PLATFORM", "xcb");
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
          "NO_AT_BRIDGE", "QT_ACCESSIBILITY", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON"}) {
        env.remove(name);
    }
    QProcess run;
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start("xvfb-run",
              {"-a", "-s", "-screen 0 1024x700x24", "dbus-run-session", "--", "sh", "-c", script,
               QString::fromStdString(program), QString::fromStdString(drive.string()),
               QStringLiteral(VEVARARI_TEST_SOURCE_DIR "/frame/atspi_reader.py"), kPython, kTyped,
               QString::fromStdString(windowJson), QString::fromStdString(dialogJson)});
    ASSERT_TRUE(run.waitForFinished(120000));
    const std::string output = run.readAll().toStdString();
    ASSERT_EQ(run.exitCode(), 0) << output;
    EXPECT_FALSE(HasSanitizerReport(output)) << output;

    const std::vector<AccessibleNode> window = ReadNodes(windowJson);
    ASSERT_FALSE(window.empty()) << output;
    std::vector<std::string> cells;
    for (const AccessibleNode& node : window) {
        if (NeedsName(node)) {
            EXPECT_FALSE(node.name.isEmpty()) << node.Describe();
        }
        // A name read out with a tab and its shortcut (Qt's "Open\tCtrl+O") is a fault.
        EXPECT_FALSE(node.name.contains(QLatin1Char('\t'))) << node.Describe();
        if (node.role == QLatin1String("table cell")) cells.push_back(node.name.toStdString());
    }
    EXPECT_NE(std::find(cells.begin(), cells.end(), "budget.txt"), cells.end());
    EXPECT_NE(std::find(cells.begin(), cells.end(), "notes.txt"), cells.end());
    const auto frame = std::find_if(window.begin(), window.end(), [&](const AccessibleNode& n) {
        return n.role == QLatin1String("frame");
    });
    ASSERT_NE(frame, window.end());
    EXPECT_TRUE(frame->name.contains(QString::fromStdString(drive.string()))) << frame->Describe();

    const std::vector<AccessibleNode> dialog = ReadNodes(dialogJson);
    ASSERT_FALSE(dialog.empty()) << output;
    int passwordFields = 0;
    bool titled = false;
    for (const AccessibleNode& node : dialog) {
        if (NeedsName(node)) {
            EXPECT_FALSE(node.name.isEmpty()) << node.Describe();
        }
        titled = titled || (node.role == QLatin1String("dialog") &&
                            node.name == QLatin1String("Enter Password"));
        // Nothing of the dialog, field or not, reads out what was typed.
        EXPECT_FALSE(node.text.contains(QLatin1String(kTyped))) << node.Describe();
        EXPECT_FALSE(node.name.contains(QLatin1String(kTyped))) << node.Describe();
        if (node.role != QLatin1String("password text") || !node.Showing()) continue;
        ++passwordFields;
        // The keys reached the field: it counts them.
        EXPECT_EQ(node.characters, static_cast<int>(std::string(kTyped).size())) << node.Describe();
    }
    EXPECT_TRUE(titled);
    EXPECT_EQ(passwordFields, 1) << output;
}

}  // namespace
