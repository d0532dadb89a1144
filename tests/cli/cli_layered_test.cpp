// End-to-end tests of vevarari-cli with layered containers: the built program run as a child
// process (in its own session, without a terminal, stdin closed) on real files in a real
// temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

#include "platform/guid.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string kBinary = std::string(VEVARARI_BINARY_DIR) + "/src/cli/vevarari-cli";
const char* kPassword = "Layer-Pw-77";

struct Result {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the program with args to its end; stdout and stderr are collected.
Result RunCliProgram(const std::vector<std::string>& args) {
    Result r;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return r;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    std::vector<std::string> argStore = {kBinary};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = {"LC_ALL=C", "TZ=UTC"};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        if (!v.starts_with("LC_ALL=") && !v.starts_with("TZ=")) envStore.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kBinary.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    for (int open = 2; open > 0;) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (rc != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    // Whatever happened, the password never shows.
    EXPECT_EQ(r.out.find(kPassword), std::string::npos);
    EXPECT_EQ(r.err.find(kPassword), std::string::npos);
    return r;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string RandomBytes(size_t n) {
    std::string s(n, '\0');
    if (n) RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
    return s;
}

// The value of "key": in a one-level JSON object: a string without its quotes, or the
// literal (number, true, false, null).
std::string JsonField(const std::string& json, const std::string& key) {
    const std::string tag = "\"" + key + "\": ";
    const size_t at = json.find(tag);
    if (at == std::string::npos) return "<missing>";
    const size_t pos = at + tag.size();
    if (json[pos] == '"') return json.substr(pos + 1, json.find('"', pos + 1) - pos - 1);
    return json.substr(pos, json.find_first_of(",}]", pos) - pos);
}

// Files under dir whose names mark a temporary output.
std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".vvtmp-") != std::string::npos || name.ends_with(".zkc")) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

// A fresh folder under parent, removed with its contents.
class Folder {
  public:
    explicit Folder(const fs::path& parent) {
        std::string pattern = (parent / "vvcli-layered-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~Folder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// True when files in dir keep a user xattr of the given size.
bool KeepsUserXattrs(const std::string& dir, size_t size) {
    const std::string probe = dir + "/xattr-probe";
    WriteAll(probe, "x");
    const std::string value(size, 'v');
    const bool ok = setxattr(probe.c_str(), "user.vvprobe", value.data(), value.size(), 0) == 0;
    unlink(probe.c_str());
    return ok;
}

class CliLayered : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
        ASSERT_FALSE(folder_.path().empty());
    }
    std::string P(const std::string& name) const {
        return (fs::path(folder_.path()) / name).string();
    }
    static std::string Pass() { return std::string("pass:") + kPassword; }

    // Encrypts plain into a layered container; asserts success.
    static void Encrypt(const std::string& plain, const std::string& container,
                        std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"encrypt", "-q", "--format", "layered", "--pass", Pass()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {plain, "-o", container});
        const Result r = RunCliProgram(args);
        ASSERT_EQ(r.code, 0) << r.err;
    }
    static std::string InfoJson(const std::string& container) {
        const Result r = RunCliProgram({"info", "--json", container});
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out;
    }

