// End-to-end tests of vevarari-cli with layered containers: the built program run as a child
// process (in its own session, without a terminal, stdin closed) on real files in a real
// temporary folder.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "cli_test_support.h"
#include "platform/guid.h"

namespace fs = std::filesystem;

namespace {

using namespace vvcli::test;
using zkafe::test::TempFolder;

// Handed to the fixture and used through Pass(). Runs that must fail spell out another password or
// append a character to this one.
const char* kPassword = "Layer-Pw-77";

// True when files in dir keep a user xattr of the given size.
bool KeepsUserXattrs(const std::string& dir, size_t size) {
    const std::string probe = dir + "/xattr-probe";
    WriteAll(probe, "x");
    const std::string value(size, 'v');
    // The attribute is really written, at the size the caller needs, because a file system may
    // accept small user attributes and still refuse a larger one. A refusal of either kind gives
    // false.
    const bool ok = setxattr(probe.c_str(), "user.vvprobe", value.data(), value.size(), 0) == 0;
    unlink(probe.c_str());
    return ok;
}

// Sets the options and environment for these tests. Calls of Encrypt() name no format, yet their
// results are checked as layered containers, so the format option here must stay. Locale and time
// zone are fixed so that text output does not depend on the machine's settings.
class CliLayered : public CliProgramTest {
  protected:
    CliLayered()
        : CliProgramTest(kPassword, {"-q", "--format", "layered"}, {"LC_ALL", "TZ"},
                         {"LC_ALL=C", "TZ=UTC"}) {}

