#pragma once

// Plain German for the failures that the core reports in its own terms ("error sending request
// for url (…)", "changes failed: 503 Service Unavailable", "No space left on device (os error
// 28)"). The core's message stays what the page's status line and standard error carry; these
// sentences are what a person reads in the tray, the notifications and the page's hint line:
// what happened, and what to do about it. No GTK here.

#include <string>
#include <string_view>

namespace orbitfolio {

enum class FailureKind {
  no_connection,        // name resolution, connect, TLS, time-out, a connection cut mid-answer
  signed_out,           // the service refused the token or the sign-in (401, 403)
  service_unavailable,  // the service answered 5xx
  folder_missing,       // the sync folder is not there (unmounted drive, deleted)
  folder_replaced,      // a folder stands where the synced one was, but it is another one
  disk_full,            // ENOSPC, EDQUOT
  permission,           // EACCES, EPERM
  keyring,              // the desktop's secret store is locked or missing
  other,
};

// Decides by the message's own shape: the transport prefix, the three-digit status after
// "failed: " or "Login fehlgeschlagen (", the "(os error N)" suffix, the folder messages.
FailureKind failure_kind(std::string_view message);

// One sentence for a run that failed with `message`: "Keine Verbindung zum Orbitfolio-Dienst –
// neuer Versuch in 30 Sekunden", "Anmeldung abgelaufen – bitte neu anmelden", …
std::string plain_sync_failure(std::string_view message);

// The same for a sign-in that failed with `message`; a refusal carries the service's own text
// without its markup. Empty when the message needs no other words (the command's own German
// texts).
std::string plain_login_failure(std::string_view message);

// Tags (and the content of script and style elements) removed, the common character references
// decoded, white space collapsed to single blanks, trimmed: what a service's HTML error page says
// in words, fit for a screen reader.
std::string text_without_markup(std::string_view html);

}  // namespace orbitfolio
