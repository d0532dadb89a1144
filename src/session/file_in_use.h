// Whether another program uses a file: it holds it open, holds an advisory lock on it, or
// announces it with an office lock file. The decrypted copies' release and the deletion of
// files on the drive go by the same rule. All go by the path as it stands now.
#pragma once

#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>

// Whether some process of the user (this one included) holds the file at path open: every
// descriptor under /proc/*/fd is compared by device and inode with the file.
bool IsHeldOpenByUserProcess(const std::string& path);
// Whether anyone holds an advisory record lock (classic or open-file-description) on any
// byte of the file.
bool IsAdvisoryLockHeld(const std::string& path);
// Whether an office suite's lock file ".~lock.NAME#" stands beside the file.
bool HasOfficeLockFile(const std::string& path);
// Whether the copy (or any file) is in use: held open, locked, or announced by an office
// lock file. A file that cannot even be opened for reading counts as in use.
bool IsCopyInUse(const std::string& path);

// The files that the processes of the user (this one included) hold open, gathered once:
// the same test as IsHeldOpenByUserProcess for many files in one scan of /proc.
class HeldOpenFiles {
  public:
    HeldOpenFiles();
    bool Holds(const struct stat& file) const;

  private:
    std::set<std::pair<dev_t, ino_t>> files_;
};
// IsCopyInUse with the open files gathered beforehand.
bool IsFileInUse(const std::string& path, const HeldOpenFiles& open);
