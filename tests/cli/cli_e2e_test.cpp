// End-to-end tests of vevarari-cli: the built program run as a child process (in its own
// session, so without a terminal; stdin closed), on real files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "cli_test_support.h"
#include "platform/guid.h"

namespace fs = std::filesystem;

namespace {

using namespace vvcli::test;

// The fixture hands this to its base class; tests that need another form, such as an environment
// variable or a wrong password with one more letter, build it from here.
const char* kPassword = "pw-Secret-42";

class CliEndToEnd : public CliProgramTest {
  protected:
    // The child's locale and time zone are pinned because ls prints dates in the locale's form;
    // under another locale the row pattern of the ls test might not match.
    CliEndToEnd() : CliProgramTest(kPassword, {}, {"LC_ALL", "TZ"}, {"LC_ALL=C", "TZ=UTC"}) {}
};

TEST_F(CliEndToEnd, VersionAndHelp) {
    const CliResult v = RunProgram({"--version"});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "vevarari-cli 7.2.1.0642\n");
    const CliResult h = RunProgram({"--help"});
    EXPECT_EQ(h.code, 0);
    EXPECT_NE(h.out.find("/proc"), std::string::npos);  // the pass: warning
    // An unknown command is a usage error, exit code 2, like a password that is needed but not
    // given.
    EXPECT_EQ(RunProgram({"frobnicate"}).code, 2);
}

TEST_F(CliEndToEnd, FileRoundTripKeepsEveryByteAtUnitBounds) {
    // The sizes surround the unit size of 4096: nothing, a single byte, one byte less than a unit,
    // a full unit, one byte more, and 10000, which is two units and 1808 bytes.
    for (const size_t size : {0u, 1u, 4095u, 4096u, 4097u, 10000u}) {
        SCOPED_TRACE(size);
        const std::string plain = P("plain-" + std::to_string(size));
        const std::string data = RandomBytes(size);
        WriteAll(plain, data);
        const std::string container = P("c-" + std::to_string(size));
        Encrypt(plain, container);
        // A container is a whole number of 512-byte blocks plus a 17-byte trailer. An empty file,
        // for example, gives 12305 bytes, which is 24 * 512 + 17.
        EXPECT_EQ(fs::file_size(container) % 512, 17u);
        EXPECT_NE(ReadAll(container).find("$ZkFS_#F"), std::string::npos);
        const std::string back = P("back-" + std::to_string(size));
        const CliResult r = RunProgram({"decrypt", "--pass", Pass(), container, "-o", back});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(ReadAll(back), data);
    }
    EXPECT_TRUE(Leftovers(dir()).empty());
}

TEST_F(CliEndToEnd, FolderTreeIsRecreatedBothWays) {
    fs::create_directories(P("src/sub/deeper"));
    fs::create_directories(P("src/empty"));
    const std::string a = RandomBytes(5000), b = RandomBytes(1), c = RandomBytes(9000);
    WriteAll(P("src/a.txt"), a);
    WriteAll(P("src/sub/b.bin"), b);
    WriteAll(P("src/sub/deeper/c.pdf"), c);

    // The named folder itself is recreated under the target, so src goes to enc/src and not
    // straight into enc. Decrypting enc/src into out gives out/src in the same way.
    CliResult r = RunProgram({"encrypt", "-q", "--pass", Pass(), P("src"), "-o", P("enc")});
    ASSERT_EQ(r.code, 0) << r.err;
    // The containers keep the plain files' names.
    for (const char* name : {"enc/src/a.txt", "enc/src/sub/b.bin", "enc/src/sub/deeper/c.pdf"}) {
        ASSERT_TRUE(fs::is_regular_file(P(name))) << name;
        EXPECT_EQ(fs::file_size(P(name)) % 512, 17u) << name;
    }
    // A folder without files has to be made on its own account, since no container written into it
    // would create it.
    EXPECT_TRUE(fs::is_directory(P("enc/src/empty")));

    // A folder of containers with a stray plain file: only the containers come back.
    WriteAll(P("enc/src/stray.txt"), "not encrypted");
    r = RunProgram({"decrypt", "--pass", Pass(), P("enc/src"), "-o", P("out")});
    // A plain file met while walking a folder is passed over and the exit code stays 0. Named
    // directly on the command line, such a file gives exit code 4.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("out/src/a.txt")), a);
    EXPECT_EQ(ReadAll(P("out/src/sub/b.bin")), b);
    EXPECT_EQ(ReadAll(P("out/src/sub/deeper/c.pdf")), c);
    EXPECT_FALSE(fs::exists(P("out/src/stray.txt")));
    EXPECT_TRUE(Leftovers(dir()).empty());
}

