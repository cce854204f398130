#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/web_view.hpp"

namespace orbitfolio::platform {
namespace {

constexpr const char* kModuleName = "orbitfolio-cloud-sync-web.so";

// The build tree keeps the module beside the program; an installed program finds it at
// ORBITFOLIO_WEB_MODULE_FROM_BINDIR, relative to its own directory.
Result<MakeWebViewFunction> load_module() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"/proc/self/exe: " + ec.message()};
  const auto dir = program.parent_path();
  std::string reasons;
  for (const auto& candidate : {dir / kModuleName, dir / ORBITFOLIO_WEB_MODULE_FROM_BINDIR}) {
    if (!std::filesystem::exists(candidate, ec)) {
      reasons += (reasons.empty() ? "" : "; ") + candidate.string() + " is missing";
      continue;
    }
    void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = dlerror();
      return Error{why != nullptr ? why : candidate.string()};
    }
    auto* make = reinterpret_cast<MakeWebViewFunction>(dlsym(module, kMakeWebViewSymbol));
    if (make == nullptr) return Error{candidate.string() + " lacks " + kMakeWebViewSymbol};
    return make;
  }
  return Error{reasons};
}

}  // namespace

Result<WebViewParts> make_web_view(const WebViewRequest& request) {
  static Result<MakeWebViewFunction> make = load_module();
  if (!make) return Error{"the page module cannot be loaded: " + make.error()};
  WebViewParts parts;
  std::string error;
  if (!(*make)(&request, &parts, &error)) return Error{error};
  return parts;
}

}  // namespace orbitfolio::platform
