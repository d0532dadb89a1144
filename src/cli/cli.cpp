// Command-line parsing, help texts, password acquisition and the dispatch to the commands
// of vevarari-cli.
#include <algorithm>
#include <cstdio>
#include <exception>

#include "cli/internal.h"
#include "engine/engine.h"
#include "engine/password.h"

namespace vvcli {

namespace {

// Printed whole both for --help before a command and for --help after one, always to the output
// stream with code 0. The text is written by hand and nothing ties it to the specs in Commands()
// or to ExitCode, so a new option or exit code has to be added here as well.
constexpr const char* kMainHelp =
    R"(Usage: vevarari-cli COMMAND [OPTIONS] ARGUMENTS

Encrypts files into password-protected containers and gets them back.

Commands:
  encrypt [--format flat|layered] [--pass SRC] [--force] [--json] [-q] SOURCE... -o TARGET
      Encrypts files and folders (folders recursively, the tree recreated under
      TARGET). With one file SOURCE and a TARGET that is not an existing folder,
      TARGET is the container's path; otherwise each container keeps its file's
      name inside the TARGET folder.
      --server-cert CERT --server-guid GUID  escrow the new containers for this
      server key (DER or PEM certificate, braced GUID) instead of the built-in one.
  decrypt [--pass SRC]... [--force] [--json] [-q] CONTAINER... -o TARGET
      Decrypts containers (folders of containers recursively). Each container is
      tried with every password given. With one container and a TARGET that is not
      an existing folder, TARGET is the output file.
  reencrypt [--pass SRC] PLAIN CONTAINER
      Writes PLAIN back into CONTAINER under the container's own key.
  info [--json] CONTAINER...
      Shows what a container's header records.
  check-password --pass SRC CONTAINER
      Exit code 0 when the password fits the container, 3 when it does not.
  ls [--json] FOLDER
      Lists the folders and password-protected containers of FOLDER.
  recover --server-key PRIVATE.pem [--force] [--json] CONTAINER... -o TARGET
      Decrypts containers (folders of containers recursively, several side by
      side) with the key server's private key; no password needed. A container
      the key does not open is reported and the others go on. With --json, one
      result per container: its path and ok, or the reason.
  edit [--pass SRC] [--app] CONTAINER
      Decrypts CONTAINER into a private temporary folder and runs $VISUAL, else
      $EDITOR, else vi on the copy (the value is split at blanks, no shell), or
      with --app the desktop's application for the file. Each saved change is
      written back into CONTAINER; the copy is wiped when the editing ends.

Options:
  --pass SRC      the password: pass:TEXT, env:VAR, file:PATH (first line),
                  fd:N (first line of descriptor N) or stdin (first line).
                  Note: pass:TEXT puts the password on the command line, where
                  other users of this computer can read it (ps, /proc); prefer
                  env:, file:, fd: or the prompt. Without --pass the password is
                  asked for on the terminal (twice for a new one).
  --force         replace existing output files
  -o, --output    the target file or folder
  -q, --quiet     no progress bar
  -v, --verbose   after an error, also show the engine's last message
                  (-vv: every engine message as it happens)
  --json          machine-readable output (info, ls); for encrypt, decrypt and
                  recover one result per file: path, ok, the reason of a failure
                  and the named streams not kept
  -h, --help      this text
  --version       the program version

Every file that fails gets its own line with the reason (for one, "no space left
on the drive", "name not allowed on this drive", "file too large for this drive's
file system"); the others go on, and a run over several files ends with "N of M
files failed". Before writing, the drive's free space is checked against the
run's estimate, and on FAT, exFAT and NTFS drives the names Windows cannot open
(\ : * ? " < > |, a trailing dot or space, CON, PRN, AUX, NUL, COM1-9, LPT1-9,
on NTFS names differing only in case) and files over FAT's 4 GiB - 1 byte are
refused. A named stream (extended attribute) that the target cannot keep is a
warning naming the file and the stream. File times are not kept: outputs get
the time they were written.

Exit codes: 0 success, 1 failure, 2 usage error, 3 wrong password or no key,
4 not a container or damaged, 5 done, but a named stream was not kept,
130 interrupted (partial outputs are removed).
)";

// Accepted after every command, since With puts these in front of each command's own options.
// --version is not among them: it is known only before the command name.
const std::vector<OptionSpec> kCommon = {
    {"--help", "-h", false},
    {"--verbose", "-v", false},
    {"--quiet", "-q", false},
};

// The common options come first, and the searches below return the first match, so an extra entry
// that reuses a common name or letter would never be found.
std::vector<OptionSpec> With(std::initializer_list<OptionSpec> extra) {
    std::vector<OptionSpec> specs = kCommon;
    specs.insert(specs.end(), extra.begin(), extra.end());
    return specs;
}

// One row of the dispatch table: RunCli compares name exactly, ParseArgs accepts just what specs
// lists, and run returns the program's exit code.
struct Command {
    const char* name;
    std::vector<OptionSpec> specs;
    int (*run)(Context&, const ParsedArgs&);
};

// Built on the first call and kept until the process ends, so the reference RunCli holds to a
// command, and the pointers into its specs, stay valid while the command runs.
const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"encrypt",
         With({{"--format", nullptr, true},
               {"--pass", nullptr, true},
               {"--force", nullptr, false},
               {"--output", "-o", true},
               {"--server-cert", nullptr, true},
               {"--server-guid", nullptr, true},
               {"--json", nullptr, false}}),
         CmdEncrypt},
        {"decrypt",
         With({{"--pass", nullptr, true},
               {"--force", nullptr, false},
               {"--output", "-o", true},
               {"--json", nullptr, false}}),
         CmdDecrypt},
        {"reencrypt", With({{"--pass", nullptr, true}}), CmdReEncrypt},
        {"info", With({{"--json", nullptr, false}}), CmdInfo},
        {"check-password", With({{"--pass", nullptr, true}}), CmdCheckPassword},
        {"ls", With({{"--json", nullptr, false}}), CmdList},
        {"recover",
         With({{"--server-key", nullptr, true},
               {"--force", nullptr, false},
               {"--json", nullptr, false},
               {"--output", "-o", true}}),
         CmdRecover},
        {"edit", With({{"--pass", nullptr, true}, {"--app", nullptr, false}}), CmdEdit},
    };
    return commands;
}