// Many small files are worked on side by side: each comes back whole, in both formats, and
// a refused one among them (a stray plain file) is reported without stopping the others.
TEST_F(CliEndToEnd, ManySmallFilesRoundTripSideBySide) {
    constexpr int kFiles = 64;
    std::vector<std::string> data;
    fs::create_directories(P("many"));
    for (int i = 0; i < kFiles; ++i) {
        data.push_back(RandomBytes(static_cast<size_t>(i * 97 % 6000)));
        WriteAll(P("many/f" + std::to_string(i)), data.back());
    }
    for (const char* format : {"flat", "layered"}) {
        SCOPED_TRACE(format);
        const std::string enc = P(std::string("enc-") + format);
        const std::string out = P(std::string("out-") + format);
        CliResult r = RunProgram(
            {"encrypt", "-q", "--format", format, "--pass", Pass(), P("many"), "-o", enc});
        ASSERT_EQ(r.code, 0) << r.err;
        WriteAll(enc + "/many/stray", "not encrypted");
        r = RunProgram(
            {"decrypt", "-q", "--pass", Pass(), enc + "/many/stray", enc + "/many", "-o", out});
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_NE(r.err.find("1 of " + std::to_string(kFiles + 1) + " files failed"),
                  std::string::npos)
            << r.err;
        for (int i = 0; i < kFiles; ++i) {
            EXPECT_EQ(ReadAll(out + "/many/f" + std::to_string(i)), data[i]) << i;
        }
    }
    EXPECT_TRUE(Leftovers(dir()).empty());
}

// More files than one batch holds: the first full batch is committed while the rest are
// still being written, and every file is still told once, after its commit.
TEST_F(CliEndToEnd, BatchCommittedDuringTheRunTellsEveryFile) {
    constexpr int kFiles = 1300;
    std::vector<std::string> data;
    fs::create_directories(P("many"));
    for (int i = 0; i < kFiles; ++i) {
        data.push_back(RandomBytes(static_cast<size_t>(i % 100)));
        WriteAll(P("many/f" + std::to_string(i)), data.back());
    }
    for (const char* format : {"flat", "layered"}) {
        SCOPED_TRACE(format);
        const std::string enc = P(std::string("enc-") + format);
        const std::string out = P(std::string("out-") + format);
        CliResult r = RunProgram({"encrypt", "-q", "--json", "--format", format, "--pass", Pass(),
                                  P("many"), "-o", enc});
        ASSERT_EQ(r.code, 0) << r.err;
        size_t told = 0;
        for (size_t at = r.out.find("\"ok\": true"); at != std::string::npos;
             at = r.out.find("\"ok\": true", at + 1)) {
            ++told;
        }
        EXPECT_EQ(told, static_cast<size_t>(kFiles));
        EXPECT_EQ(r.out.find("\"ok\": false"), std::string::npos);
        r = RunProgram({"decrypt", "-q", "--pass", Pass(), enc + "/many", "-o", out});
        ASSERT_EQ(r.code, 0) << r.err;
        for (int i = 0; i < kFiles; ++i) {
            ASSERT_EQ(ReadAll(out + "/many/f" + std::to_string(i)), data[i]) << i;
        }
    }
    EXPECT_TRUE(Leftovers(dir()).empty());
}