    Folder folder_{fs::temp_directory_path()};
};

// A layered container ends with its checkpoint record and the 17-byte trailer.
void ExpectLayeredContainer(const std::string& path) {
    const std::string bytes = ReadAll(path);
    ASSERT_GE(bytes.size(), 4096u + 17u) << path;
    EXPECT_EQ(bytes.substr(bytes.size() - 17), std::string("This is the end\0\0", 17)) << path;
    EXPECT_EQ(bytes.substr(bytes.size() - 17 - 4096, 8), "fsRwOsrL") << path;
    EXPECT_EQ(bytes.find("$ZkFS_#F"), std::string::npos) << path;  // not a flat container
}

TEST_F(CliLayered, FileRoundTripKeepsEveryByte) {
    for (const size_t size : {0u, 1u, 100000u, 5000000u}) {
        SCOPED_TRACE(size);
        const std::string plain = P("plain-" + std::to_string(size));
        const std::string data = RandomBytes(size);
        WriteAll(plain, data);
        const std::string container = P("c-" + std::to_string(size));
        Encrypt(plain, container);
        ExpectLayeredContainer(container);
        EXPECT_EQ(JsonField(InfoJson(container), "original_size"), std::to_string(size));
        const std::string back = P("back-" + std::to_string(size));
        const Result r = RunCliProgram({"decrypt", "-q", "--pass", Pass(), container, "-o", back});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(ReadAll(back), data);
    }
    EXPECT_TRUE(Leftovers(folder_.path()).empty());
}

TEST_F(CliLayered, FolderRoundTripSkipsFilesThatOnlyLookLikeContainers) {
    fs::create_directories(P("src/sub"));
    const std::string a = RandomBytes(5000), b = RandomBytes(70000);
    WriteAll(P("src/a.txt"), a);
    WriteAll(P("src/sub/b.bin"), b);
    Result r = RunCliProgram(
        {"encrypt", "-q", "--format", "layered", "--pass", Pass(), P("src"), "-o", P("enc")});
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectLayeredContainer(P("enc/src/a.txt"));
    ExpectLayeredContainer(P("enc/src/sub/b.bin"));

    // Plain files in the container folder, one with a container's size (16 * 512 + 17):
    // neither is taken for a container.
    WriteAll(P("enc/src/stray.txt"), "not encrypted");
    WriteAll(P("enc/src/sized.bin"), RandomBytes(16 * 512 + 17));
    r = RunCliProgram({"decrypt", "-q", "--pass", Pass(), P("enc/src"), "-o", P("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("out/src/a.txt")), a);
    EXPECT_EQ(ReadAll(P("out/src/sub/b.bin")), b);
    EXPECT_FALSE(fs::exists(P("out/src/stray.txt")));
    EXPECT_FALSE(fs::exists(P("out/src/sized.bin")));
    EXPECT_TRUE(Leftovers(folder_.path()).empty());
}

TEST_F(CliLayered, NamedStreamsTravelInsideTheContainer) {
    // ext4 holds about 4 KiB of xattrs per file, tmpfs (since Linux 6.6) more.
    std::optional<Folder> shm;
    std::string dir = folder_.path();
    if (!KeepsUserXattrs(dir, 1000)) {
        shm.emplace("/dev/shm");
        dir = shm->path();
        if (dir.empty() || !KeepsUserXattrs(dir, 1000)) {
            GTEST_SKIP() << "no user xattrs in " << folder_.path() << " or /dev/shm";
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
    EXPECT_NE(info.find("{\"name\": \"note\", \"size\": 1000}"), std::string::npos) << info;
    EXPECT_NE(info.find("{\"name\": \"tag\", \"size\": 1}"), std::string::npos) << info;
    EXPECT_EQ(info.find("ZK__DS_"), std::string::npos) << info;

    const std::string back = dir + "/back";
    const Result r = RunCliProgram({"decrypt", "-q", "--pass", Pass(), container, "-o", back});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(back), ReadAll(plain));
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
    std::string builtIn = ReadAll(
        (fs::path(VEVARARI_TEST_DATA) / "../../res/server/demo-server.guid").lexically_normal());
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
    EXPECT_NE(JsonField(InfoJson(P("d.pdf")), "key_id"), JsonField(j, "key_id"));
    const Result text = RunCliProgram({"info", P("c.pdf")});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("format:          layered"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("container id:    none"), std::string::npos) << text.out;
}

TEST_F(CliLayered, PasswordsAreCheckedAgainstTheProtectionRecord) {
    WriteAll(P("plain"), RandomBytes(3000));
    Encrypt(P("plain"), P("c"));
    EXPECT_EQ(RunCliProgram({"check-password", "--pass", Pass(), P("c")}).code, 0);
    EXPECT_EQ(RunCliProgram({"check-password", "--pass", Pass() + "x", P("c")}).code, 3);

    Result r = RunCliProgram({"decrypt", "--pass", "pass:Wrong-Pw-1", P("c"), "-o", P("out")});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "vevarari-cli: " + P("c") + ": wrong password or no key\n");
    EXPECT_FALSE(fs::exists(P("out")));
    // Every given password is tried.
    r = RunCliProgram(
        {"decrypt", "-q", "--pass", "pass:Wrong-Pw-1", "--pass", Pass(), P("c"), "-o", P("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("out")), ReadAll(P("plain")));
    EXPECT_TRUE(Leftovers(folder_.path()).empty());
}

TEST_F(CliLayered, ReEncryptKeepsTheKey) {
    WriteAll(P("doc"), "first version");
    Encrypt(P("doc"), P("c"));
    const std::string keyBefore = JsonField(InfoJson(P("c")), "key_id");
    const std::string before = ReadAll(P("c"));

    WriteAll(P("doc"), "second version, longer than the first " + RandomBytes(60000));
    Result r = RunCliProgram({"reencrypt", "-q", "--pass", "pass:Wrong-Pw-1", P("doc"), P("c")});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(ReadAll(P("c")), before);

    r = RunCliProgram({"reencrypt", "-q", "--pass", Pass(), P("doc"), P("c")});
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectLayeredContainer(P("c"));
    const std::string info = InfoJson(P("c"));
    EXPECT_EQ(JsonField(info, "key_id"), keyBefore);
    EXPECT_EQ(JsonField(info, "original_size"), std::to_string(fs::file_size(P("doc"))));
    r = RunCliProgram({"decrypt", "-q", "--pass", Pass(), P("c"), "-o", P("back")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("back")), ReadAll(P("doc")));
    EXPECT_TRUE(Leftovers(folder_.path()).empty());
}

TEST_F(CliLayered, DamagedCheckpointExitsFour) {
    WriteAll(P("data"), RandomBytes(20000));
    Encrypt(P("data"), P("c"));
    std::string bytes = ReadAll(P("c"));
    const size_t checkpoint = bytes.size() - 17 - 4096;
    // A flipped byte in the checkpoint's source size field, then one in its signature.
    for (const size_t offset : {checkpoint + 0x30, checkpoint}) {
        SCOPED_TRACE(offset - checkpoint);
        std::string damaged = bytes;
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0x01);
        WriteAll(P("damaged"), damaged);
        const Result r = RunCliProgram({"decrypt", "--pass", Pass(), P("damaged"), "-o", P("out")});
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_NE(r.err.find("not a container or damaged"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(P("out")));
        EXPECT_EQ(RunCliProgram({"info", "--json", P("damaged")}).code, 4);
        EXPECT_EQ(RunCliProgram({"check-password", "--pass", Pass(), P("damaged")}).code, 4);
        EXPECT_EQ(RunCliProgram({"reencrypt", "--pass", Pass(), P("data"), P("damaged")}).code, 4);
        EXPECT_EQ(ReadAll(P("damaged")), damaged);
    }
    EXPECT_TRUE(Leftovers(folder_.path()).empty());
}

TEST_F(CliLayered, LsShowsLayeredContainersWithTheirOriginalSize) {
    fs::create_directories(P("shown"));
    WriteAll(P("plain.pdf"), RandomBytes(3000));
    Encrypt(P("plain.pdf"), P("shown/report.pdf"));
    WriteAll(P("shown/notes.txt"), "not a container");
    WriteAll(P("shown/sized.bin"), RandomBytes(16 * 512 + 17));
    const uint64_t size = fs::file_size(P("shown/report.pdf"));

    const Result r = RunCliProgram({"ls", P("shown")});
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string header, row, extra;
    std::getline(lines, header);
    std::getline(lines, row);
    EXPECT_FALSE(std::getline(lines, extra)) << r.out;  // the plain files are not listed
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        row, m, std::regex("report\\.pdf +(\\d+ \\w+) +PDF File +\\S+ \\S+ +(\\d+ \\w+)")))
        << row;
    EXPECT_EQ(m[1], std::to_string(size >> 10) + " KB");
    EXPECT_EQ(m[2], "2 KB");  // 3000 bytes

    const Result j = RunCliProgram({"ls", "--json", P("shown")});
    ASSERT_EQ(j.code, 0) << j.err;
    EXPECT_EQ(JsonField(j.out, "name"), "report.pdf");
    EXPECT_EQ(JsonField(j.out, "size"), std::to_string(size));
    EXPECT_EQ(JsonField(j.out, "original_size"), "3000");
}

// A key pair and a self-signed certificate made here, written as PEM files.
struct ServerKeyFiles {
    std::string cert;
    std::string key;
};

bool MakeServerKey(const std::string& dir, const std::string& tag, ServerKeyFiles* files) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
    if (!pkey || !x509) return false;
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600);
    X509_set_pubkey(x509.get(), pkey.get());
    X509_NAME* name = X509_get_subject_name(x509.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test key server"), -1, -1,
                               0);
    X509_set_issuer_name(x509.get(), name);
    if (X509_sign(x509.get(), pkey.get(), EVP_sha256()) == 0) return false;
    files->cert = dir + "/" + tag + "-cert.pem";
    files->key = dir + "/" + tag + "-key.pem";
    std::unique_ptr<FILE, decltype(&fclose)> cert(fopen(files->cert.c_str(), "w"), fclose);
    if (!cert || PEM_write_X509(cert.get(), x509.get()) != 1) return false;
    std::unique_ptr<FILE, decltype(&fclose)> key(fopen(files->key.c_str(), "w"), fclose);
    return key &&
           PEM_write_PrivateKey(key.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

TEST_F(CliLayered, RecoverWithTheServerKeyNeedsNoPassword) {
    ServerKeyFiles server, other;
    ASSERT_TRUE(MakeServerKey(folder_.path(), "server", &server));
    ASSERT_TRUE(MakeServerKey(folder_.path(), "other", &other));
    zkplat::Guid g;
    zkplat::UuidCreate(&g);
    const std::string guid = zkplat::GuidToString(g);

    const std::string data = RandomBytes(50000);
    WriteAll(P("secret.xls"), data);
    Encrypt(P("secret.xls"), P("c"), {"--server-cert", server.cert, "--server-guid", guid});
    EXPECT_EQ(JsonField(InfoJson(P("c")), "server_key_guid"), guid);

    Result r =
        RunCliProgram({"recover", "-q", "--server-key", server.key, P("c"), "-o", P("recovered")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadAll(P("recovered")), data);

    r = RunCliProgram({"recover", "-q", "--server-key", other.key, P("c"), "-o", P("wrong")});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_FALSE(fs::exists(P("wrong")));
    EXPECT_TRUE(Leftovers(folder_.path()).empty());
}

}  // namespace