    // Reads the container's description without giving a password. The exit code is checked with
    // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failed run
    // the caller still gets whatever was printed.
    std::string InfoJson(const std::string& container) const {
        const CliResult r = RunProgram({"info", "--json", container});
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out;
    }
};

// A layered container ends with its checkpoint record and the 17-byte trailer.
void ExpectLayeredContainer(const std::string& path) {
    const std::string bytes = ReadAll(path);
    // Guards the subtractions below: on a shorter file they would wrap around and substr would
    // throw. A failed ASSERT leaves this helper only, and the calling test goes on.
    ASSERT_GE(bytes.size(), 4096u + 17u) << path;
    // The length is given because the text ends in two NUL bytes: 15 characters plus 2 make 17.
    // Without it the string would stop at the first NUL and never match.
    EXPECT_EQ(bytes.substr(bytes.size() - 17), std::string("This is the end\0\0", 17)) << path;
    EXPECT_EQ(bytes.substr(bytes.size() - 17 - 4096, 8), "fsRwOsrL") << path;
    EXPECT_EQ(bytes.find("$ZkFS_#F"), std::string::npos) << path;  // not a flat container
}

TEST_F(CliLayered, FileRoundTripKeepsEveryByte) {
    // An empty file, a single byte, and two sizes that are no multiple of the 4096-byte unit:
    // 100000 is 24 units and 1696 bytes, 5000000 is 1220 units and 2880 bytes.
    for (const size_t size : {0u, 1u, 100000u, 5000000u}) {
        SCOPED_TRACE(size);
        const std::string plain = P("plain-" + std::to_string(size));
        const std::string data = RandomBytes(size);
        WriteAll(plain, data);
        const std::string container = P("c-" + std::to_string(size));
        Encrypt(plain, container);
        ExpectLayeredContainer(container);
        // JsonField hands values back as text, so numbers are compared as strings here and in the
        // tests below.
        EXPECT_EQ(JsonField(InfoJson(container), "original_size"), std::to_string(size));
        const std::string back = P("back-" + std::to_string(size));
        const CliResult r = RunProgram({"decrypt", "-q", "--pass", Pass(), container, "-o", back});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(ReadAll(back), data);
    }
    EXPECT_TRUE(Leftovers(dir()).empty());
}

TEST_F(CliLayered, FolderRoundTripSkipsFilesThatOnlyLookLikeContainers) {
    fs::create_directories(P("src/sub"));
    const std::string a = RandomBytes(5000), b = RandomBytes(70000);
    WriteAll(P("src/a.txt"), a);
    WriteAll(P("src/sub/b.bin"), b);
    // The source folder's own name is kept below the output folder, so src/a.txt becomes
    // enc/src/a.txt. Decrypting enc/src into out below gives out/src in the same way.
    CliResult r = RunProgram(
        {"encrypt", "-q", "--format", "layered", "--pass", Pass(), P("src"), "-o", P("enc")});
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectLayeredContainer(P("enc/src/a.txt"));
    ExpectLayeredContainer(P("enc/src/sub/b.bin"));

    // Plain files in the container folder, one with a container's size (16 * 512 + 17):
    // neither is taken for a container.
    WriteAll(P("enc/src/stray.txt"), "not encrypted");
    // At 8209 bytes the size alone cannot rule this file out; its random content lacks the
    // signature and the trailer.
    WriteAll(P("enc/src/sized.bin"), RandomBytes(16 * 512 + 17));
    r = RunProgram({"decrypt", "-q", "--pass", Pass(), P("enc/src"), "-o", P("out")});
    // Files that are no containers are passed over in a folder run and do not turn the exit code
    // into a failure.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("out/src/a.txt")), a);
    EXPECT_EQ(ReadAll(P("out/src/sub/b.bin")), b);
    EXPECT_FALSE(fs::exists(P("out/src/stray.txt")));
    EXPECT_FALSE(fs::exists(P("out/src/sized.bin")));
    EXPECT_TRUE(Leftovers(dir()).empty());
}

TEST_F(CliLayered, NamedStreamsTravelInsideTheContainer) {
    // ext4 holds about 4 KiB of xattrs per file, tmpfs (since Linux 6.6) more.
    std::optional<TempFolder> shm;
    // The local name hides the fixture's dir(), hence this->. It starts as the test's own folder
    // and moves to /dev/shm if user attributes of 1000 bytes do not fit there.
    std::string dir = this->dir();
    if (!KeepsUserXattrs(dir, 1000)) {
        try {
            // The folder is held by the optional outside this block, so it lives until the test
            // ends and not just until the brace.
            shm.emplace("/dev/shm");
            dir = shm->path().string();
        } catch (const std::runtime_error&) {
            // An empty name marks that no folder could be made in /dev/shm.
            dir.clear();
        }
        // The empty check must come first: with an empty name the probe would be written to the
        // root folder.
        if (dir.empty() || !KeepsUserXattrs(dir, 1000)) {
            GTEST_SKIP() << "no user xattrs in " << this->dir() << " or /dev/shm";
        }
    }
    const std::string plain = dir + "/doc";
    WriteAll(plain, RandomBytes(9000));
    const std::string note = RandomBytes(1000);
    ASSERT_EQ(setxattr(plain.c_str(), "user.note", note.data(), note.size(), 0), 0);
    ASSERT_EQ(setxattr(plain.c_str(), "user.tag", "7", 1, 0), 0);
    const std::string container = dir + "/c";
    Encrypt(plain, container);
    // The streams are inside the container, not on it.
    EXPECT_LT(getxattr(container.c_str(), "user.note", nullptr, 0), 0);

    const std::string info = InfoJson(container);
    // Stream names are listed without the "user." prefix, which has to be back on the attribute
    // after decryption.
    EXPECT_NE(info.find("{\"name\": \"note\", \"size\": 1000}"), std::string::npos) << info;
    EXPECT_NE(info.find("{\"name\": \"tag\", \"size\": 1}"), std::string::npos) << info;
    EXPECT_EQ(info.find("ZK__DS_"), std::string::npos) << info;

    const std::string back = dir + "/back";
    const CliResult r = RunProgram({"decrypt", "-q", "--pass", Pass(), container, "-o", back});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(back), ReadAll(plain));
    // Twice the expected size, so a value that came back too long would show its real length
    // instead of failing with a range error.
    std::string restored(2000, '\0');
    const ssize_t n = getxattr(back.c_str(), "user.note", restored.data(), restored.size());
    ASSERT_EQ(n, 1000);
    restored.resize(1000);
    EXPECT_EQ(restored, note);
    char tag = 0;
    EXPECT_EQ(getxattr(back.c_str(), "user.tag", &tag, 1), 1);
    EXPECT_EQ(tag, '7');
}