TEST_F(CliEndToEnd, SeveralFilesGoIntoTheTargetFolderUnderTheirNames) {
    WriteAll(P("one.doc"), "1");
    WriteAll(P("two.doc"), "22");
    // box does not exist yet. With several inputs, -o names a folder, which is created; with one
    // input and no such folder, -o names the output file itself.
    CliResult r =
        RunProgram({"encrypt", "--pass", Pass(), P("one.doc"), P("two.doc"), "-o", P("box")});
    ASSERT_EQ(r.code, 0) << r.err;
    r = RunProgram(
        {"decrypt", "--pass", Pass(), P("box/one.doc"), P("box/two.doc"), "-o", P("plain")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("plain/one.doc")), "1");
    EXPECT_EQ(ReadAll(P("plain/two.doc")), "22");
    // One file into an existing folder keeps its name there.
    fs::create_directories(P("single"));
    Encrypt(P("one.doc"), P("single"));
    EXPECT_TRUE(fs::is_regular_file(P("single/one.doc")));
}

TEST_F(CliEndToEnd, ExistingTargetNeedsForce) {
    WriteAll(P("plain"), "new contents");
    WriteAll(P("target"), "keep me");
    CliResult r = RunProgram({"encrypt", "--pass", Pass(), P("plain"), "-o", P("target")});
    // A refused overwrite is a general failure, exit code 1, and the old file has to be unchanged
    // afterwards.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(P("target") + ": already exists"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(P("target")), "keep me");

    // This run also turns target into a container, which the two decrypt runs below need as their
    // input.
    r = RunProgram({"encrypt", "--force", "--pass", Pass(), P("plain"), "-o", P("target")});
    ASSERT_EQ(r.code, 0) << r.err;
    WriteAll(P("out"), "also keep me");
    r = RunProgram({"decrypt", "--pass", Pass(), P("target"), "-o", P("out")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(ReadAll(P("out")), "also keep me");
    r = RunProgram({"decrypt", "--force", "--pass", Pass(), P("target"), "-o", P("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("out")), "new contents");
}

TEST_F(CliEndToEnd, WrongPasswordExitsThreeAndWritesNothing) {
    WriteAll(P("plain"), RandomBytes(3000));
    Encrypt(P("plain"), P("c"));
    CliResult r = RunProgram({"decrypt", "--pass", "pass:wrong", P("c"), "-o", P("out")});
    EXPECT_EQ(r.code, 3);
    // The whole error output is compared, so without -v a wrong password gives this one line and
    // nothing more.
    EXPECT_EQ(r.err, "vevarari-cli: " + P("c") + ": wrong password or no key\n");
    EXPECT_FALSE(fs::exists(P("out")));

    // Every given password is tried.
    r = RunProgram(
        {"decrypt", "--pass", "pass:wrong", "--pass", "env:VV_PW", P("c"), "-o", P("out")},
        {std::string("VV_PW=") + kPassword});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("out")), ReadAll(P("plain")));

    EXPECT_EQ(RunProgram({"check-password", "--pass", Pass(), P("c")}).code, 0);
    // The right password with an x added: a check that looked only at the beginning would accept
    // it.
    r = RunProgram({"check-password", "--pass", "pass:" + std::string(kPassword) + "x", P("c")});
    EXPECT_EQ(r.code, 3);
    // Without a terminal and without --pass: a usage error.
    EXPECT_EQ(RunProgram({"check-password", P("c")}).code, 2);
    EXPECT_EQ(RunProgram({"decrypt", P("c"), "-o", P("out2")}).code, 2);
}

TEST_F(CliEndToEnd, NotAContainerOrDamagedExitsFour) {
    WriteAll(P("plain.txt"), "just text");
    CliResult r = RunProgram({"decrypt", "--pass", Pass(), P("plain.txt"), "-o", P("out")});
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find(P("plain.txt") + ": not a container or damaged"), std::string::npos);
    EXPECT_FALSE(fs::exists(P("out")));
    EXPECT_EQ(RunProgram({"info", P("plain.txt")}).code, 4);
    EXPECT_EQ(RunProgram({"check-password", "--pass", Pass(), P("plain.txt")}).code, 4);

    WriteAll(P("data"), RandomBytes(10000));
    Encrypt(P("data"), P("c"));
    std::string bytes = ReadAll(P("c"));
    // One byte short fails the size rule.
    WriteAll(P("short"), bytes.substr(0, bytes.size() - 1));
    // The length modulo 512 is now 16 instead of 17.
    EXPECT_EQ(RunProgram({"decrypt", "--pass", Pass(), P("short"), "-o", P("o1")}).code, 4);
    // A wrong magic with the size rule intact: -v adds the engine's message.
    bytes[0] ^= 0x20;
    WriteAll(P("badmagic"), bytes);
    r = RunProgram({"decrypt", "-v", "--pass", Pass(), P("badmagic"), "-o", P("o2")});
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find("vevarari-cli: engine: "), std::string::npos) << r.err;
    // The trailer cut off and a unit's worth missing: the decryption fails, nothing stays.
    bytes[0] ^= 0x20;
    // Of N bytes the first N - 4625 are kept, then come 512 zero bytes and the old 17-byte
    // trailer: N - 4096 in all. As 4096 is 8 * 512, the length modulo 512 is still 17 and the size
    // rule is met, so the damage has to be found later, during decryption.
    WriteAll(P("cut"), bytes.substr(0, bytes.size() - 17 - 4096 - 512) + std::string(512, '\0') +
                           bytes.substr(bytes.size() - 17));
    r = RunProgram({"decrypt", "--pass", Pass(), P("cut"), "-o", P("o3")});
    EXPECT_EQ(r.code, 4) << r.err;
    // Output begun before the damage was found must not remain, neither under its final name nor
    // as a temporary file.
    EXPECT_FALSE(fs::exists(P("o3")));
    EXPECT_TRUE(Leftovers(dir()).empty());
    EXPECT_FALSE(fs::exists(P("o1")) || fs::exists(P("o2")));
}

TEST_F(CliEndToEnd, InfoJsonDescribesTheContainer) {
    const std::string data = RandomBytes(10000);
    WriteAll(P("report.pdf"), data);
    Encrypt(P("report.pdf"), P("c.pdf"));
    const CliResult r = RunProgram({"info", "--json", P("c.pdf")});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string& j = r.out;
    const std::regex guid("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    EXPECT_EQ(JsonField(j, "format"), "flat");
    EXPECT_EQ(JsonField(j, "original_size"), "10000");
    EXPECT_EQ(JsonField(j, "size"), std::to_string(fs::file_size(P("c.pdf"))));
    EXPECT_EQ(JsonField(j, "algorithm"), "aes-256-cbc");
    EXPECT_EQ(JsonField(j, "unit_size"), "4096");
    EXPECT_EQ(JsonField(j, "has_password"), "true");
    EXPECT_TRUE(std::regex_match(JsonField(j, "key_id"), guid)) << j;
    EXPECT_TRUE(std::regex_match(JsonField(j, "container_id"), guid)) << j;
    // 32 hexadecimal digits are 16 bytes, the block size of AES.
    EXPECT_TRUE(std::regex_match(JsonField(j, "iv"), std::regex("[0-9a-f]{32}"))) << j;
    // The built-in server key escrows every new file.
    std::string builtIn = ReadAll(
        (fs::path(VEVARARI_TEST_DATA) / "../../res/server/demo-server.guid").lexically_normal());
    // Cuts the line end off the file's text so that it can equal the JSON value. On a text of
    // blanks only, npos + 1 is 0 and the string becomes empty.
    builtIn.erase(builtIn.find_last_not_of(" \r\n\t") + 1);
    EXPECT_EQ(JsonField(j, "server_key_guid"), builtIn);
    EXPECT_TRUE(std::regex_match(JsonField(j, "attributes"), std::regex("[0-9]+"))) << j;
    EXPECT_NE(j.find("\"streams\": []"), std::string::npos) << j;
    // A named stream of the container (a user xattr) is listed with its size, where the
    // volume keeps xattrs.
    if (setxattr(P("c.pdf").c_str(), "user.note", "12345", 5, 0) == 0) {
        const CliResult withStream = RunProgram({"info", "--json", P("c.pdf")});
        EXPECT_NE(withStream.out.find("\"streams\": [{\"name\": \"note\", \"size\": 5}]"),
                  std::string::npos)
            << withStream.out;
    } else {
        std::cout << "[  NOTE    ] no user xattrs on " << dir() << ": stream listing not checked\n";
    }

    // Several containers: an array of objects, and the text form names each.
    Encrypt(P("report.pdf"), P("d.pdf"));
    const CliResult two = RunProgram({"info", "--json", P("c.pdf"), P("d.pdf")});
    ASSERT_EQ(two.code, 0);
    EXPECT_EQ(two.out.front(), '[');
    // The same plain file encrypted twice has to get two different keys. The search for the second
    // key_id starts after the first "},", which ends the first object: the brace of a GUID is
    // followed by a quote, and that of the single stream by a bracket.
    EXPECT_NE(JsonField(two.out, "key_id"),
              JsonField(two.out.substr(two.out.find("},") + 2), "key_id"));
    const CliResult text = RunProgram({"info", P("c.pdf")});
    ASSERT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("algorithm:       aes-256-cbc"), std::string::npos) << text.out;
}

TEST_F(CliEndToEnd, LsShowsFoldersAndPasswordContainers) {
    fs::create_directories(P("shown/Sub Folder"));
    WriteAll(P("plain.pdf"), RandomBytes(2000));
    Encrypt(P("plain.pdf"), P("shown/report.pdf"));
    WriteAll(P("shown/notes.txt"), "not a container");
    // The file name README has no extension and the contents are empty, which gives the type
    // "File" and the original size "0 Bytes" below.
    WriteAll(P("empty"), "");
    Encrypt(P("empty"), P("shown/README"));
    const uint64_t size = fs::file_size(P("shown/report.pdf"));

    const CliResult r = RunProgram({"ls", P("shown")});
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string header, first, second, third, extra;
    std::getline(lines, header);
    // The folder comes first, then the containers by name. README stands before report.pdf whether
    // or not case counts, so this order does not settle that question.
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    EXPECT_FALSE(std::getline(lines, extra)) << r.out;  // notes.txt is not listed
    EXPECT_TRUE(std::regex_match(header, std::regex("Name +Size +Type +Modified +Original Size")))
        << header;
    EXPECT_TRUE(std::regex_match(first, std::regex("Sub Folder +File folder +\\S+ \\S+"))) << first;
    // C locale: %x %X is MM/DD/YY HH:MM:SS.
    const std::regex row(
        "(\\S+) +(\\d+ \\w+) +(.+ File|File) +(\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d) +(\\d+ "
        "\\w+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(second, m, row)) << second;
    EXPECT_EQ(m[1], "README");
    // Sizes are rounded down to whole KB: 12305 >> 10 is 12, and the 2000 bytes of the plain PDF
    // show as 1 KB.
    EXPECT_EQ(m[2], "12 KB");  // 12305 bytes
    EXPECT_EQ(m[3], "File");
    EXPECT_EQ(m[5], "0 Bytes");
    ASSERT_TRUE(std::regex_match(third, m, row)) << third;
    EXPECT_EQ(m[1], "report.pdf");
    EXPECT_EQ(m[2], std::to_string(size >> 10) + " KB");
    EXPECT_EQ(m[3], "PDF File");
    EXPECT_EQ(m[5], "1 KB");  // 2000 bytes

    const CliResult j = RunProgram({"ls", "--json", P("shown")});
    ASSERT_EQ(j.code, 0);
    // Cuts the output at the file's name, so that the fields read below are those of report.pdf
    // and not of an entry before it. This needs the name to come before them in its object.
    const std::string reportJson = j.out.substr(j.out.find("\"report.pdf\""));
    EXPECT_EQ(JsonField(reportJson, "original_size"), "2000");
    EXPECT_EQ(JsonField(reportJson, "type"), "PDF File");
    EXPECT_EQ(j.out.find("notes.txt"), std::string::npos);
    // ls takes a folder; a plain file as its argument is a general failure.
    EXPECT_EQ(RunProgram({"ls", P("plain.pdf")}).code, 1);
}

TEST_F(CliEndToEnd, ReEncryptWritesNewContentUnderTheSameKey) {
    WriteAll(P("doc"), "first version");
    Encrypt(P("doc"), P("c"));
    // Taken before any change, so that the key and the bytes can be compared after the failed and
    // the successful run.
    const std::string keyBefore = JsonField(RunProgram({"info", "--json", P("c")}).out, "key_id");
    const std::string before = ReadAll(P("c"));

    // The contents grow from 13 bytes, within one unit, to more than 6000, which need two units,
    // so the new text cannot just take the place of the old one.
    WriteAll(P("doc"), "second version, longer than the first " + RandomBytes(6000));
    // The plain file comes first, the container to rewrite second. The container's password is
    // needed because its key is kept; a wrong one must leave the container as it was, byte for
    // byte.
    CliResult r = RunProgram({"reencrypt", "--pass", "pass:nope", P("doc"), P("c")});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(ReadAll(P("c")), before);

    r = RunProgram({"reencrypt", "--pass", Pass(), P("doc"), P("c")});
    ASSERT_EQ(r.code, 0) << r.err;
    const CliResult info = RunProgram({"info", "--json", P("c")});
    EXPECT_EQ(JsonField(info.out, "key_id"), keyBefore);
    EXPECT_EQ(JsonField(info.out, "original_size"), std::to_string(fs::file_size(P("doc"))));
    r = RunProgram({"decrypt", "--pass", Pass(), P("c"), "-o", P("back")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("back")), ReadAll(P("doc")));
    EXPECT_TRUE(Leftovers(dir()).empty());
    // The second argument is a plain file here, so there is no key to keep, and the exit code is
    // the one for something that is not a container.
    EXPECT_EQ(RunProgram({"reencrypt", "--pass", Pass(), P("doc"), P("doc")}).code, 4);
}

TEST_F(CliEndToEnd, ServerCertEscrowsAndRecoverNeedsNoPassword) {
    ServerKeyFiles server, other;
    ASSERT_TRUE(MakeServerKey(dir(), "server", &server));
    ASSERT_TRUE(MakeServerKey(dir(), "other", &other));
    zkplat::Guid g;
    // A fresh GUID differs from the one of the built-in server key, so finding it in the info
    // output shows that the given certificate took that key's place.
    zkplat::UuidCreate(&g);
    const std::string guid = zkplat::GuidToString(g);

    const std::string data = RandomBytes(20000);
    WriteAll(P("secret.xls"), data);
    Encrypt(P("secret.xls"), P("c"), {"--server-cert", server.cert, "--server-guid", guid});
    EXPECT_EQ(JsonField(RunProgram({"info", "--json", P("c")}).out, "server_key_guid"), guid);

    // No --pass is given: the private key that belongs to the certificate is enough to get the
    // contents back.
    CliResult r = RunProgram({"recover", "--server-key", server.key, P("c"), "-o", P("recovered")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("recovered")), data);

    r = RunProgram({"recover", "--server-key", other.key, P("c"), "-o", P("wrong")});
    // A server key that does not fit counts as having no key, with the same exit code as a wrong
    // password.
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_FALSE(fs::exists(P("wrong")));
    // A certificate file that is not one.
    r = RunProgram({"encrypt", "--pass", Pass(), "--server-cert", server.key, "--server-guid", guid,
                    P("secret.xls"), "-o", P("c2")});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(fs::exists(P("c2")));
}

TEST_F(CliEndToEnd, RecoverTakesATreeReportsForeignContainersAndGoesOn) {
    ServerKeyFiles server, other;
    ASSERT_TRUE(MakeServerKey(dir(), "server", &server));
    ASSERT_TRUE(MakeServerKey(dir(), "other", &other));
    const auto escrowFor = [&](const ServerKeyFiles& key) {
        zkplat::Guid g;
        zkplat::UuidCreate(&g);
        return std::vector<std::string>{"--server-cert", key.cert, "--server-guid",
                                        zkplat::GuidToString(g)};
    };
    fs::create_directories(P("stick/sub"));
    const std::string a = RandomBytes(300), b = RandomBytes(70000), c = RandomBytes(10);
    WriteAll(P("a"), a);
    WriteAll(P("b"), b);
    WriteAll(P("c"), c);
    Encrypt(P("a"), P("stick/a.doc"), escrowFor(server));
    Encrypt(P("b"), P("stick/sub/b.xls"), escrowFor(server));
    Encrypt(P("c"), P("stick/sub/foreign.txt"), escrowFor(other));
    Encrypt(P("c"), P("single"), escrowFor(server));

    CliResult r = RunProgram(
        {"recover", "--json", "--server-key", server.key, P("stick"), P("single"), "-o", P("out")});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_EQ(ReadAll(P("out/stick/a.doc")), a);
    EXPECT_EQ(ReadAll(P("out/stick/sub/b.xls")), b);
    EXPECT_EQ(ReadAll(P("out/single")), c);
    EXPECT_FALSE(fs::exists(P("out/stick/sub/foreign.txt")));
    EXPECT_NE(r.err.find(P("stick/sub/foreign.txt") + ": wrong password or no key"),
              std::string::npos)
        << r.err;
    // One result per container, in the order of the walk.
    std::istringstream lines(r.out);
    std::map<std::string, std::string> results;
    for (std::string line; std::getline(lines, line);) {
        results[JsonField(line, "path")] = JsonField(line, "ok") + " " + JsonField(line, "reason");
    }
    EXPECT_EQ(results.size(), 4u) << r.out;
    EXPECT_EQ(results[P("stick/a.doc")], "true <missing>");
    EXPECT_EQ(results[P("stick/sub/b.xls")], "true <missing>");
    EXPECT_EQ(results[P("single")], "true <missing>");
    EXPECT_EQ(results[P("stick/sub/foreign.txt")],
              "false wrong password or no key: the server key does not open it");
    EXPECT_TRUE(Leftovers(dir()).empty());
}

// A replacement that a killed run left behind looks like a container by its content, but
// listings and folder walks never take it for one, and the next run into its folder
// removes it (not one of a process that still runs).
TEST_F(CliEndToEnd, TemporariesOfKilledRunsAreNeverContainersAndGoAway) {
    fs::create_directories(P("drive"));
    WriteAll(P("plain"), "data");
    Encrypt(P("plain"), P("drive/kept"));
    const std::string dead = P("drive/.gone.vvtmp-999999999-aB3xY9");
    const std::string alive = P("drive/.busy.vvtmp-" + std::to_string(getpid()) + "-Qw3rTy");
    // Of a process not running here, but new: it may be another computer's run on a stick
    // shared between the two.
    const std::string recent = P("drive/.fresh.vvtmp-999999998-cD4zZ1");
    for (const std::string& path : {dead, alive, recent}) fs::copy_file(P("drive/kept"), path);
    for (const std::string& path : {dead, alive}) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(10));
    }

    CliResult r = RunProgram({"ls", "--json", P("drive")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"kept\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("vvtmp"), std::string::npos) << r.out;
    r = RunProgram({"decrypt", "--pass", Pass(), P("drive"), "-o", P("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(P("out/drive/kept")));
    EXPECT_EQ(std::distance(fs::directory_iterator(P("out/drive")), fs::directory_iterator()), 1);

    WriteAll(P("new"), "more");
    Encrypt(P("new"), P("drive/new"));
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_TRUE(fs::exists(recent));
}

TEST_F(CliEndToEnd, InterruptLeavesNoPartialOutput) {
    const std::string big = P("big.bin");
    {
        const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 200ll << 20), 0);  // sparse: quick to make, slow to encrypt
        close(fd);
    }
    fs::create_directories(P("out"));
    const std::string target = P("out/big.bin");
    CliProcess child;
    ASSERT_TRUE(child.Start({"encrypt", "--pass", Pass(), big, "-o", target}, Environment()));
    // Wait for the temporary output to appear (the handlers are installed by then), then
    // interrupt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && Leftovers(P("out")).empty() &&
           !fs::exists(target)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(child.pid(), SIGINT);
    const CliResult r = child.Finish();
    if (r.code == 130) {
        // Interrupted: nothing partial stands at the target. A signal that lands while the
        // finished output is being committed leaves that whole output in place.
        if (fs::exists(target)) {
            EXPECT_GT(fs::file_size(target), 200ull << 20);
        }
    } else {
        // It finished before the signal came: then the output is whole.
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_GT(fs::file_size(target), 200ull << 20);
    }
    EXPECT_TRUE(Leftovers(P("out")).empty());
}

}  // namespace