// Matches the full name only, so an abbreviation such as --forc is unknown. The result points into
// specs and lives no longer than it does.
const OptionSpec* FindLong(const std::vector<OptionSpec>& specs, std::string_view name) {
    for (const auto& s : specs) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

// A short name is stored with its dash, as in "-o", so the letter is at index 1. Options with a
// null short name can be reached by their long name alone.
const OptionSpec* FindShort(const std::vector<OptionSpec>& specs, char c) {
    for (const auto& s : specs) {
        if (s.shortName != nullptr && s.shortName[1] == c) return &s;
    }
    return nullptr;
}

// How a password source is named in messages: never with the password itself.
std::string ShownSource(std::string_view source) {
    if (source.starts_with("pass:")) return "pass:...";
    return std::string(source);
}

// Looks at the form only: "fd:" with nothing behind it passes here and is left to ReadPassSource.
// "stdin" takes no suffix and must match exactly.
bool IsPassSourceForm(std::string_view source) {
    return source.starts_with("pass:") || source.starts_with("env:") ||
           source.starts_with("file:") || source.starts_with("fd:") || source == "stdin";
}

// The order matters: arguments are parsed, help is answered, password sources are checked, and
// only then is the environment touched and the command run. Operands are not checked here; each
// command judges their number itself.
int RunCommand(const Command& command, const std::vector<std::string>& rest, Context& ctx) {
    ParsedArgs parsed;
    std::string error;
    if (!ParseArgs(rest, command.specs, &parsed, &error)) {
        return ctx.Usage(std::string(command.name) + ": " + error);
    }
    // Help needs no operands, but parsing has already succeeded by now, so an unknown option next
    // to --help is still a usage error.
    if (parsed.Has("--help")) {
        ctx.out << kMainHelp;
        return kExitOk;
    }
    // A malformed password source is a usage error before anything else is looked at.
    for (const auto& source : parsed.Values("--pass")) {
        if (!IsPassSourceForm(source)) {
            return ctx.Usage("--pass " + ShownSource(source) +
                             ": unknown password source (use pass:, env:, file:, fd: or stdin)");
        }
    }
    // Has to be a named local that outlives command.run: ReadPassSource finds the env: values
    // through it, and a temporary would be gone before the command asks for them.
    const TakenPasswordVariables taken(parsed.Values("--pass"));
    // Adds to what RunCli counted before the command name: "-v encrypt -vv" gives 1 + 2 = 3.
    ctx.verbose += static_cast<int>(parsed.Count("--verbose"));
    ctx.quiet = ctx.quiet || parsed.Has("--quiet");
    return command.run(ctx, parsed);
}

}  // namespace