TEST_F(CliLayered, InfoJsonDescribesTheContainer) {
    WriteAll(P("report.pdf"), RandomBytes(10000));
    Encrypt(P("report.pdf"), P("c.pdf"));
    const std::string j = InfoJson(P("c.pdf"));
    const uint64_t size = fs::file_size(P("c.pdf"));
    // Upper-case digits in braces; regex_match needs the whole value to fit, so extra text around
    // it fails too.
    const std::regex guid("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    EXPECT_EQ(JsonField(j, "format"), "layered");
    EXPECT_EQ(JsonField(j, "original_size"), "10000");
    EXPECT_EQ(JsonField(j, "size"), std::to_string(size));
    EXPECT_EQ(JsonField(j, "algorithm"), "aes-256-cbc");
    EXPECT_EQ(JsonField(j, "unit_size"), "4096");
    EXPECT_EQ(JsonField(j, "has_password"), "true");
    EXPECT_TRUE(std::regex_match(JsonField(j, "key_id"), guid)) << j;
    EXPECT_TRUE(std::regex_match(JsonField(j, "iv"), std::regex("[0-9a-f]{32}"))) << j;
    EXPECT_EQ(JsonField(j, "container_id"), "null");
    EXPECT_EQ(JsonField(j, "attributes"), "null");
    // The expected value is read from the resource file and not repeated here. Encrypt() was given
    // no server certificate, so the built-in one applies.
    std::string builtIn = ReadAll(
        (fs::path(VEVARARI_TEST_DATA) / "../../res/server/demo-server.guid").lexically_normal());
    // Cuts the line end after the GUID. If the file held nothing but blanks, npos + 1 would wrap
    // to 0 and the string would become empty.
    builtIn.erase(builtIn.find_last_not_of(" \r\n\t") + 1);
    EXPECT_EQ(JsonField(j, "server_key_guid"), builtIn);
    // The unnamed stream, its block and stream headers and the file header at least.
    EXPECT_GE(std::stoul(JsonField(j, "stream_count")), 4u) << j;
    EXPECT_NE(j.find("\"streams\": []"), std::string::npos) << j;
    // The checkpoint stands just before the trailer, where the offset says.
    const uint64_t checkpoint = std::stoull(JsonField(j, "checkpoint_offset"));
    EXPECT_EQ(checkpoint, size - 17 - 4096);
    EXPECT_EQ(ReadAll(P("c.pdf")).substr(checkpoint, 8), "fsRwOsrL");

    // Two containers of the same file have their own keys; the text form tells the format.
    Encrypt(P("report.pdf"), P("d.pdf"));
    // The input and password are the same both times, so a key derived from them alone would fail
    // here.
    EXPECT_NE(JsonField(InfoJson(P("d.pdf")), "key_id"), JsonField(j, "key_id"));
    const CliResult text = RunProgram({"info", P("c.pdf")});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("format:          layered"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("container id:    none"), std::string::npos) << text.out;
}

TEST_F(CliLayered, PasswordsAreCheckedAgainstTheProtectionRecord) {
    WriteAll(P("plain"), RandomBytes(3000));
    Encrypt(P("plain"), P("c"));
    EXPECT_EQ(RunProgram({"check-password", "--pass", Pass(), P("c")}).code, 0);
    // One character appended to the right password is enough for exit code 3.
    EXPECT_EQ(RunProgram({"check-password", "--pass", Pass() + "x", P("c")}).code, 3);

    CliResult r = RunProgram({"decrypt", "--pass", "pass:Wrong-Pw-1", P("c"), "-o", P("out")});
    EXPECT_EQ(r.code, 3);
    // Compared whole, not searched, so any further line on stderr fails the test.
    EXPECT_EQ(r.err, "vevarari-cli: " + P("c") + ": wrong password or no key\n");
    EXPECT_FALSE(fs::exists(P("out")));
    // Every given password is tried.
    r = RunProgram(
        {"decrypt", "-q", "--pass", "pass:Wrong-Pw-1", "--pass", Pass(), P("c"), "-o", P("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("out")), ReadAll(P("plain")));
    EXPECT_TRUE(Leftovers(dir()).empty());
}

TEST_F(CliLayered, ReEncryptKeepsTheKey) {
    WriteAll(P("doc"), "first version");
    Encrypt(P("doc"), P("c"));
    const std::string keyBefore = JsonField(InfoJson(P("c")), "key_id");
    const std::string before = ReadAll(P("c"));

    // The content grows from 13 bytes to 60038, from less than one 4096-byte unit to 15, so the
    // new version cannot fit in the old one's place.
    WriteAll(P("doc"), "second version, longer than the first " + RandomBytes(60000));
    CliResult r = RunProgram({"reencrypt", "-q", "--pass", "pass:Wrong-Pw-1", P("doc"), P("c")});
    EXPECT_EQ(r.code, 3);
    // A refused password must leave the container byte for byte as it was.
    EXPECT_EQ(ReadAll(P("c")), before);

    r = RunProgram({"reencrypt", "-q", "--pass", Pass(), P("doc"), P("c")});
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectLayeredContainer(P("c"));
    const std::string info = InfoJson(P("c"));
    // Unlike a fresh encryption, which gets a new key id, this keeps the old one while the size
    // follows the new content.
    EXPECT_EQ(JsonField(info, "key_id"), keyBefore);
    EXPECT_EQ(JsonField(info, "original_size"), std::to_string(fs::file_size(P("doc"))));
    r = RunProgram({"decrypt", "-q", "--pass", Pass(), P("c"), "-o", P("back")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("back")), ReadAll(P("doc")));
    EXPECT_TRUE(Leftovers(dir()).empty());
}

TEST_F(CliLayered, DamagedCheckpointExitsFour) {
    WriteAll(P("data"), RandomBytes(20000));
    Encrypt(P("data"), P("c"));
    std::string bytes = ReadAll(P("c"));
    const size_t checkpoint = bytes.size() - 17 - 4096;
    // A flipped byte in the checkpoint's source size field, then one in its signature.
    for (const size_t offset : {checkpoint + 0x30, checkpoint}) {
        SCOPED_TRACE(offset - checkpoint);
        // Starts again from the intact bytes, so each round has exactly one damaged byte.
        std::string damaged = bytes;
        // Flipping a bit is certain to change the byte; writing a fixed value could happen to
        // match what was there.
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0x01);
        WriteAll(P("damaged"), damaged);
        // The password is right, so the failure must come from the damage: 4, not the 3 of a wrong
        // password.
        const CliResult r = RunProgram({"decrypt", "--pass", Pass(), P("damaged"), "-o", P("out")});
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_NE(r.err.find("not a container or damaged"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(P("out")));
        EXPECT_EQ(RunProgram({"info", "--json", P("damaged")}).code, 4);
        EXPECT_EQ(RunProgram({"check-password", "--pass", Pass(), P("damaged")}).code, 4);
        EXPECT_EQ(RunProgram({"reencrypt", "--pass", Pass(), P("data"), P("damaged")}).code, 4);
        // Reencrypt was pointed at this file as its target and must not have touched it.
        EXPECT_EQ(ReadAll(P("damaged")), damaged);
    }
    EXPECT_TRUE(Leftovers(dir()).empty());
}

TEST_F(CliLayered, LsShowsLayeredContainersWithTheirOriginalSize) {
    fs::create_directories(P("shown"));
    WriteAll(P("plain.pdf"), RandomBytes(3000));
    Encrypt(P("plain.pdf"), P("shown/report.pdf"));
    WriteAll(P("shown/notes.txt"), "not a container");
    WriteAll(P("shown/sized.bin"), RandomBytes(16 * 512 + 17));
    const uint64_t size = fs::file_size(P("shown/report.pdf"));

    const CliResult r = RunProgram({"ls", P("shown")});
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string header, row, extra;
    std::getline(lines, header);
    std::getline(lines, row);
    EXPECT_FALSE(std::getline(lines, extra)) << r.out;  // the plain files are not listed
    std::smatch m;
    // The groups catch the container's size and the original size; the two words between the type
    // and the last column are matched without checking their value.
    ASSERT_TRUE(std::regex_match(
        row, m, std::regex("report\\.pdf +(\\d+ \\w+) +PDF File +\\S+ \\S+ +(\\d+ \\w+)")))
        << row;
    // The shift rounds down to whole units of 1024 bytes, so 3000 gives 2 and not 3.
    EXPECT_EQ(m[1], std::to_string(size >> 10) + " KB");
    EXPECT_EQ(m[2], "2 KB");  // 3000 bytes

    const CliResult j = RunProgram({"ls", "--json", P("shown")});
    ASSERT_EQ(j.code, 0) << j.err;
    EXPECT_EQ(JsonField(j.out, "name"), "report.pdf");
    // The JSON form gives exact byte counts where the table rounds.
    EXPECT_EQ(JsonField(j.out, "size"), std::to_string(size));
    EXPECT_EQ(JsonField(j.out, "original_size"), "3000");
}

TEST_F(CliLayered, RecoverWithTheServerKeyNeedsNoPassword) {
    ServerKeyFiles server, other;
    // Two unrelated keys: one the container is made for, one that must not open it.
    ASSERT_TRUE(MakeServerKey(dir(), "server", &server));
    ASSERT_TRUE(MakeServerKey(dir(), "other", &other));
    zkplat::Guid g;
    zkplat::UuidCreate(&g);
    const std::string guid = zkplat::GuidToString(g);

    const std::string data = RandomBytes(50000);
    WriteAll(P("secret.xls"), data);
    Encrypt(P("secret.xls"), P("c"), {"--server-cert", server.cert, "--server-guid", guid});
    // The GUID given on the command line is recorded in place of the built-in one.
    EXPECT_EQ(JsonField(InfoJson(P("c")), "server_key_guid"), guid);

    CliResult r =
        RunProgram({"recover", "-q", "--server-key", server.key, P("c"), "-o", P("recovered")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("recovered")), data);

    r = RunProgram({"recover", "-q", "--server-key", other.key, P("c"), "-o", P("wrong")});
    // A foreign server key ends like a wrong password, with 3 and no output file.
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_FALSE(fs::exists(P("wrong")));
    EXPECT_TRUE(Leftovers(dir()).empty());
}

}  // namespace
