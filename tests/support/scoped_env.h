// An environment variable set (or unset) for one test.
#pragma once

#include <optional>
#include <string>

namespace zkafe::test {

// Sets (or, with nullopt, unsets) an environment variable and restores it when it goes.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace zkafe::test