// Counts occurrences, flags included, because ParseArgs stores an empty string for each time a
// flag is given.
size_t ParsedArgs::Count(const std::string& name) const {
    const auto it = options.find(name);
    return it == options.end() ? 0 : it->second.size();
}

// The last occurrence wins: "--format flat --format layered" gives "layered". An absent option, a
// flag and "--format=" all give an empty string, so use Count to tell them apart.
std::string ParsedArgs::Value(const std::string& name) const {
    const auto it = options.find(name);
    return it == options.end() || it->second.empty() ? std::string() : it->second.back();
}

// The shared empty vector lets an absent option be returned by reference too. Otherwise the
// reference belongs to this object and must not outlive it.
const std::vector<std::string>& ParsedArgs::Values(const std::string& name) const {
    static const std::vector<std::string> kNone;
    const auto it = options.find(name);
    return it == options.end() ? kNone : it->second;
}

// Reads from left to right, so options and operands may be mixed. Values are filed under the
// spec's long name, whichever form was typed: "-o x" and "--output x" both land under "--output".
// After a false return, *parsed still holds what was read before the error and should not be used.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
               ParsedArgs* parsed, std::string* error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            // Everything behind "--" is an operand, which is how a file whose name begins with a
            // dash can be given. With nothing behind it the range is empty.
            parsed->operands.insert(parsed->operands.end(), args.begin() + i + 1, args.end());
            break;
        }
        if (arg.starts_with("--")) {
            // Splits at the first '=' only: "--output=a=b" has the value "a=b". Without one, eq is
            // npos and substr returns the whole argument.
            const size_t eq = arg.find('=');
            const std::string name = arg.substr(0, eq);
            const OptionSpec* spec = FindLong(specs, name);
            if (spec == nullptr) {
                *error = "unknown option " + name;
                return false;
            }
            auto& values = parsed->options[spec->name];
            if (!spec->takesValue) {
                if (eq != std::string::npos) {
                    *error = "option " + name + " takes no value";
                    return false;
                }
                // The empty string stands for one occurrence, which is what Count measures.
                values.emplace_back();
            } else if (eq != std::string::npos) {
                // "--output=" stores an empty value and counts as given; OneOutput refuses it
                // later.
                values.push_back(arg.substr(eq + 1));
            } else if (i + 1 < args.size()) {
                // The next argument is taken as it stands, even with a leading dash: "--output
                // --force" names a target called "--force". Advancing i keeps it from being read
                // again as an option or operand.
                values.push_back(args[++i]);
            } else {
                *error = "option " + name + " needs a value";
                return false;
            }
            continue;
        }
        // A lone "-" is too short for a cluster and falls through to the operands, as does an
        // empty argument.
        if (arg.size() > 1 && arg[0] == '-') {
            // A cluster of short options: flags, and at most one value option last.
            for (size_t k = 1; k < arg.size(); ++k) {
                const OptionSpec* spec = FindShort(specs, arg[k]);
                if (spec == nullptr) {
                    *error = std::string("unknown option -") + arg[k];
                    return false;
                }
                auto& values = parsed->options[spec->name];
                if (!spec->takesValue) {
                    values.emplace_back();
                    continue;
                }
                // The rest of the cluster is the value: "-qofile" sets --quiet and gives --output
                // the value "file". An '=' has no special meaning here, so "-o=file" gives
                // "=file".
                if (k + 1 < arg.size()) {
                    values.push_back(arg.substr(k + 1));
                } else if (i + 1 < args.size()) {
                    values.push_back(args[++i]);
                } else {
                    *error = std::string("option -") + arg[k] + " needs a value";
                    return false;
                }
                // A value option ends the cluster, as the remaining letters were its value and not
                // more options.
                break;
            }
            continue;
        }
        parsed->operands.push_back(arg);
    }
    return true;
}

