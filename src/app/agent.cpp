/*
 * Opens a character device, sends requests to it through ioctl and brackets units of work with a
 * begin and an end request. A Driver holds the device in a shared pointer under a mutex; each
 * request copies that pointer first, so replacing or closing the device does not pull it from
 * under a running call. OpenAgentDriver fills the global theAgent and logs the outcome, and an
 * OperationScope then sends its pair of requests through whichever Driver it was given. Failures
 * come back as Win32 error codes, with errno values translated on the way.
 */
#include "app/agent.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "app/log.h"
#include "platform/winerror.h"

#ifndef VEVARARI_AGENT_DEVICE
#define VEVARARI_AGENT_DEVICE ""
#endif

const char* const kAgentDevicePath = VEVARARI_AGENT_DEVICE;

namespace {

constexpr uint32_t kErrorBadDevice = 1200;
constexpr size_t kMaxNameChars = 63;

}  // namespace

uint32_t IoctlAgentDevice::Open(const std::string& path, std::unique_ptr<IAgentDevice>* device) {
    device->reset();
    // An embedded NUL would cut the path short in c_str(), so stat and open would act on a
    // different file than the string names.
    if (path.empty() || path.find('\0') != std::string::npos) return zkplat::kErrorFileNotFound;
    // Only a character device is a control device; anything else (a FIFO that would block,
    // a regular file) is refused before it is opened.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return zkplat::Win32FromErrno(errno);
    if (!S_ISCHR(st.st_mode)) return kErrorBadDevice;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return zkplat::Win32FromErrno(errno);
    // The path may have been replaced between stat and open, so the type is checked again on the
    // descriptor that will be used.
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ::close(fd);
        return kErrorBadDevice;
    }
    device->reset(new IoctlAgentDevice(fd));
    return 0;
}

IoctlAgentDevice::~IoctlAgentDevice() {
    if (fd_ >= 0) ::close(fd_);
}

uint32_t IoctlAgentDevice::Control(uint32_t code, const void* input, uint32_t inputSize,
                                   void* output, uint32_t outputSize, uint32_t* returned) {
    if (returned) *returned = 0;
    if ((inputSize != 0 && !input) || (outputSize != 0 && !output)) {
        return zkplat::kErrorInvalidParameter;
    }
    // One buffer serves both directions, so it takes the larger size, and at least one byte to
    // keep data() valid. A 4-byte input with a 1-byte output gives 4 bytes; bytes past the input
    // are zero.
    std::vector<uint8_t> buffer(std::max<size_t>({inputSize, outputSize, 1}), 0);
    if (inputSize != 0) std::memcpy(buffer.data(), input, inputSize);
    int result = -1;
    do {
        result = ::ioctl(fd_, static_cast<unsigned long>(code), buffer.data());
    } while (result < 0 && errno == EINTR);
    if (result < 0) return zkplat::Win32FromErrno(errno);
    // The count is clipped to the caller's buffer: a result of 4 with outputSize 1 copies and
    // reports 1 byte.
    const uint32_t got = std::min<uint32_t>(static_cast<uint32_t>(result), outputSize);
    if (got != 0) std::memcpy(output, buffer.data(), got);
    if (returned) *returned = got;
    return 0;
}

std::vector<RecordingAgentDevice::Request> RecordingAgentDevice::Record::Requests() {
    std::lock_guard guard(lock);
    return requests;
}

uint32_t RecordingAgentDevice::Control(uint32_t code, const void* input, uint32_t inputSize,
                                       void* output, uint32_t outputSize, uint32_t* returned) {
    if (returned) *returned = 0;
    std::lock_guard guard(record_->lock);
    Request request;
    request.code = code;
    if (input && inputSize != 0) {
        const auto* bytes = static_cast<const uint8_t*>(input);
        request.input.assign(bytes, bytes + inputSize);
    }
    request.outputSize = output ? outputSize : 0;
    record_->requests.push_back(std::move(request));
    // The first entry for a code wins. Even a successful request leaves output untouched and
    // *returned at 0.
    for (const auto& [c, result] : record_->results) {
        if (c == code) return result;
    }
    return 0;
}

Driver::Driver(std::string name) : name_(std::move(name)) {
    if (name_.size() > kMaxNameChars) name_.resize(kMaxNameChars);
}

Driver::~Driver() {
    CloseDevice();
}

uint32_t Driver::OpenDevice() {
    return OpenDevice(kAgentDevicePath);
}

uint32_t Driver::OpenDevice(const std::string& path) {
    std::unique_ptr<IAgentDevice> device;
    uint32_t error = 0;
    try {
        error = IoctlAgentDevice::Open(path, &device);
    } catch (...) {
        error = zkplat::kErrorNotEnoughMemory;
    }
    // Declared outside the locked block, so the old device is released, and possibly closed, after
    // the mutex is free. After a failed open, device is null and the exchange leaves the driver
    // without one.
    std::shared_ptr<IAgentDevice> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(device_, std::move(device));
    }
    return error;
}

void Driver::AttachDevice(std::unique_ptr<IAgentDevice> device) {
    // Must stay above the guard: locals are destroyed in reverse order, so the mutex is unlocked
    // before the old device is released.
    std::shared_ptr<IAgentDevice> previous;
    std::lock_guard guard(lock_);
    previous = std::exchange(device_, std::move(device));
}

uint32_t Driver::CloseDevice() {
    std::shared_ptr<IAgentDevice> device;
    {
        std::lock_guard guard(lock_);
        device = std::move(device_);
    }
    return device ? 0 : kAgentErrorNotOpen;
}

std::shared_ptr<IAgentDevice> Driver::Device() const {
    std::lock_guard guard(lock_);
    return device_;
}

bool Driver::IsOpen() const {
    return Device() != nullptr;
}

uint32_t Driver::IoControl(uint32_t code, const void* input, uint32_t inputSize, void* output,
                           uint32_t outputSize, uint32_t* returned) {
    // This copy keeps the device alive until Control returns, even if CloseDevice runs on another
    // thread meanwhile.
    const std::shared_ptr<IAgentDevice> device = Device();
    if (!device) return kAgentErrorNotOpen;
    try {
        return device->Control(code, input, inputSize, output, outputSize, returned);
    } catch (...) {
        return zkplat::kErrorNotEnoughMemory;
    }
}

ZKAPIMon theAgent;

uint32_t OpenAgentDriver(ZKAPIMon& agent, ZkLog& log, const std::string& path) {
    const uint32_t error = agent.OpenDevice(path);
    log.Write("", 1, "[ZkCiAppModule::InitializeEncryption]* API Driver Mon was %s",
              error == 0 ? "succesfuly opened" : "could not be opened");
    return error;
}

uint32_t OpenAgentDriver() {
    return OpenAgentDriver(theAgent, theLog);
}

void CloseAgentDriver(ZKAPIMon& agent) {
    if (agent.IsOpen()) agent.CloseDevice();
}

namespace {

uint32_t SendOperation(Driver& agent, uint32_t code) {
    const uint32_t value = kAgentOperationValue;
    uint8_t output = 0;
    uint32_t returned = 0;
    return agent.IoControl(code, &value, sizeof value, &output, sizeof output, &returned);
}

}  // namespace

OperationScope::OperationScope(Driver& agent) : agent_(agent) {
    // A refused begin request leaves begun_ false, so the destructor sends no end request without
    // a matching begin.
    begun_ = agent_.IsOpen() && SendOperation(agent_, kAgentBeginOperation) == 0;
}

OperationScope::~OperationScope() {
    if (begun_ && agent_.IsOpen()) SendOperation(agent_, kAgentEndOperation);
}
