/*
 * Saves the old value before changing the variable; nested objects must go in reverse order to
 * restore it correctly.
 */
#include "support/scoped_env.h"

#include <stdlib.h>

namespace zkafe::test {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    // An empty old_ means the variable was unset before.
    if (old_) {
        ::setenv(name_, old_->c_str(), 1);
    } else {
        ::unsetenv(name_);
    }
}

}  // namespace zkafe::test
