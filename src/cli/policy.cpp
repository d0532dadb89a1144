// The build's settings as vevarari-cli applies them: the password rules for new passwords
// and the default container format, and the console form of the session's message boxes.
#include <mutex>

#include "app/personalization.h"
#include "app/strings.h"
#include "cli/internal.h"
#include "platform/winformat.h"
#include "session/password_manager.h"

namespace vvcli {

void LoadCliSettings() {
    static std::once_flag loaded;
    std::call_once(loaded, [] { thePersonalization.LoadFromResources(); });
}

std::string DefaultFormat() {
    LoadCliSettings();
    return thePersonalization.GetPersonalizedValue(1, "ZKFS_Encrypt") == "1" ? "flat" : "layered";
}

int ConsoleUserInterface::MessageBox(uint32_t stringId, uint32_t style,
                                     std::span<const zkplat::FmtArg> args) {
    err_ << zkplat::WinFormatV(LoadResString(stringId, kLangEnglish), args) << "\n";
    // Nobody can answer a question here: only a plain notice counts as acknowledged.
    return (style & kMbTypeMask) == kMbOk ? kIdOk : kIdCancel;
}

void ConsoleUserInterface::ErrorBox(uint32_t stringId, std::span<const zkplat::FmtArg> args) {
    err_ << zkplat::WinFormatV(LoadResString(stringId, kLangEnglish), args) << "\n";
}

void ConsoleUserInterface::ErrorBoxText(std::string_view text) {
    if (text.empty()) text = "The password does not meet the password rules.";
    err_ << text << "\n";
}

bool AcceptNewPassword(Context& ctx, const SecretText& password, const SecretText& confirmation) {
    LoadCliSettings();
    CPasswordManager::Initialize(kLangEnglish);
    ConsoleUserInterface ui(ctx.err);
    return CPasswordManager::AcceptNewPassword(ui, password.view(), confirmation.view());
}

}  // namespace vvcli
