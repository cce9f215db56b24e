// The table of bound methods: each takes the page's JSON array of arguments,
// checks that they fit, calls the method and gives its result as JSON.
#include <limits>
#include <type_traits>

#include "app/app.h"
#include "config/json.h"
#include "engine/engine.h"
#include "items/service.h"
#include "state/json.h"
#include "state/state.h"
#include "store/store.h"

namespace orv::app {
namespace {

using json = nlohmann::json;
using shell::BoundMethod;

// Builds the count phrase used in arity errors: 1 gives "1 argument", while 0 gives "0 arguments"
// and 2 gives "2 arguments".
std::string plural(std::size_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); }

// Every bound method calls this before it reads any argument, so the index readers below can rely
// on the array holding exactly n elements. An object is refused with its type name ("got object"),
// and [1,2] where one argument is wanted gives "takes 1 argument (got 2)".
Result<void> arity(const json& args, std::size_t n) {
  if (!args.is_array()) return Fail(std::string("arguments must be a JSON array (got ") + args.type_name() + ")");
  if (args.size() != n) return Fail("takes " + plural(n) + " (got " + std::to_string(args.size()) + ")");
  return {};
}

// The index is zero-based but the message is one-based, so index 0 is reported as "argument 1".
// The message names the JSON type that was received.
std::unexpected<Error> badArg(std::size_t i, const char* want, const json& got) {
  return Fail("argument " + std::to_string(i + 1) + " must be " + want + " (got " + got.type_name() + ")");
}

// Like stringArg, this does no conversion between JSON types, so the string "true" or the number 1
// is refused. It assumes arity has already confirmed that index i exists.
Result<bool> boolArg(const json& args, std::size_t i) {
  if (!args[i].is_boolean()) return badArg(i, "a boolean", args[i]);
  return args[i].get<bool>();
}

Result<std::string> stringArg(const json& args, std::size_t i) {
  if (!args[i].is_string()) return badArg(i, "a string", args[i]);
  return args[i].get<std::string>();
}

// The JSON library keeps non-negative whole numbers as unsigned. An unsigned value above
// INT64_MAX, such as 9223372036854775808, is refused here instead of wrapping to a negative
// number. Floats, even 2.0, fail both integer tests and are refused as "a whole number".
Result<std::int64_t> int64Arg(const json& args, std::size_t i) {
  const json& v = args[i];
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return badArg(i, "a whole number in range", v);
    }
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return badArg(i, "a whole number", v);
}

// Narrows a checked int64 to int. For example, 3000000000 passes int64Arg but is above 2147483647,
// so it is refused, and the message names the type of the original JSON value.
Result<int> intArg(const json& args, std::size_t i) {
  auto n = int64Arg(args, i);
  // The error already names the argument, so it is passed through unchanged.
  if (!n) return std::unexpected(n.error());
  if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    return badArg(i, "a whole number in range", args[i]);
  }
  return static_cast<int>(*n);
}

// The activity kinds the page offers.
Result<std::string> kindArg(const json& args, std::size_t i) {
  auto kind = stringArg(args, i);
  if (!kind) return kind;
  // The comparison is exact, so a different case or extra spaces fail. The value received is
  // quoted back in the message.
  if (*kind != usersync::kKindGathering && *kind != usersync::kKindDungeon && *kind != usersync::kKindLoot) {
    return Fail("argument " + std::to_string(i + 1) + " must be \"gathering\", \"dungeon\" or \"loot\" (got \"" +
                *kind + "\")");
  }
  return kind;
}

// A method without arguments; a void method gives null.
template <class F>
BoundMethod noArgs(F fn) {
  // The handler keeps its own copy of fn. Every call checks for an empty array first, so a method
  // that takes no arguments still refuses [1].
  return [fn](const json& args) -> Result<json> {
    if (auto ok = arity(args, 0); !ok) return std::unexpected(ok.error());
    // The branch is chosen at compile time. Void methods return JSON null so the page always
    // receives a value. Other results go through the JSON library's conversion, which must exist
    // for the return type.
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      fn();
      return json(nullptr);
    } else {
      return json(fn());
    }
  };
}

}  // namespace

