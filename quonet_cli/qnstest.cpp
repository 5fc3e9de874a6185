// qnstest: the self-test and diagnostics program. Generates and shows
// identity files, writes a diagnostic bundle about a running daemon, and
// parses the self-test and interactive-session commands.

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "quonet_cli/command_error.h"
#include "quonet_cli/daemon.h"
#include "quonet_cli/diag.h"
#include "quonet_cli/qnstest/identity_file.h"
#include "quonet_cli/qnstest/session.h"
#include "quonet_cli/selftest/runner.h"
#include "quonet_core/identity.h"
#include "quonet_core/random.h"
#include "quonet_core/text.h"
#include "quonet_std/atomic_file.h"
#include "quonet_std/logging.h"

namespace {

namespace fs = std::filesystem;
using quonet_cli::CommandError;
using CommandResult = std::expected<void, CommandError>;

// `generate` tells which of the other two fields counts. The parser requires `path` for show, so
// it is left empty only when show was not given.
struct IdentityArgs {
  bool generate = false;
  std::optional<std::string> output;  // generate
  std::string path;                   // show
};

// The whole-number options stay text so that DECIMAL_U64 sees exactly what was typed;
// selftest_command converts them with decimal(). That conversion has no error path, so a default
// written here must itself be a plain decimal such as "180".
struct SelftestArgs {
  std::vector<std::string> targets;
  std::string duration = "180";
  double rate = 1.0;
  std::string mode = "all";
  std::optional<std::string> messages;
  std::string discovery_timeout = "60";
};

struct ConnectArgs {
  std::string addr;
  std::optional<std::string> identity;
};

enum class Command { Identity, Selftest, Connect, Diag };

// Parser binds most of its options straight to these fields, and parse_args fills in the rest
// afterwards. `command` selects which of the four argument groups run_command reads; the other
// groups keep their defaults.
struct Args {
  std::optional<std::string> config;
  bool verbose = false;
  std::optional<std::uint64_t> corrupt_every;
  Command command = Command::Identity;
  IdentityArgs identity;
  SelftestArgs selftest;
  ConnectArgs connect;
  quonet_cli::DiagOptions diag;
};

// Decimal digits after at most one "+", within 64 bits. The parser's own
// integer reading would also take "-5" (wrapped), "0x10" and "010" (octal).
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  // from_chars takes no leading "+", so one is dropped here: "+5" reads as 5, "+" alone becomes
  // empty and is refused, and "++5" fails in the digit loop on its second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // from_chars stops quietly at the first non-digit, so the digits are checked beforehand. It
  // reads base 10, which makes "010" ten.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, what can still fail is the range: 18446744073709551615 passes, while
  // one more gives result_out_of_range.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A check that `parse` reads the whole value, naming what was expected.
template <auto parse>
CLI::Validator whole_value(std::string_view expected, std::string name) {
  // The validator returns an empty string for a good value and the error text otherwise. The
  // number that `parse` finds is dropped, so conversion is a separate step. `expected` is captured
  // as a view, so callers must pass text that outlives the validator, such as a string literal.
  return CLI::Validator(
      [expected](std::string& value) -> std::string {
        if (parse(value)) return {};
        return fmt::format("invalid value '{}': expected {}", value, expected);
      },
      "", std::move(name));
}

const CLI::Validator DECIMAL_U64 =
    whole_value<parse_decimal_u64>("a decimal integer from 0 to 18446744073709551615", "DECIMAL_U64");

// Only for text that DECIMAL_U64 has accepted, or for a default known to be decimal: an empty
// optional is dereferenced without a test.
std::uint64_t decimal(const std::string& checked) { return *parse_decimal_u64(checked); }

// The standard floating-point syntax, whole: "0.5", "2", "1e-1", "+3", and
// the words for infinity and not-a-number; a value beyond the range reads
// as the nearest one (an infinity, or zero). The parser's own reading would
// take an empty value as no value at all and keep the default.
std::optional<double> parse_float(const std::string& text) {
  // `body` serves only to inspect what follows the sign. strtod gets the full text, so for "-0.5"
  // the check looks at "0.5" and the value still comes out negative.
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // strtod also takes leading blanks, a second sign, hexadecimal numbers
  // and "nan(...)", which the syntax has not.
  const auto first = body.empty() ? '\0' : body.front();
  // Letters must pass here for the sake of "inf" and "nan". The test refuses " 5" and "+-5" by
  // their first character, "0x10" by its x and "nan(1)" by its parenthesis. A word such as "abc"
  // gets through and is caught by the end check below.
  if (!(std::isalnum(static_cast<unsigned char>(first)) || first == '.') ||
      body.find_first_of("xX(") != std::string_view::npos) {
    return std::nullopt;
  }
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod must have used every byte: "1.5s" stops at the s, and "abc" does not move `end` at all.
  // errno is not consulted, which is why "1e999" is accepted as infinity.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

const CLI::Validator FLOAT = whole_value<parse_float>("a floating-point number", "FLOAT");

// Help texts that are longer than the line a command gets in its parent's
// list: shown by the command's own --help in place of the short one.
class ToolFormatter : public CLI::Formatter {
 public:
  // Keyed by the address of the command, so an entry can be added only once the command exists.
  // Commands without an entry show their short description.
  std::map<const CLI::App*, std::string> long_about;

  std::string make_description(const CLI::App* app) const override {
    const auto found = long_about.find(app);
    if (found == long_about.end()) return CLI::Formatter::make_description(app);
    return found->second + "\n";
  }

  // The usage line names the whole command ("qnstest identity show"),
  // however the help was asked for.
  std::string make_usage(const CLI::App* app, std::string) const override {
    // Walks from the command up to the program, putting each parent's name in front: "show", then
    // "identity show", then "qnstest identity show". The name passed in by the library is ignored.
    std::string name = app->get_name();
    for (const CLI::App* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
      name = parent->get_name() + " " + name;
    }
    return CLI::Formatter::make_usage(app, name);
  }
};

constexpr const char* DIAG_ABOUT = "Collect a diagnostic bundle from a running qnsd for bug reports";
constexpr const char* DIAG_LONG_ABOUT =
    "Collect a diagnostic bundle from a running qnsd for bug reports\n"
    "\n"
    "Queries the shared-instance RPC for the daemon's live view (interface stats, path table, link count), bundles "
    "it with the secret-redacted config, versions, and system info. Prints to stdout by default. Secrets (IFAC "
    "passphrase/networkname) are redacted; the identity key is read only to derive the RPC key and is never "
    "emitted. Unsupported queries degrade gracefully instead of failing.";

// The CLI11 command tree together with the storage its options write to. The options keep
// references into this object and into the Args given to the constructor, so both must stay in
// place until parsing is done. The optional strings here hold values that Args keeps in another
// type; parse_args converts them after the parse.
struct Parser {
  CLI::App app{"Varimesh test and diagnostics tool", "qnstest"};
  std::shared_ptr<ToolFormatter> formatter = std::make_shared<ToolFormatter>();
  CLI::App* identity = nullptr;
  CLI::App* generate = nullptr;
  CLI::App* show = nullptr;
  CLI::App* selftest = nullptr;
  CLI::App* connect = nullptr;
  CLI::App* diag = nullptr;
  CLI::App* help = nullptr;
  std::optional<std::string> corrupt_every;
  std::vector<std::string> help_path;
  std::optional<std::string> diag_output;
  std::optional<std::string> diag_event_log;

  explicit Parser(Args& args) {
    // A subcommand takes over the formatter and the fallthrough setting from its parent when it is
    // created, so both are set before the first add_subcommand.
    app.formatter(formatter);
    // The global options are taken after the command name too.
    app.fallthrough();
    // The minimum of zero lets `qnstest -v` parse without a command; parse_args then prints the
    // help itself and chooses the status. `identity` is treated the same way.
    app.require_subcommand(0, 1);
    app.set_version_flag("-V,--version", std::string("qnstest ") + quonet_cli::daemon_version_text());
    app.add_option("-c,--config", args.config,
                   "Config directory of the daemon to ask (the one `qnsd --config` was given). `diag` reads its "
                   "config and identity from here; `selftest` uses it to ask that daemon for the link profile its "
                   "drain windows are sized from. Without it, `selftest` falls back to fixed waits")
        ->option_text("CONFIG");
    // Giving the flag twice is an error, and so is giving it a value, as in `--verbose=false`.
    app.add_flag("-v,--verbose", args.verbose, "Enable verbose logging")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();
    app.add_option("--corrupt-every", corrupt_every,
                   "Corrupt ~1 byte per N bytes on TCP write (fault injection). For `selftest`, corruption is "
                   "deferred until after Phase-2 mutual discovery completes, so announces cross a clean stream")
        ->option_text("CORRUPT_EVERY")
        ->check(DECIMAL_U64);

    identity = app.add_subcommand("identity", "Identity management");
    identity->require_subcommand(0, 1);
    generate = identity->add_subcommand("generate", "Generate a new identity");
    generate->add_option("-o,--output", args.identity.output, "Output file path")->option_text("OUTPUT");
    show = identity->add_subcommand("show", "Show identity information");
    show->add_option("path", args.identity.path, "Identity file path")->option_text("PATH")->required();

    selftest = app.add_subcommand("selftest", "Run integration self-test through relay node(s)");
    auto& st = args.selftest;
    // The parser accepts an empty list as well, and selftest_command hands it to run_selftest as
    // it stands.
    selftest->add_option("targets", st.targets, "Address(es) of relay node(s) (host:port). One or two addresses")
        ->option_text("TARGETS")
        ->expected(0, 2);
    selftest->add_option("--duration", st.duration, "Test duration in seconds")
        ->option_text("DURATION")
        ->check(DECIMAL_U64)
        ->capture_default_str();
    // The check only judges the text; the library then does its own conversion into the double.
    // default_str sets what the help shows and leaves the 1.0 in SelftestArgs alone.
    selftest->add_option("--rate", st.rate, "Messages per second per direction")
        ->option_text("RATE")
        ->check(FLOAT)
        ->default_str("1");
    // Any text is accepted at this point and passed on to run_selftest unchanged.
    selftest->add_option("--mode", st.mode,
                         "Which test phases to run: all, link, packet, ratchet-basic, ratchet-enforced, "
                         "bulk-transfer, ratchet-rotation")
        ->option_text("MODE")
        ->capture_default_str();
    selftest->add_option("--messages", st.messages,
                         "Messages per direction in the ratchet exchange: ratchet-basic, ratchet-enforced "
                         "[default: 10]")
        ->option_text("MESSAGES")
        ->check(DECIMAL_U64);
    selftest->add_option("--discovery-timeout", st.discovery_timeout,
                         "Discovery timeout in seconds (Phase 2: mutual path discovery)")
        ->option_text("DISCOVERY_TIMEOUT")
        ->check(DECIMAL_U64)
        ->capture_default_str();

    connect = app.add_subcommand("connect", "Interactive session: connect to qnsd and enter command loop");
    connect->add_option("addr", args.connect.addr, "Address of the qnsd to connect to (host:port)")
        ->option_text("ADDR")
        ->required();
    connect->add_option("--identity", args.connect.identity, "Path to identity file (default: generate ephemeral)")
        ->option_text("IDENTITY");

    diag = app.add_subcommand("diag", DIAG_ABOUT);
    formatter->long_about[diag] = DIAG_LONG_ABOUT;
    diag->add_option("--output", diag_output, "Write the bundle to this path instead of stdout")
        ->option_text("OUTPUT");
    diag->add_option("--instance-name", args.diag.instance_name,
                     "Shared-instance name to query (default: from config, else \"default\")")
        ->option_text("INSTANCE_NAME");
    diag->add_option("--event-log", diag_event_log, "Tail this structured event-log file into the bundle")
        ->option_text("EVENT_LOG");
    diag->add_flag("--no-rpc", args.diag.no_rpc, "Skip the daemon RPC queries; emit only config / versions / system")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override();

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    // The argument is a list so that nested commands can be named: `qnstest help identity show`
    // gives {"identity", "show"}.
    help->add_option("command", help_path, "The subcommand whose help to print")->option_text("COMMAND");

    // The global options fall through from the commands to the program, and
    // -V would fall with them: each command takes it itself, unlisted, to
    // refuse it.
    for (CLI::App* command : {identity, generate, show, selftest, connect, diag, help}) {
      // The empty group keeps the flag out of the command's help. The pointers are kept so that
      // the counts can be looked at after the parse.
      misplaced_version.push_back(command->add_flag("-V,--version")->group(""));
    }
  }

  std::vector<CLI::Option*> misplaced_version;

  // Must run after the parse, when the counts are known. ValidationError is a ParseError, so
  // calling this inside the same try block as the parse gives a misplaced -V the usual usage error
  // and status 2.
  void refuse_misplaced_version() const {
    for (const CLI::Option* option : misplaced_version) {
      if (option->count() > 0) {
        throw CLI::ValidationError("-V/--version", "an option of qnstest itself, not of its commands");
      }
    }
  }
};

// Prints the help of the command that `path` names, on standard output.
int print_help_of(CLI::App& app, const std::vector<std::string>& path) {
  // An empty path skips the loop and prints the program's own help. Otherwise each name is looked
  // up among the subcommands of the one before it.
  CLI::App* target = &app;
  for (const auto& name : path) {
    CLI::App* next = nullptr;
    try {
      // get_subcommand throws for an unknown name. The exception is swallowed so that `next` stays
      // null and the message below covers that case.
      next = target->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
    }
    // "help" does exist as a subcommand but is refused as a topic, with the same message as an
    // unknown name.
    if (next == nullptr || name == "help") {
      std::fprintf(stderr, "error: unrecognized subcommand '%s'\nRun with --help for more information.\n",
                   name.c_str());
      return 2;
    }
    target = next;
  }
  std::cout << target->help() << std::flush;
  return 0;
}

// The parsed command line, or the exit status when the parse ends the run.
std::expected<Args, int> parse_args(int argc, char** argv) {
  // Declared before the parser, which holds references into it, so that it is also destroyed after
  // it.
  Args args;
  Parser parser(args);
  // Running without arguments counts as a usage error: help goes to standard error with status 2,
  // whereas an explicit `--help` ends with status 0.
  if (argc <= 1) {
    std::cerr << parser.app.help();
    return std::unexpected(2);
  }
  try {
    parser.app.parse(argc, argv);
    parser.refuse_misplaced_version();
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as exceptions. exit() prints whatever belongs to each
    // and returns 0 for those two; the library's various error codes are all reduced to 2.
    const int status = parser.app.exit(e);
    return std::unexpected(status == 0 ? 0 : 2);
  }
  // A command converts to true when it appeared on the command line. `help` comes first because it
  // ends the run, so nothing else needs converting.
  if (*parser.help) return std::unexpected(print_help_of(parser.app, parser.help_path));
  if (parser.corrupt_every) args.corrupt_every = decimal(*parser.corrupt_every);
  if (*parser.identity) {
    if (!*parser.generate && !*parser.show) {
      std::cerr << parser.identity->help();
      return std::unexpected(2);
    }
    args.command = Command::Identity;
    // One of the two was given, so false means show, and the parser has already made sure that its
    // path is present.
    args.identity.generate = static_cast<bool>(*parser.generate);
  } else if (*parser.selftest) {
    args.command = Command::Selftest;
  } else if (*parser.connect) {
    args.command = Command::Connect;
  } else if (*parser.diag) {
    args.command = Command::Diag;
    if (args.config) args.diag.config_dir = fs::path(*args.config);
    if (parser.diag_output) args.diag.output = fs::path(*parser.diag_output);
    if (parser.diag_event_log) args.diag.event_log = fs::path(*parser.diag_event_log);
  } else {
    // Reached when only global options were given, as in `qnstest -v`.
    std::cerr << parser.app.help();
    return std::unexpected(2);
  }
  return args;
}

// A path as text; bytes that are not UTF-8 show as U+FFFD.
std::string lossy_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Valid characters are copied whole, and each invalid piece becomes one replacement character.
  // The loop advances by the reported length, so it relies on that length being at least 1 for
  // invalid bytes too.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = quonet_core::next_utf8_char(text, pos);
    if (c.valid) {
      out.append(text.substr(pos, c.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += c.length;
  }
  return out;
}

// Writes by length, so a zero byte inside the text does not cut the line short. Output stays in
// the stdio buffer until someone flushes it.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

CommandResult identity_generate(const std::optional<std::string>& output) {
  const quonet_core::Identity identity = quonet_core::generate_identity(quonet_core::system_random());
  print_line("Generated new identity");
  print_line("Hash: " + quonet_core::to_hex(identity.hash()));
  // Without an output path the private key is not written anywhere, and the new identity is gone
  // once this function returns.
  if (!output) {
    print_line("Public key: " + quonet_core::to_hex(quonet_core::get_public_key(identity)));
    return {};
  }
  // Pushes the hash out before the key file is written, so it has been shown even if the run ends
  // during the write.
  std::fflush(stdout);
  auto key = quonet_core::get_private_key(identity);
  if (!key) return std::unexpected(CommandError::message(std::string(quonet_core::display_text(key.error()))));
  // Written whole to a private sibling and renamed over the target: an old
  // readable file never holds the new key, and a failed write keeps the old
  // one.
  auto written = quonet_std::write_file_atomic(fs::path(*output), *key);
  // Wiped before the write result is looked at, so the buffer is cleared on failure as well.
  // Unlike a plain memset, OPENSSL_cleanse is not optimised away when the buffer is not read
  // again.
  OPENSSL_cleanse(key->data(), key->size());
  if (!written) return std::unexpected(CommandError::os(written.error().error.code));
  print_line("Saved to: " + lossy_text(*output));
  return {};
}

CommandResult identity_show(const std::string& path) {
  auto bytes = quonet_cli::qnstest::read_identity_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto identity = quonet_core::identity_from_private_key(*bytes);
  // The identity has been built from the bytes by now, so they are wiped before the error check
  // and a rejected file's contents are cleared too.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!identity) return std::unexpected(CommandError::message(std::string(quonet_core::display_text(identity.error()))));
  print_line("Identity: " + lossy_text(path));
  print_line("Hash: " + quonet_core::to_hex(identity->hash()));
  print_line("Public key: " + quonet_core::to_hex(quonet_core::get_public_key(*identity)));
  return {};
}

// A FAIL verdict ends the process with status 1 and nothing more printed.
CommandResult selftest_command(const Args& args) {
  const SelftestArgs& st = args.selftest;
  quonet_cli::selftest::SelftestOptions options;
  options.targets = st.targets;
  options.duration_secs = decimal(st.duration);
  options.rate = st.rate;
  options.mode = st.mode;
  // When the option is absent, `messages` keeps the value SelftestOptions starts with.
  if (st.messages) options.messages = decimal(*st.messages);
  options.discovery_timeout_secs = decimal(st.discovery_timeout);
  if (args.config) options.config = fs::path(*args.config);
  options.corrupt_every = args.corrupt_every;
  auto verdict = quonet_cli::selftest::run_selftest(options);
  // A run that could not give a verdict returns an error, which qnstest_entry prints. A Fail
  // verdict exits below without an "Error:" line, though both end with status 1.
  if (!verdict) return std::unexpected(CommandError::message(std::move(verdict.error())));
  if (*verdict == quonet_cli::selftest::Verdict::Fail) {
    std::fflush(stdout);
    std::exit(1);
  }
  return {};
}

CommandResult run_command(const Args& args) {
  // Each enumerator returns from its own case; the return after the switch covers only a value
  // outside the enumeration.
  switch (args.command) {
    case Command::Identity:
      return args.identity.generate ? identity_generate(args.identity.output) : identity_show(args.identity.path);
    case Command::Selftest:
      return selftest_command(args);
    case Command::Connect:
      return quonet_cli::qnstest::run_connect(args.corrupt_every, args.connect.addr, args.connect.identity);
    case Command::Diag:
      return quonet_cli::run_diag(args.diag);
  }
  return {};
}

int qnstest_entry(int argc, char** argv) {
  auto args = parse_args(argc, argv);
  // Carries the status chosen by parse_args: 0 after help or version, 2 for a usage error.
  // Failures of the command itself give 1 further down.
  if (!args) return args.error();
  // Has to follow the parse, since --verbose decides the level, and comes before the command runs.
  quonet_std::build_logging(args->verbose ? "debug" : "info");
  // Printed for whichever command was given. It goes to standard error, so it does not mix with
  // results on standard output.
  if (args->corrupt_every) {
    std::fprintf(stderr, "WARNING: Fault injection active: corrupting ~1 byte per %llu bytes\n",
                 static_cast<unsigned long long>(*args->corrupt_every));
  }
  CommandResult result;
  // Turns an exception from a command into the same kind of error that commands return, so both
  // are reported in one place.
  try {
    result = run_command(*args);
  } catch (const std::exception& e) {
    result = std::unexpected(CommandError::message(e.what()));
  }
  // Standard output is buffered separately from standard error; flushing first puts the command's
  // results ahead of the error line when both go to the same terminal.
  std::fflush(stdout);
  if (!result) {
    const std::string line = "Error: " + quonet_cli::debug_rendering(result.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return qnstest_entry(argc, argv); }
