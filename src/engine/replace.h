// The engine's side of replacing a target by a finished temporary: the temporary's name
// and the completion (at once, or through the thread's batch) with its messages.
#pragma once

#include <string>

#include "platform/file.h"

namespace zkafe {

// A fresh temporary beside target for the entry points to write into.
std::string TemporaryFor(const std::string& target);

// Makes the finished temporary the target (zkplat::FinishReplacement). True once the new
// file is in place or handed to the thread's batch; a folder that could not be flushed
// after the rename is logged as a Warning naming `operation` and still counts as done.
// False with the last error set when the target is unchanged; the caller removes the
// temporary then.
bool CompleteReplacement(zkplat::File& file, const std::string& temporary,
                         const std::string& target, const char* operation);

}  // namespace zkafe