// Builds the table from method name to handler, keyed by the names the page calls. Each handler
// captures this, so the App must outlive the table that is returned.
shell::Bindings App::Bindings() {
  shell::Bindings b;
  b["AuthEnabled"] = noArgs([this] { return AuthEnabled(); });
  b["ClearLoot"] = noArgs([this] { ClearLoot(); });
  b["GetCaptureDiagnostics"] = noArgs([this] { return GetCaptureDiagnostics(); });
  b["GetCombat"] = noArgs([this] { return GetCombat(); });
  b["GetUnknownServers"] = noArgs([this] { return GetUnknownServers(); });
  // The configuration is converted explicitly with config::ToJSON rather than through an implicit
  // conversion.
  b["GetConfig"] = noArgs([this] { return json(config::ToJSON(GetConfig())); });
  b["GetDetectedCharacters"] = noArgs([this] { return GetDetectedCharacters(); });
  b["GetDevices"] = noArgs([this] { return GetDevices(); });
  b["GetFeed"] = noArgs([this] { return GetFeed(); });
  b["GetGathering"] = noArgs([this] { return GetGathering(); });
  b["GetLogs"] = noArgs([this] { return GetLogs(); });
  b["GetLoot"] = noArgs([this] { return GetLoot(); });
  b["GetMails"] = noArgs([this] { return GetMails(); });
  b["GetParty"] = noArgs([this] { return GetParty(); });
  b["GetSessions"] = noArgs([this] { return GetSessions(); });
  b["GetSnapshot"] = noArgs([this] { return json(GetSnapshot()); });
  b["GetStats"] = noArgs([this] { return json(GetStats()); });
  b["GetTrades"] = noArgs([this] { return GetTrades(); });
  b["GetUpdateInfo"] = noArgs([this] { return json(GetUpdateInfo()); });
  b["GetUser"] = noArgs([this] { return json(GetUser()); });
  b["GetUserStats"] = noArgs([this] { return json(GetUserStats()); });
  b["HideToTray"] = noArgs([this] { HideToTray(); });
  b["IsCapturing"] = noArgs([this] { return IsCapturing(); });
  b["ItemsLoaded"] = noArgs([this] { return ItemsLoaded(); });
  b["Login"] = noArgs([this] { return Login(); });
  b["Logout"] = noArgs([this] { Logout(); });
  b["OpenMiniMeter"] = noArgs([this] { return OpenMiniMeter(); });
  b["OpenConfigFolder"] = noArgs([this] { OpenConfigFolder(); });
  b["OpenNpcapDownload"] = noArgs([this] { OpenNpcapDownload(); });
  b["OpenUpdateDownload"] = noArgs([this] { OpenUpdateDownload(); });
  b["QuitApp"] = noArgs([this] { QuitApp(); });
  b["ResetCombat"] = noArgs([this] { ResetCombat(); });
  b["ResetGathering"] = noArgs([this] { ResetGathering(); });
  b["RetryCapture"] = noArgs([this] { RetryCapture(); });

  // Starts from the configuration held now, so a partial object acts as a merge over it.
  // SaveConfig runs only when DecodeOver returns no error, and its result is returned as JSON.
  b["SaveConfig"] = [this](const json& args) -> Result<json> {
    if (auto ok = arity(args, 1); !ok) return std::unexpected(ok.error());
    if (!args[0].is_object()) return badArg(0, "a configuration object", args[0]);
    // Absent keys keep the value held now; a key of the wrong type refuses the whole call.
    config::Config cfg = GetConfig();
    if (auto err = config::DecodeOver(args[0], cfg)) return std::unexpected(*err);
    return json(SaveConfig(cfg));
  };
  b["PutOffUpdate"] = [this](const json& args) -> Result<json> {
    if (auto ok = arity(args, 1); !ok) return std::unexpected(ok.error());
    auto version = stringArg(args, 0);
    if (!version) return std::unexpected(version.error());
    // size() counts bytes, so for a non-ASCII version string the 64-unit limit is reached in fewer
    // than 64 characters.
    if (version->size() > 64) return Fail("argument 1 must be a version of at most 64 characters");
    PutOffUpdate(*version);
    return json(nullptr);
  };
  // StartSession and StopSession share kindArg, so a kind outside the three listed never reaches
  // either method.
  b["StartSession"] = [this](const json& args) -> Result<json> {
    if (auto ok = arity(args, 1); !ok) return std::unexpected(ok.error());
    auto kind = kindArg(args, 0);
    if (!kind) return std::unexpected(kind.error());
    StartSession(*kind);
    return json(nullptr);
  };
  b["StopSession"] = [this](const json& args) -> Result<json> {
    if (auto ok = arity(args, 1); !ok) return std::unexpected(ok.error());
    auto kind = kindArg(args, 0);
    if (!kind) return std::unexpected(kind.error());
    StopSession(*kind);
    return json(nullptr);
  };
  // The arguments are checked in order: server as int, name as string, fame as int64. Only the
  // first bad one is reported; the arguments after it are not checked.
  b["SubmitVerification"] = [this](const json& args) -> Result<json> {
    if (auto ok = arity(args, 3); !ok) return std::unexpected(ok.error());
    auto server = intArg(args, 0);
    if (!server) return std::unexpected(server.error());
    auto name = stringArg(args, 1);
    if (!name) return std::unexpected(name.error());
    auto fame = int64Arg(args, 2);
    if (!fame) return std::unexpected(fame.error());
    return json(SubmitVerification(*server, *name, *fame));
  };
  // The offset is accepted as int64 but the limit only as int. GetEncounterHistory's own errors,
  // such as the database not being open, are passed through as they are.
  b["GetEncounterHistory"] = [this](const json& args) -> Result<json> {
    if (auto ok = arity(args, 3); !ok) return std::unexpected(ok.error());
    auto offset = int64Arg(args, 0);
    if (!offset) return std::unexpected(offset.error());
    auto limit = intArg(args, 1);
    if (!limit) return std::unexpected(limit.error());
    auto filter = stringArg(args, 2);
    if (!filter) return std::unexpected(filter.error());
    return GetEncounterHistory(*offset, *limit, *filter);
  };
  b["GetStoredEncounter"] = [this](const json& args) -> Result<json> {
    if (auto ok = arity(args, 1); !ok) return std::unexpected(ok.error());
    auto id = int64Arg(args, 0);
    if (!id) return std::unexpected(id.error());
    return GetStoredEncounter(*id);
  };
  // The Result<void> is mapped to JSON null on success, and its error is passed through otherwise.
  b["DeleteStoredEncounter"] = [this](const json& args) -> Result<json> {
    if (auto ok = arity(args, 1); !ok) return std::unexpected(ok.error());
    auto id = int64Arg(args, 0);
    if (!id) return std::unexpected(id.error());
    if (auto r = DeleteStoredEncounter(*id); !r) return std::unexpected(r.error());
    return json(nullptr);
  };
  // Here the kind is only checked to be a string; ExportCsv itself refuses names it does not know.
  b["ExportCsv"] = [this](const json& args) -> Result<json> {
    if (auto ok = arity(args, 2); !ok) return std::unexpected(ok.error());
    auto kind = stringArg(args, 0);
    if (!kind) return std::unexpected(kind.error());
    auto id = int64Arg(args, 1);
    if (!id) return std::unexpected(id.error());
    return ExportCsv(*kind, *id);
  };
  // Only a JSON boolean is accepted; 1 or "true" are refused by boolArg.
  b["ToggleCapture"] = [this](const json& args) -> Result<json> {
    if (auto ok = arity(args, 1); !ok) return std::unexpected(ok.error());
    auto on = boolArg(args, 0);
    if (!on) return std::unexpected(on.error());
    ToggleCapture(*on);
    return json(nullptr);
  };
  return b;
}

}  // namespace orv::app
