#pragma once

// The bearer token in the desktop's Secret Service (libsecret), one item per account:
// attributes service = "orbitfolio-cloud-sync", username = the configured e-mail address,
// target = "default", application = our identifier. Items of other programs with the same
// service and account and no target are matched too. Each call opens its own connection and
// blocks its thread until the service answers (an unlock prompt can take as long as the
// user does); call it off the main thread. The secret is never logged or written elsewhere.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "config/app_config.hpp"

namespace orbitfolio {

inline constexpr const char* kSecretServiceName = "orbitfolio-cloud-sync";
inline constexpr const char* kSecretApplication = "com.orbitfolio.CloudSync";

// The stored token. Errors: "No matching entry found in secure storage", the ambiguity
// message "Entry is matched by {} credendials: {}", "Password cannot be UTF-8 encoded",
// "Couldn't access platform secure storage: {}", "Platform secure storage failure: {}".
Result<std::string> app_password(const AppConfig& config);
// Replaces the secret of the one matching item, or creates the item in the collection with the
// alias "default". A failure leaves any previous secret in place.
Result<void> store_app_password(const AppConfig& config, std::string_view secret);
// Deletes every matching item. Nothing found, or no Secret Service on the bus at all, counts
// as done; a search or a deletion that fails (a locked store that stays locked, say) is an
// error with the messages of app_password, and items not yet deleted then stay.
Result<void> clear_app_password(const AppConfig& config);

}  // namespace orbitfolio
