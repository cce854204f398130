// The page calls commands by name with an argument object that arrives as JSON text. Any page
// script can send anything, so every name and argument text must give a well-formed answer:
// valid JSON (the bridge hands it to the page as a value) or an error message, never a crash,
// and an accepted configuration must be the one that is stored and reported back.
// Commands that reach the network or the keyring (login, logout, run_sync_now) are left out.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/strict_json.hpp"
#include "common/utf8.hpp"
#include "config/app_config.hpp"
#include "fuzz_check.hpp"
#include "main/commands.hpp"

using namespace orbitfolio;

namespace {

std::shared_ptr<AppState> g_state;
CommandHandler* g_handler = nullptr;

bool leaves_the_process(const std::string& name) {
  return name == "login" || name == "logout" || name == "run_sync_now";
}

// A cfg object from the input, mostly close to the real shape so that the decoder's deeper
// branches are reached, sometimes any text at all.
std::string config_args(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeRemainingBytesAsString();
  std::string cfg = "{\"customer_id\":" + std::to_string(in.ConsumeIntegral<uint64_t>()) +
                    ",\"username\":" + json_quote(utf8_lossy(in.ConsumeRandomLengthString(40))) +
                    ",\"local_folder\":" + json_quote(utf8_lossy(in.ConsumeRandomLengthString(80))) +
                    ",\"sync_company\":" + (in.ConsumeBool() ? "true" : "false") +
                    ",\"last_seen_revision\":" + std::to_string(in.ConsumeIntegral<int64_t>());
  // Whatever is left goes in raw: extra keys, duplicates, wrong types, broken text.
  cfg += in.ConsumeRemainingBytesAsString();
  cfg += "}";
  return "{\"cfg\":" + cfg + "}";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/orbitfolio-fuzz-home-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  ::setenv("HOME", pattern, 1);
  static const std::filesystem::path home = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  });
  ::unsetenv("APPDATA");
  g_state = std::make_shared<AppState>(std::make_shared<SyncProgress>(), AppConfig::load());
  g_handler = new CommandHandler(g_state, CommandEnvironment{"http://127.0.0.1:9", {}, {}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kNames[] = {"get_config", "save_config", "default_local_folder", "sync_status",
                                       "server_url", "cancel_sync", "hide_to_tray",         "save_config"};
  const size_t pick = in.ConsumeIntegralInRange<size_t>(0, std::size(kNames));
  // The bridge takes the name from a JavaScript string, so it always arrives as UTF-8.
  std::string name = pick < std::size(kNames) ? kNames[pick] : utf8_lossy(in.ConsumeRandomLengthString(24));
  if (leaves_the_process(name)) return 0;
  const std::string args = name == "save_config" ? config_args(in) : in.ConsumeRemainingBytesAsString();

  const AppConfig before = g_state->config->copy();
  const CommandReply reply = g_handler->call(name, args);
  if (!reply.ok) {
    fuzz::check(!reply.message.empty(), "a failure has a message");
    fuzz::check(is_valid_utf8(reply.message), "a failure message is UTF-8", reply.message);
    if (name == "save_config") {
      fuzz::check(g_state->config->copy() == before, "a refused configuration changes nothing");
    }
    return 0;
  }
  fuzz::check(is_valid_utf8(reply.json), "an answer is UTF-8", reply.json);
  auto value = parse_strict_json(reply.json);
  fuzz::check(value.has_value(), "an answer is one JSON value", reply.json);

  if (name == "save_config") {
    fuzz::check(value->is_null(), "save_config answers null", reply.json);
    const AppConfig live = g_state->config->copy();
    fuzz::check(AppConfig::load() == live, "the saved file holds the live configuration");
    const CommandReply shown = g_handler->call("get_config", "{}");
    fuzz::check(shown.ok && shown.json == to_compact_json(live), "get_config shows what was saved",
                shown.json);
  } else if (name == "get_config") {
    auto decoded = config_from_json(*value);
    fuzz::check(decoded.has_value() && *decoded == g_state->config->copy(), "get_config shows the live value",
                reply.json);
  }
  return 0;
}
