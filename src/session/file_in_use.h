// Whether another program uses a file: it holds it open, holds an advisory lock on it, or
// announces it with an office lock file. The decrypted copies' release and the deletion of
// files on the drive go by the same rule. All go by the path as it stands now.
#pragma once

#include <set>
#include <string>

// Whether some process of the user (this one included) holds the file at path open. Only
// the text of the descriptor links under /proc/*/fd is read (readlink), never the file a
// link leads to: a descriptor on a mount whose server stopped answering would block a stat
// through it. A link is compared by its text with the path (its folder with links
// resolved); a link into the path's folder that names another file there is compared by
// device and inode (a hard link), without following its last component.
bool IsHeldOpenByUserProcess(const std::string& path);
// Whether anyone holds an advisory record lock (classic or open-file-description) on any
// byte of the file.
bool IsAdvisoryLockHeld(const std::string& path);
// Whether an office suite's lock file ".~lock.NAME#" stands beside the file.
bool HasOfficeLockFile(const std::string& path);
// Whether the copy is in use: held open, locked, or announced by an office lock file. A
// file that cannot even be opened for reading counts as in use. The check runs on a thread
// of its own and is waited for kInUseCheckDeadlineMs at most (much less while an earlier
// check is still stuck); a check that does not finish in time counts the copy as in use.
bool IsCopyInUse(const std::string& path);
constexpr int kInUseCheckDeadlineMs = 2000;

// The descriptor links of the processes of the user (this one included), read once: the
// same test as IsHeldOpenByUserProcess for many files in one scan of /proc.
class HeldOpenFiles {
  public:
    HeldOpenFiles();
    // Whether one of the links names the file at path (see IsHeldOpenByUserProcess).
    bool Holds(const std::string& path) const;

  private:
    std::set<std::string> links_;
};
// The in-use test of IsCopyInUse with the open files gathered beforehand (no deadline: the
// scan reads link texts only).
bool IsFileInUse(const std::string& path, const HeldOpenFiles& open);
