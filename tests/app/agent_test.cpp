// Agent event reporting: the requests a unit of work sends, in order and with their codes,
// to a recording stand-in; silence without a device, after a refused begin and after the
// device was closed; and the ioctl device on real device nodes.
#include "app/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "platform/winerror.h"

namespace fs = std::filesystem;

namespace {

const std::vector<uint8_t> kValueBytes = {14, 0, 0, 0};  // 32-bit 14, little-endian

class AgentScopeTest : public ::testing::Test {
  protected:
    void Attach() { agent_.AttachDevice(std::make_unique<RecordingAgentDevice>(record_)); }
    std::vector<uint32_t> Codes() {
        std::vector<uint32_t> codes;
        for (const auto& r : record_->Requests()) codes.push_back(r.code);
        return codes;
    }

    ZKAPIMon agent_;
    std::shared_ptr<RecordingAgentDevice::Record> record_ =
        std::make_shared<RecordingAgentDevice::Record>();
};

TEST_F(AgentScopeTest, ScopeSendsBeginThenEndWithValueFourteen) {
    Attach();
    {
        OperationScope scope(agent_);
        EXPECT_TRUE(scope.Begun());
        EXPECT_EQ(Codes(), std::vector<uint32_t>{kAgentBeginOperation});
    }
    const auto requests = record_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].code, 0x830701E4u);
    EXPECT_EQ(requests[1].code, 0x830701E8u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.input, kValueBytes);
        EXPECT_EQ(r.outputSize, 1u);
    }
}

TEST_F(AgentScopeTest, NestedScopesEachSendTheirOwnPair) {
    Attach();
    {
        OperationScope operation(agent_);
        std::thread worker([this] { OperationScope body(agent_); });
        worker.join();
    }
    EXPECT_EQ(Codes(), (std::vector<uint32_t>{kAgentBeginOperation, kAgentBeginOperation,
                                              kAgentEndOperation, kAgentEndOperation}));
}

TEST_F(AgentScopeTest, WithoutDeviceNothingIsSent) {
    {
        OperationScope scope(agent_);
        EXPECT_FALSE(scope.Begun());
    }
    uint8_t out = 0;
    uint32_t returned = 7;
    const uint32_t value = kAgentOperationValue;
    EXPECT_EQ(agent_.IoControl(kAgentBeginOperation, &value, 4, &out, 1, &returned),
              kAgentErrorNotOpen);
    EXPECT_EQ(agent_.CloseDevice(), kAgentErrorNotOpen);
    // A device attached only afterwards sees nothing of what went before.
    Attach();
    EXPECT_TRUE(record_->Requests().empty());
}

TEST_F(AgentScopeTest, RefusedBeginMakesTheScopeSilent) {
    record_->results.push_back({kAgentBeginOperation, zkplat::kErrorAccessDenied});
    Attach();
    {
        OperationScope scope(agent_);
        EXPECT_FALSE(scope.Begun());
    }
    EXPECT_EQ(Codes(), std::vector<uint32_t>{kAgentBeginOperation});
}

TEST_F(AgentScopeTest, FailingEndIsIgnored) {
    record_->results.push_back({kAgentEndOperation, zkplat::kErrorAccessDenied});
    Attach();
    { OperationScope scope(agent_); }
    { OperationScope scope(agent_); }
    EXPECT_EQ(Codes(), (std::vector<uint32_t>{kAgentBeginOperation, kAgentEndOperation,
                                              kAgentBeginOperation, kAgentEndOperation}));
}

TEST_F(AgentScopeTest, ScopeEndingAfterShutdownClosedTheDeviceSendsNoEnd) {
    Attach();
    {
        OperationScope scope(agent_);
        CloseAgentDriver(agent_);
        EXPECT_FALSE(agent_.IsOpen());
    }
    EXPECT_EQ(Codes(), std::vector<uint32_t>{kAgentBeginOperation});
    // Closing again is harmless.
    CloseAgentDriver(agent_);
}

TEST_F(AgentScopeTest, ScopesOnManyThreadsPairUp) {
    Attach();
    constexpr int kThreads = 8;
    constexpr int kScopes = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < kScopes; ++i) OperationScope scope(agent_);
        });
    }
    for (auto& t : threads) t.join();
    size_t begins = 0;
    size_t ends = 0;
    for (uint32_t code : Codes()) {
        begins += code == kAgentBeginOperation;
        ends += code == kAgentEndOperation;
    }
    EXPECT_EQ(begins, size_t{kThreads * kScopes});
    EXPECT_EQ(ends, begins);
}

