// A real temporary folder for one test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

namespace zkafe::test {

// A folder of its own made by mkdtemp under `base` (the system's temporary path when empty),
// removed with everything in it when the object goes. Throws when it cannot be made.
class TempFolder {
  public:
    explicit TempFolder(const std::filesystem::path& base = {});
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of `name` inside the folder.
    std::string File(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace zkafe::test
