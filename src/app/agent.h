// Reporting the program's units of file work to an endpoint agent. The agent's driver, when
// installed, offers a control device; each unit of work sends a begin request when it starts
// and an end request when it finishes. Without the device nothing is sent and nothing else
// changes.
//
// On Linux the device is a character device whose path is fixed when the program is built
// (VEVARARI_AGENT_DEVICE; empty means there is none). A request is one ioctl whose request
// number is the request code and whose argument points to one buffer: it holds the input
// when the call is made, is at least as large as the output, and receives the output. A
// non-negative result of the call is the number of output bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZkLog;

// The device path of this build ("" when the build names none).
extern const char* const kAgentDevicePath;

// Error of a request or close without an open device (ERROR_INVALID_STATE).
constexpr uint32_t kAgentErrorNotOpen = 5023;
// The requests of a unit of work and the value both carry.
constexpr uint32_t kAgentBeginOperation = 0x830701E4;
constexpr uint32_t kAgentEndOperation = 0x830701E8;
constexpr uint32_t kAgentOperationValue = 14;

// An open control device: one synchronous request at a time per call, from any thread.
class IAgentDevice {
  public:
    virtual ~IAgentDevice() = default;
    // Sends one request. Returns 0 or a Win32 error code; *returned gets the number of
    // output bytes.
    virtual uint32_t Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
                             uint32_t outputSize, uint32_t* returned) = 0;
};

// A character device opened for reading and writing; requests are ioctl calls.
class IoctlAgentDevice : public IAgentDevice {
  public:
    // Opens an existing character device. Returns 0 or a Win32 error code (2 for a missing
    // path or an empty one, 1200 for a path that is no character device).
    static uint32_t Open(const std::string& path, std::unique_ptr<IAgentDevice>* device);
    ~IoctlAgentDevice() override;
    uint32_t Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t* returned) override;

  private:
    explicit IoctlAgentDevice(int fd) : fd_(fd) {}
    int fd_;
};

// A stand-in device that keeps every request, for tests of the code that sends them.
class RecordingAgentDevice : public IAgentDevice {
  public:
    struct Request {
        uint32_t code = 0;
        std::vector<uint8_t> input;
        uint32_t outputSize = 0;
    };
    // The shared log of requests, kept beyond the device's life (the driver owns the device
    // and drops it when it closes).
    struct Record {
        std::mutex lock;
        std::vector<Request> requests;
        // The result every request of that code gives; 0 for codes not listed.
        std::vector<std::pair<uint32_t, uint32_t>> results;
        std::vector<Request> Requests();
    };

    explicit RecordingAgentDevice(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    uint32_t Control(uint32_t code, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t* returned) override;

  private:
    std::shared_ptr<Record> record_;
};

// A named control device that may be open. Requests from several threads share the device;
// a request under way when the device is closed still completes, and the device goes away
// when the last such request returns.
class Driver {
  public:
    explicit Driver(std::string name);
    virtual ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    const std::string& Name() const { return name_; }

    // Opens the build's device (kAgentDevicePath), or the one at path. Returns 0 or a Win32
    // error code; on failure no device is kept (one open before is closed).
    uint32_t OpenDevice();
    uint32_t OpenDevice(const std::string& path);
    // Takes device as the open device, closing any other (used to put a stand-in in place).
    void AttachDevice(std::unique_ptr<IAgentDevice> device);
    // Returns 0, or kAgentErrorNotOpen when no device is open.
    uint32_t CloseDevice();
    bool IsOpen() const;

    // One synchronous request; kAgentErrorNotOpen without a device.
    uint32_t IoControl(uint32_t code, const void* input, uint32_t inputSize, void* output,
                       uint32_t outputSize, uint32_t* returned);

  private:
    std::string name_;  // at most 63 characters
    std::shared_ptr<IAgentDevice> Device() const;

    mutable std::mutex lock_;  // guards device_ itself, never held during a request
    std::shared_ptr<IAgentDevice> device_;
};

// The endpoint agent's monitor device. The driver-open flag is whether it holds an open
// device.
class ZKAPIMon : public Driver {
  public:
    static constexpr const char* kDeviceName = "ZKAPIMon";
    ZKAPIMon() : Driver(kDeviceName) {}
};

extern ZKAPIMon theAgent;

// Opens the agent's device at start-up and writes the line that says whether it opened.
// Returns the result of OpenDevice.
uint32_t OpenAgentDriver(ZKAPIMon& agent, ZkLog& log, const std::string& path = kAgentDevicePath);
uint32_t OpenAgentDriver();  // theAgent, theLog
// Closes the agent's device at shut-down, when it is open; scopes that end later send
// nothing.
void CloseAgentDriver(ZKAPIMon& agent = theAgent);

// Marks one unit of work: the begin request when constructed and, when that succeeded and
// the device is still open, the end request when destroyed. Without a device it does
// nothing.
class OperationScope {
  public:
    explicit OperationScope(Driver& agent = theAgent);
    ~OperationScope();
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

    bool Begun() const { return begun_; }

  private:
    Driver& agent_;
    bool begun_ = false;
};
