#include "engine/replace.h"

#include "engine/engine.h"
#include "platform/replace.h"
#include "platform/winerror.h"

namespace zkafe {

std::string TemporaryFor(const std::string& target) {
    return zkplat::ReplacementTemporaryFor(target);
}

bool CompleteReplacement(zkplat::File& file, const std::string& temporary,
                         const std::string& target, const char* operation) {
    const zkplat::ReplaceOutcome outcome = zkplat::FinishReplacement(file, temporary, target);
    if (outcome == zkplat::ReplaceOutcome::kFailed) return false;
    if (outcome == zkplat::ReplaceOutcome::kDoneFolderNotFlushed) {
        if (ILogger* logger = EngineLogger()) {
            const std::string text = zkplat::WinFormat(
                "[zkafe::%s]* Replaced \"%s\", but its folder could not be flushed. Error %d",
                operation, target, zkplat::GetLastError());
            logger->Log("  Warning", 50, text.c_str());
        }
    }
    return true;
}

}  // namespace zkafe
