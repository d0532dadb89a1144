// Watches a folder (and, when asked, every folder below it) for changes on a thread of its
// own and reports them in batches: all changes seen within one second of the first are
// combined into one notification that names the kinds of change. Built on inotify; a stop
// event (an eventfd) ends the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// Change kinds, one bit each.
constexpr uint32_t kChangeFileName = 0x1;
constexpr uint32_t kChangeDirName = 0x2;
constexpr uint32_t kChangeSize = 0x4;
constexpr uint32_t kChangeLastWrite = 0x8;

class CDirWatcher {
  public:
    // Called on the watcher thread with the watched path, the user value given to Start and
    // the kinds of change of the last second.
    using ChangeCallback =
        std::function<void(const std::string& path, uintptr_t userValue, uint32_t kinds)>;

    // How long the changes after a first one are collected into one notification.
    static constexpr int kAggregationMs = 1000;
    // Where the folder cannot be watched (or only in part: a watch limit, a watch lost), the
    // thread reports a size and last-write change this often instead, so that a scan of
    // the copies still finds what changed.
    static constexpr int kFallbackScanMs = 2000;

    // The base OnChange hands every notification to onChange (when there is one).
    explicit CDirWatcher(ChangeCallback onChange = nullptr);
    // Stops the thread. A derived class whose OnStop matters stops it in its own destructor.
    virtual ~CDirWatcher();
    CDirWatcher(const CDirWatcher&) = delete;
    CDirWatcher& operator=(const CDirWatcher&) = delete;

    // Stops a running watch first, then watches path on a new thread. The result is whether
    // the thread runs; a watch that cannot be set up ends the thread with an error line.
    virtual bool Start(const std::string& path, bool recursive, uintptr_t userValue);
    virtual void DisableNotifications();
    virtual void EnableNotifications();
    // Signals the stop event and waits for the thread to end; then OnStop.
    virtual void Stop();
    virtual void OnStart(const std::string& path, uintptr_t userValue);
    virtual void OnStop(const std::string& path, uintptr_t userValue);
    // Called on the watcher thread while notifications are enabled.
    virtual void OnChange(const std::string& path, uintptr_t userValue, uint32_t kinds);
    // Called on the watcher thread, once per Start, when a watch that was set up ends or
    // cannot follow a part of the tree and periodic scans take over.
    virtual void OnWatchLost(const std::string& path, uintptr_t userValue);

    bool IsRunning() const { return running_; }
    const std::string& Path() const { return path_; }
    // True while the thread is inside its wait loop (the watch is set up and not ended).
    bool IsWatching() const { return watching_.load(); }
    // True while the thread reports periodic changes because the watch could not be set up
    // (or not for the whole tree, or ended).
    bool IsScanning() const { return scanning_.load(); }

  protected:
    // When on, the thread tells the endpoint agent of a unit of work for as long as it
    // waits for changes (set before Start).
    void SetReportsUnitOfWork(bool on) { reportsUnitOfWork_ = on; }
    // Off (set before Start; a watch without recursion only): Start returns as soon as the
    // watch is set up instead of first noting the size and last-write time of every file
    // in the folder, which takes long in a large one. A write to a file not seen since then
    // is reported as both a size and a last-write change.
    void SetRemembersFiles(bool on) { remembersFiles_ = on; }

  private:
    struct ThreadContext;
    static void ThreadProc(std::shared_ptr<ThreadContext> context);

    std::thread thread_;
    int stopEvent_ = -1;  // eventfd; reading it resets it
    std::string path_;
    uintptr_t userValue_ = 0;
    std::shared_ptr<ThreadContext> context_;
    bool running_ = false;
    bool reportsUnitOfWork_ = false;
    bool remembersFiles_ = true;
    std::atomic<bool> notificationsEnabled_{true};
    std::atomic<bool> watching_{false};
    std::atomic<bool> scanning_{false};
    ChangeCallback onChange_;
};