// Closing while other threads run scopes neither waits for them nor breaks them: a request
// already under way completes (at most one per thread), and no scope sends anything once it
// sees the device closed, so ends never outnumber begins.
TEST_F(AgentScopeTest, CloseDuringScopesIsSafe) {
    Attach();
    constexpr size_t kThreads = 4;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) OperationScope scope(agent_);
        });
    }
    while (record_->Requests().size() < 100) std::this_thread::yield();
    EXPECT_EQ(agent_.CloseDevice(), 0u);
    const size_t atClose = record_->Requests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_LE(record_->Requests().size(), atClose + kThreads);
    size_t begins = 0;
    size_t ends = 0;
    for (uint32_t code : Codes()) {
        begins += code == kAgentBeginOperation;
        ends += code == kAgentEndOperation;
    }
    EXPECT_LE(ends, begins);
}

class AgentDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vv-agent-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    fs::path base_;
};

TEST_F(AgentDeviceTest, OnlyAnExistingCharacterDeviceOpens) {
    const fs::path regular = base_ / "regular";
    std::ofstream(regular) << "x";
    const fs::path fifo = base_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        uint32_t error;
    } cases[] = {
        {"", zkplat::kErrorFileNotFound},
        {(base_ / "missing").string(), zkplat::kErrorFileNotFound},
        {regular.string(), 1200},
        // A FIFO would block an open for reading and writing elsewhere; it is refused first.
        {fifo.string(), 1200},
        {base_.string(), 1200},
    };
    for (const Case& c : cases) {
        ZKAPIMon agent;
        EXPECT_EQ(agent.OpenDevice(c.path), c.error) << c.path;
        EXPECT_FALSE(agent.IsOpen()) << c.path;
    }
}

// /dev/null is a character device that answers every ioctl with ENOTTY: a real device
// whose requests fail, so scopes over it stay silent and the failure comes back as a code.
TEST_F(AgentDeviceTest, IoctlRequestsReachTheDevice) {
    if (access("/dev/null", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/null to open";
    ZKAPIMon agent;
    ASSERT_EQ(agent.OpenDevice("/dev/null"), 0u);
    EXPECT_TRUE(agent.IsOpen());
    const uint32_t value = kAgentOperationValue;
    uint8_t out = 0;
    uint32_t returned = 9;
    EXPECT_EQ(agent.IoControl(kAgentBeginOperation, &value, sizeof value, &out, 1, &returned),
              zkplat::Win32FromErrno(ENOTTY));
    EXPECT_EQ(returned, 0u);
    {
        OperationScope scope(agent);
        EXPECT_FALSE(scope.Begun());
    }
    // A failed open afterwards leaves no device behind.
    EXPECT_NE(agent.OpenDevice((base_ / "missing").string()), 0u);
    EXPECT_FALSE(agent.IsOpen());
    EXPECT_EQ(agent.CloseDevice(), kAgentErrorNotOpen);
}

TEST_F(AgentDeviceTest, StartUpLineSaysWhetherTheDeviceOpened) {
    const fs::path logPath = base_ / "agent.log";
    ZkLog log;
    ASSERT_TRUE(log.Open(logPath.string(), 1, false));
    ZKAPIMon missing;
    EXPECT_NE(OpenAgentDriver(missing, log, (base_ / "none").string()), 0u);
    ZKAPIMon present;
    if (access("/dev/null", R_OK | W_OK) == 0) {
        EXPECT_EQ(OpenAgentDriver(present, log, "/dev/null"), 0u);
    }
    log.Close();
    std::ifstream in(logPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string content = s.str();
    EXPECT_NE(content.find(" -- [ZkCiAppModule::InitializeEncryption]* API Driver Mon was could "
                           "not be opened\r\n"),
              std::string::npos)
        << content;
    if (present.IsOpen()) {
        EXPECT_NE(content.find(" -- [ZkCiAppModule::InitializeEncryption]* API Driver Mon was "
                               "succesfuly opened\r\n"),
                  std::string::npos)
            << content;
    }
}

TEST(AgentBuild, DeviceOfThisBuild) {
    ZKAPIMon agent;
    EXPECT_EQ(agent.Name(), "ZKAPIMon");
    if (std::strlen(kAgentDevicePath) != 0) GTEST_SKIP() << "built with " << kAgentDevicePath;
    // The default build names no device: opening fails and nothing is ever sent.
    EXPECT_EQ(agent.OpenDevice(), zkplat::kErrorFileNotFound);
    EXPECT_FALSE(agent.IsOpen());
}

}  // namespace