// On kExitOk *out holds at least one password and no empty one: one per source in the order given,
// or a single one from the terminal. CmdEncrypt relies on this when it takes front(). With confirm
// set the password is a new one and must also pass AcceptNewPassword.
int ObtainPasswords(Context& ctx, const std::vector<std::string>& sources, bool confirm,
                    std::vector<SecretText>* out) {
    out->clear();
    if (!sources.empty()) {
        // A source supplies its password once, so with confirm it is passed as both entries and
        // only the password rules can reject it. A rejection ends the command, since a source
        // cannot be asked again.
        for (const auto& source : sources) {
            SecretText password;
            std::string error;
            const int code = ReadPassSource(source, &password, &error);
            if (code != kExitOk) {
                // Tested before the code is looked at, so that an interrupted read ends with 130
                // and no error line about the source.
                if (Interrupted()) return kExitInterrupted;
                if (code == kExitUsage)
                    return ctx.Usage("--pass " + ShownSource(source) + ": " + error);
                return ctx.Fail(code, "--pass " + ShownSource(source), error);
            }
            if (password.empty()) {
                return ctx.Usage("--pass " + ShownSource(source) + ": the password is empty");
            }
            // A new password must meet the password rules; the message says which.
            if (confirm && !AcceptNewPassword(ctx, password, password)) return kExitUsage;
            out->push_back(password);
        }
        return kExitOk;
    }
    if (!ctx.terminal.CanPrompt()) {
        return ctx.Usage("no password given: use --pass SRC (there is no terminal to ask on)");
    }
    // Ends with an accepted password or a failed read. An empty entry, a mismatch or a broken rule
    // starts again at the first prompt. End of input makes ReadSecret return false, so it cannot
    // loop forever.
    for (;;) {
        SecretText first;
        if (!ctx.terminal.ReadSecret(confirm ? "New password: " : "Password: ", &first)) {
            if (Interrupted()) return kExitInterrupted;
            return ctx.Fail(kExitFailure, "", "no password entered");
        }
        if (first.empty()) {
            ctx.err << "The password cannot be empty.\n";
            continue;
        }
        if (confirm) {
            SecretText second;
            if (!ctx.terminal.ReadSecret("Confirm password: ", &second)) {
                if (Interrupted()) return kExitInterrupted;
                return ctx.Fail(kExitFailure, "", "no password entered");
            }
            // The mismatch is told first, then the password rules; either asks again.
            if (!AcceptNewPassword(ctx, first, second)) continue;
        }
        // Stores a copy; the local's own buffer is cleared when it goes out of scope.
        out->push_back(first);
        return kExitOk;
    }
}

// Reads the global options up to the first argument without a dash, which is the command name, and
// leaves everything behind it to that command's own specs. Exceptions that reach this level become
// exit code 1.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           Terminal& terminal) {
    Context ctx{out, err, terminal};
    try {
        size_t i = 0;
        for (; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg == "--help" || arg == "-h") {
                out << kMainHelp;
                return kExitOk;
            }
            if (arg == "--version") {
                out << VersionText() << "\n";
                return kExitOk;
            }
            if (arg == "-v" || arg == "--verbose") {
                ++ctx.verbose;
            } else if (arg == "-vv") {
                // Spelled out because this loop does not split clusters: "-qv" is accepted after
                // the command name but unknown before it.
                ctx.verbose += 2;
            } else if (arg == "-q" || arg == "--quiet") {
                ctx.quiet = true;
            } else if (arg.starts_with("-")) {
                // Options that belong to a command are refused here too, so "--force decrypt"
                // fails while "decrypt --force" is accepted.
                return ctx.Usage("unknown option " + arg);
            } else {
                break;
            }
        }
        if (i == args.size()) return ctx.Usage("no command given");
        const std::string& name = args[i];
        // i still stands at the command name: for "-q ls DIR" it is 1 and rest holds just "DIR".
        const std::vector<std::string> rest(args.begin() + i + 1, args.end());
        for (const auto& command : Commands()) {
            // The engine is started only once the name is known, so the global --help, --version
            // and an unknown command do not depend on it, while "ls --help" does.
            if (name == command.name) {
                // The layered reader reaches keys and ciphers through the engine's
                // transformation library, registered once before any container is opened.
                if (const uint32_t status = InitializeEngine(); status != 0) {
                    // The message is at most 61 characters, as a 32-bit status prints as eight hex
                    // digits, so it fits with its terminator.
                    char text[96];
                    std::snprintf(text, sizeof text,
                                  "cannot start the layered container reader (status 0x%08x)",
                                  status);
                    return ctx.Fail(kExitFailure, "", text);
                }
                const int code = RunCommand(command, rest, ctx);
                // ObtainPasswords and RunJobs return this code without a message of their own; the
                // single line is written here for all commands.
                if (code == kExitInterrupted) err << "vevarari-cli: interrupted\n";
                return code;
            }
        }
        return ctx.Usage("unknown command '" + name + "'");
    } catch (const std::exception& e) {
        // The stack has been unwound by now, so the command's EngineSession has dropped its
        // passwords and the taken variables are released before the message is written.
        return ctx.Fail(kExitFailure, "", std::string("internal error: ") + e.what());
    } catch (...) {
        // Catches what is not derived from std::exception and so has no text to show.
        return ctx.Fail(kExitFailure, "", "internal error");
    }
}

}  // namespace vvcli
