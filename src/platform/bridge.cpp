#include "platform/bridge.hpp"

#include <sys/random.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/folder_commands.hpp"
#include "platform/main_thread.hpp"
#include "platform/web_context.hpp"

namespace orbitfolio::platform {
namespace {

constexpr const char* kHandlerName = "orbitfolio";
constexpr const char* kKeyPlaceholder = "@KEY@";

// Runs before the page's own script, in the top frame only. The handler is captured here so
// that the page cannot swap it later, and WebKit's Error objects are turned into the plain
// message strings that the page expects from a rejected call. A result arrives as the JSON
// text the core wrote and is parsed here: a value that crossed to the web process as a JS
// object would not keep the order of its keys.
//
// WebKit offers the message handler to every frame, and its signal does not say which frame
// posted. So every call carries a key that only this script knows: a frame (an about:blank
// one the page made, say) that posts to the handler itself is refused.
constexpr const char* kBridgeScript = R"((() => {
  const key = "@KEY@";
  const handler = window.webkit.messageHandlers.orbitfolio;
  const post = handler.postMessage;
  const apply = Reflect.apply;
  const parse = JSON.parse;
  const plain = (e) => (e !== null && typeof e === "object" && "message" in e) ? String(e.message) : e;
  const invoke = (name, args) => {
    const call = args === undefined ? { name: String(name), key } : { name: String(name), args, key };
    let sent;
    try {
      sent = apply(post, handler, [call]);
    } catch (e) {
      return Promise.reject(plain(e));
    }
    return sent.then((text) => {
      try {
        return parse(text);
      } catch (e) {
        throw plain(e);
      }
    }, (e) => { throw plain(e); });
  };
  Object.defineProperty(window, "__ORBITFOLIO__", {
    value: Object.freeze({ core: Object.freeze({ invoke }) }),
    writable: false, enumerable: false, configurable: false,
  });
})();)";

// One page call waiting for its answer. WebKit objects may be touched only on the main thread,
// but the last owner may be a worker: then the release is handed to the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    auto release = [reply = reply_, js = js_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (on_main_thread()) {
      release();
    } else {
      post_to_main(release);
    }
  }

  // Main thread.
  void answer(const CommandReply& outcome) {
    if (!outcome.ok) {
      webkit_script_message_reply_return_error_message(reply_, outcome.message.c_str());
      return;
    }
    // The text itself, not a value parsed from it: see the injected script.
    JSCValue* value = jsc_value_new_string(js_, outcome.json.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

struct Bridge {
  WebKitWebView* view;
  CommandDispatcher dispatcher;
  std::shared_ptr<CallingWindow> window;
  std::string key;  // known to the injected script alone
};

// 128 bits from the kernel's generator, as hex; nullopt when it gives none.
std::optional<std::string> new_key() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// The property as text, or nullopt when it is absent or not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  if (value != nullptr && jsc_value_is_string(value)) {
    gchar* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  if (value != nullptr) g_object_unref(value);
  return text;
}

// The argument object as JSON text; empty when the page sent none.
std::string args_json(JSCValue* message) {
  JSCValue* args = jsc_value_object_get_property(message, "args");
  std::string text;
  if (args != nullptr && !jsc_value_is_undefined(args)) {
    gchar* raw = jsc_value_to_json(args, 0);
    if (raw != nullptr) text = raw;
    g_free(raw);
  }
  if (args != nullptr) g_object_unref(args);
  return text;
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                 gpointer data) {
  const auto& bridge = *static_cast<const Bridge*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  try {
    // Checked at call time, not at injection: the page that calls is the one shown now.
    if (!is_own_uri(webkit_web_view_get_uri(bridge.view))) {
      pending->answer(
          {.ok = false, .json = {}, .message = "call refused: the page is not the program's own"});
      return TRUE;
    }
    const auto key = jsc_value_is_object(message) ? string_property(message, "key") : std::nullopt;
    if (key != bridge.key) {
      pending->answer({.ok = false, .json = {}, .message = "call refused: not from the page's main frame"});
      return TRUE;
    }
    const auto name = jsc_value_is_object(message) ? string_property(message, "name") : std::nullopt;
    if (!name) {
      pending->answer({.ok = false, .json = {}, .message = "call refused: no command name"});
      return TRUE;
    }
    auto answer = [pending](CommandReply outcome) {
      post_to_main([pending, outcome = std::move(outcome)] { pending->answer(outcome); });
    };
    if (*name == kChooseFolderCommand) {
      choose_folder(GTK_WIDGET(bridge.view), args_json(message), std::move(answer));
      return TRUE;
    }
    if (*name == kOpenFileCommand || *name == kShowInFolderCommand) {
      open_synced_file(bridge.dispatcher, bridge.window, args_json(message), *name == kShowInFolderCommand,
                       std::move(answer));
      return TRUE;
    }
    if (*name == kOpenFolderCommand) {
      open_sync_folder(bridge.dispatcher, bridge.window, std::move(answer));
      return TRUE;
    }
    const bool taken =
        bridge.dispatcher && bridge.dispatcher(*name, args_json(message), bridge.window, std::move(answer));
    if (!taken) pending->answer({.ok = false, .json = {}, .message = command_not_found(*name)});
  } catch (const std::exception& e) {
    pending->answer({.ok = false, .json = {}, .message = e.what()});
  }
  return TRUE;
}

}  // namespace

bool install_bridge(WebKitUserContentManager* content, WebKitWebView* view,
                    const CommandDispatcher& dispatcher, std::shared_ptr<CallingWindow> window) {
  std::optional<std::string> made = new_key();
  if (!made) return false;
  std::string key = std::move(*made);
  std::string source = kBridgeScript;
  source.replace(source.find(kKeyPlaceholder), std::string_view(kKeyPlaceholder).size(), key);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* bridge = new Bridge{view, dispatcher, std::move(window), std::move(key)};
  g_signal_connect_data(
      content, "script-message-with-reply-received::orbitfolio", G_CALLBACK(on_call), bridge,
      [](gpointer data, GClosure*) { delete static_cast<Bridge*>(data); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  return true;
}

}  // namespace orbitfolio::platform
