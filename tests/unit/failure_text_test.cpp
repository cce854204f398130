/*
 * Table-driven checks of how a raw error message becomes a failure kind, then German advice for
 * the sync and the login view, and how a reply with markup becomes plain text. Inputs are
 * assembled with status_text and os_error_message where those helpers supply the wording, so the
 * classifier is tested against what they really produce. The tests share no state: each walks its
 * own table, and the trace names the row that failed.
 */
#include "main/failure_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "api_client/http_text.hpp"
#include "common/os_error.hpp"

namespace orbitfolio {
namespace {

// Messages as the core words them; built with the core's own helpers where it has them.
TEST(FailureText, ClassifiesTheCoresMessages) {
  // A matching start is not enough to decide the kind: "error reading response body" counts as
  // no_connection on its own, but as other once the byte limit follows it. Codes group as well:
  // 401 and 403 are signed_out, 500 and 503 are service_unavailable, and 404 falls through to
  // other.
  const struct {
    std::string message;
    FailureKind kind;
  } cases[] = {
      {"error sending request for url (http://127.0.0.1:29110/api/cloud/changes?customer_id=42&since=301)",
       FailureKind::no_connection},
      {"error reading response body for url (http://127.0.0.1:29110/api/cloud/changes)",
       FailureKind::no_connection},
      {"error reading response body for url (http://x/api/cloud/changes): more than 1073741824 bytes",
       FailureKind::other},
      {"changes failed: " + status_text(401), FailureKind::signed_out},
      {"download failed: " + status_text(403), FailureKind::signed_out},
      {"Login fehlgeschlagen (" + status_text(401) + "): <html><body><h1>401</h1></body></html>",
       FailureKind::signed_out},
      {"changes failed: " + status_text(503), FailureKind::service_unavailable},
      {"upload failed: " + status_text(500), FailureKind::service_unavailable},
      {"changes failed: " + status_text(404), FailureKind::other},
      {"Sync-Ordner nicht gefunden: /home/a/Orbitfolio-Cloud. Ist das Laufwerk eingebunden? Ein anderer "
       "Ordner wird über eine neue Anmeldung gewählt.",
       FailureKind::folder_missing},
      {"Der Sync-Ordner /media/usb/Cloud ist nicht mehr der Ordner, der zuletzt synchronisiert wurde (leer, "
       "ersetzt oder nicht eingebunden). Es wurde nichts verändert.",
       FailureKind::folder_replaced},
      {"/home/a/Cloud/company/x.bin: " + os_error_message(ENOSPC), FailureKind::disk_full},
      {"database or disk is full: " + os_error_message(EDQUOT), FailureKind::disk_full},
      {"Sperrdatei /home/a/.config/orbitfolio-cloud-sync/sync.lock lässt sich nicht öffnen: " +
           os_error_message(EACCES),
       FailureKind::permission},
      {os_error_message(EROFS), FailureKind::permission},
      {"Couldn't access platform secure storage: the item is locked", FailureKind::keyring},
      {"Platform secure storage failure: there is no default collection", FailureKind::keyring},
      {"error decoding response body", FailureKind::other},
      {"Sync abgebrochen", FailureKind::other},
      {"", FailureKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Several system errors share a kind: ENOSPC and EDQUOT are both disk_full, EACCES and EROFS
    // both permission. They must be found behind a path or other text as well as alone. The empty
    // message is valid input and gives other.
    EXPECT_EQ(failure_kind(c.message), c.kind);
  }
}

TEST(FailureText, SaysWhatToDoInGerman) {
  const struct {
    std::string message;
    // An empty text skips the sync check for that row, as in the 429 case.
    const char* sync;
    // Here nullptr skips the check, while an empty text is a real expectation: for the message
    // about an absolute folder path, plain_login_failure must answer with nothing.
    const char* login;
  } cases[] = {
      {"error sending request for url (http://127.0.0.1:29110/api/cloud/auth/login)",
       "Keine Verbindung zum Orbitfolio-Dienst – neuer Versuch in 30 Sekunden",
       "Keine Verbindung zum Orbitfolio-Dienst – prüfe deine Internetverbindung und versuche es erneut"},
      {"changes failed: " + status_text(401), "Anmeldung abgelaufen – bitte neu anmelden", nullptr},
      {"Login fehlgeschlagen (" + status_text(401) +
           "): <html><body><h1>401 Unauthorized</h1>\n  <p>Ungültige&nbsp;Zugangsdaten &amp; "
           "mehr</p></body></html>",
       "Anmeldung abgelaufen – bitte neu anmelden",
       "E-Mail-Adresse oder App-Passwort stimmt nicht – prüfe beide Angaben. Der Dienst meldet: 401 "
       "Unauthorized Ungültige Zugangsdaten & mehr"},
      {"Login fehlgeschlagen (" + status_text(429) + "): slow down", "",
       "Die Anmeldung wurde abgelehnt. Der Dienst meldet: slow down"},
      {"changes failed: " + status_text(502),
       "Der Orbitfolio-Dienst ist gerade nicht verfügbar – neuer Versuch in 30 Sekunden",
       "Der Orbitfolio-Dienst ist gerade nicht verfügbar – versuche es in ein paar Minuten erneut"},
      {"x: " + os_error_message(ENOSPC),
       "Kein Speicherplatz mehr frei – schaffe Platz auf dem Datenträger, dann geht es weiter", nullptr},
      {"Bitte einen absoluten Ordnerpfad angeben (z. B. /home/name/Orbitfolio).",
       "Synchronisierung fehlgeschlagen – neuer Versuch in 30 Sekunden, Einzelheiten im Fenster", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (*c.sync != '\0') {
      EXPECT_EQ(plain_sync_failure(c.message), c.sync);
    }
    if (c.login != nullptr) {
      // The same 401 reads differently by caller: an expired session during a sync, wrong
      // credentials during a login. The login text also carries the service's reply with its
      // markup removed, so these rows depend on the stripping tested below.
      EXPECT_EQ(plain_login_failure(c.message), c.login);
    }
  }
}

TEST(FailureText, StripsMarkupForScreenReaders) {
  const struct {
    const char* html;
    const char* text;
  } cases[] = {
      {"<html><body><h1>401 Unauthorized</h1><p>Ungültige Zugangsdaten</p></body></html>",
       "401 Unauthorized Ungültige Zugangsdaten"},
      {"<head><style>p { color: red }</style><script>alert('<b>')</script></head><P>Nur das</P>", "Nur das"},
      {"  plain\r\n\ttext  ", "plain text"},
      {"a &lt;b&gt; &quot;c&quot; &#39;d&#39; &unknown;", "a <b> \"c\" 'd' &unknown;"},
      {"unclosed <b", "unclosed"},
      {"<SCRIPT>never closed", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    // Tags separate words, runs of whitespace shrink to one space and the ends are trimmed. The
    // contents of style and script go entirely, even when a script holds a tag in a string or is
    // never closed. Known entities are decoded without being stripped again, so "&lt;b&gt;" ends
    // as "<b>", while an unknown entity stays as written.
    EXPECT_EQ(text_without_markup(c.html), c.text);
  }
}

}  // namespace
}  // namespace orbitfolio
