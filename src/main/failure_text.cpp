/*
 * Turns the raw error text of a sync run or a login into a German sentence for the user.
 * failure_kind sorts a message into a kind by its fixed opening words, then by an HTTP status,
 * then by an operating system error number, and the two plain_ functions choose the sentence from
 * that kind. A rejected login also quotes the service's answer, which text_without_markup first
 * reduces from HTML to one line of text. The functions keep no state between calls. The matched
 * phrases must agree letter for letter with the texts where the errors are made, or a failure
 * falls back to a less specific kind.
 */
#include "main/failure_text.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace orbitfolio {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The three digits right after `prefix`, when they stand there.
std::optional<int> status_after(std::string_view message, std::string_view prefix) {
  // Only the first place where the prefix stands is tried; if no three digits follow there, a
  // later one is not looked at. "changes failed: 503 …" builds 5, 50, 503.
  const auto at = message.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = message.substr(at + prefix.size());
  // Keeps the loop below from reading past the end of a message cut off right after the prefix.
  if (rest.size() < 3) return std::nullopt;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    code = code * 10 + (rest[i] - '0');
  }
  return code;
}

// The HTTP status of "changes failed: 503 …", "upload failed: 412 …" and the login's
// "Login fehlgeschlagen (401 Unauthorized): …".
std::optional<int> http_status(std::string_view message) {
  if (auto code = status_after(message, "failed: ")) return code;
  return status_after(message, "Login fehlgeschlagen (");
}

// The number of the last "(os error N)" in the message: the innermost cause is named last.
std::optional<int> os_error(std::string_view message) {
  constexpr std::string_view kMark = "(os error ";
  const auto at = message.rfind(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  int value = 0;
  bool digits = false;
  // Reading stops at the first character that is no digit, normally the closing bracket: "(os
  // error 28)" gives 2, then 28, which is ENOSPC on Linux.
  for (const char c : message.substr(at + kMark.size())) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    digits = true;
  }
  // Without this, a mark with no number behind it would pass as error 0.
  if (!digits) return std::nullopt;
  return value;
}

bool is_transport_failure(std::string_view message) {
  if (message.starts_with("error sending request for url")) return true;
  // A body cut off by the network, not one refused for its size.
  return message.starts_with("error reading response body for url") && !contains(message, "): more than");
}

// An empty result means that the number says nothing the user could act on; failure_kind then
// answers `other`.
std::optional<FailureKind> kind_of_os_error(int value) {
  switch (value) {
    case ENOSPC:
    case EDQUOT:
      return FailureKind::disk_full;
    case EACCES:
    case EPERM:
    case EROFS:
      return FailureKind::permission;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ECONNREFUSED:
    case ETIMEDOUT:
      return FailureKind::no_connection;
    default:
      return std::nullopt;
  }
}

// Appends text with each run of blanks reduced to one space, also across calls, because it looks
// at the end of `out`. Blanks before the first word are dropped, so at most one space can be left
// over, at the end.
void append_collapsed(std::string& out, std::string_view text) {
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
}

// "&amp;" and its kin at the start of `text`; the decoded text and how much was used.
std::optional<std::pair<std::string, size_t>> character_reference(std::string_view text) {
  // Names match in exactly this spelling. The caller keeps the "&" of an unlisted reference as
  // ordinary text.
  static const struct {
    std::string_view name;
    const char* value;
  } kNamed[] = {{"&amp;", "&"}, {"&lt;", "<"},   {"&gt;", ">"},  {"&quot;", "\""},
                {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}};
  for (const auto& named : kNamed) {
    if (text.starts_with(named.name)) return std::make_pair(std::string(named.value), named.name.size());
  }
  return std::nullopt;
}

// The caller guarantees that `rest` begins with "<"; `name` must be lower case, since `| 0x20`
// lowers only the letters of the text. The character after the name is checked too, so "<styles>"
// does not count as "style".
bool starts_with_tag(std::string_view rest, std::string_view name) {
  if (rest.size() < name.size() + 1) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = rest[i + 1];
    if ((c | 0x20) != name[i]) return false;
  }
  const size_t after = name.size() + 1;
  return rest.size() == after || rest[after] == '>' || rest[after] == ' ' || rest[after] == '\t' ||
         rest[after] == '\n' || rest[after] == '/';
}

// Where the element that starts at `rest` ends, for elements whose content is no text.
size_t skip_element(std::string_view html, size_t at) {
  for (const std::string_view name : {std::string_view("script"), std::string_view("style")}) {
    if (!starts_with_tag(html.substr(at), name)) continue;
    const std::string close = "</" + std::string(name);
    for (size_t i = at; i + close.size() <= html.size(); ++i) {
      bool same = true;
      for (size_t k = 0; k < close.size() && same; ++k) same = (html[i + k] | 0x20) == close[k];
      if (same) {
        const auto end = html.find('>', i);
        return end == std::string_view::npos ? html.size() : end + 1;
      }
    }
    return html.size();
  }
  return std::string_view::npos;
}

}  // namespace

// The order decides when a message fits several kinds. A failed request stays no_connection
// whatever error number it carries, and the folder and keyring phrases win over numbers quoted
// later in the text.
FailureKind failure_kind(std::string_view message) {
  if (is_transport_failure(message)) return FailureKind::no_connection;
  if (message.starts_with("Sync-Ordner nicht gefunden: ")) return FailureKind::folder_missing;
  if (message.starts_with("Der Sync-Ordner ") && contains(message, "ist nicht mehr der Ordner")) {
    return FailureKind::folder_replaced;
  }
  if (message.starts_with("Couldn't access platform secure storage") ||
      message.starts_with("Platform secure storage failure")) {
    return FailureKind::keyring;
  }
  // A status outside these ranges, such as 412, decides nothing here and leaves the choice to an
  // error number, if there is one.
  if (const auto code = http_status(message)) {
    if (*code == 401 || *code == 403) return FailureKind::signed_out;
    if (*code >= 500 && *code <= 599) return FailureKind::service_unavailable;
  }
  if (const auto value = os_error(message)) {
    if (const auto kind = kind_of_os_error(*value)) return *kind;
  }
  return FailureKind::other;
}

// The sentence depends on the kind alone and must not carry details of the message: StatusWatch
// compares it with the last one notified, so a varying detail would raise a new notice at each
// failed run. A 502 after a 503 gives the same sentence and stays quiet.
std::string plain_sync_failure(std::string_view message) {
  switch (failure_kind(message)) {
    case FailureKind::no_connection:
      return "Keine Verbindung zum Orbitfolio-Dienst – neuer Versuch in 30 Sekunden";
    case FailureKind::signed_out:
      return "Anmeldung abgelaufen – bitte neu anmelden";
    case FailureKind::service_unavailable:
      return "Der Orbitfolio-Dienst ist gerade nicht verfügbar – neuer Versuch in 30 Sekunden";
    case FailureKind::folder_missing:
      return "Sync-Ordner nicht gefunden – ist das Laufwerk eingebunden? Einen anderen Ordner wählst du "
             "über eine neue Anmeldung";
    case FailureKind::folder_replaced:
      return "Der Sync-Ordner ist leer oder ersetzt, es wurde nichts verändert – melde dich neu an, um "
             "diesen Ordner zu verwenden";
    case FailureKind::disk_full:
      return "Kein Speicherplatz mehr frei – schaffe Platz auf dem Datenträger, dann geht es weiter";
    case FailureKind::permission:
      return "Keine Berechtigung zum Schreiben – prüfe die Zugriffsrechte deines Sync-Ordners";
    case FailureKind::keyring:
      return "Der Schlüsselbund ist gesperrt oder fehlt – entsperre ihn und melde dich neu an";
    case FailureKind::other:
      break;
  }
  return "Synchronisierung fehlgeschlagen – neuer Versuch in 30 Sekunden, Einzelheiten im Fenster";
}

// The first three kinds get their own wording because the sync sentences announce an automatic
// retry or a new login, while here the user has to try again. An empty result means that there is
// nothing to add.
std::string plain_login_failure(std::string_view message) {
  const FailureKind kind = failure_kind(message);
  if (kind == FailureKind::no_connection) {
    return "Keine Verbindung zum Orbitfolio-Dienst – prüfe deine Internetverbindung und versuche es erneut";
  }
  if (kind == FailureKind::service_unavailable) {
    return "Der Orbitfolio-Dienst ist gerade nicht verfügbar – versuche es in ein paar Minuten erneut";
  }
  if (kind == FailureKind::keyring) {
    return "Der Schlüsselbund ist gesperrt oder fehlt – entsperre ihn und versuche es erneut";
  }
  if (message.starts_with("Login fehlgeschlagen (")) {
    std::string hint = kind == FailureKind::signed_out
                           ? "E-Mail-Adresse oder App-Passwort stimmt nicht – prüfe beide Angaben"
                           : "Die Anmeldung wurde abgelehnt";
    // The service's own words, after "Login fehlgeschlagen (401 Unauthorized): ".
    const auto colon = message.find("): ");
    if (colon != std::string_view::npos) {
      // Skips the three characters of "): ". A body of "<p>Ungültig</p>" adds ". Der Dienst
      // meldet: Ungültig"; a body of tags alone adds nothing.
      const std::string said = text_without_markup(message.substr(colon + 3));
      if (!said.empty()) hint += ". Der Dienst meldet: " + said;
    }
    return hint;
  }
  // The page's status line already says it in German (a relative folder, a folder that cannot
  // be made): no second sentence.
  if (kind == FailureKind::other) return "";
  // Reached by the folder, disk and permission kinds, and by signed_out when the message lacks the
  // login prefix; their sentences fit a login as well.
  return plain_sync_failure(message);
}

// Each pass moves `i` forward, so the loop ends for malformed input too. A "<" without a later ">"
// drops the rest: "a < b" becomes "a".
std::string text_without_markup(std::string_view html) {
  std::string out;
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      if (const size_t end = skip_element(html, i); end != std::string_view::npos) {
        i = end;
      } else {
        const auto close = html.find('>', i);
        i = close == std::string_view::npos ? html.size() : close + 1;
      }
      // A tag separates words: "<h1>401</h1><p>Ungültig</p>" reads as two.
      append_collapsed(out, " ");
      continue;
    }
    if (c == '&') {
      if (auto reference = character_reference(html.substr(i))) {
        append_collapsed(out, reference->first);
        // Moving past the whole reference decodes it only once: "&amp;lt;" becomes "&lt;", not
        // "<", and a decoded "<" is never taken for a tag.
        i += reference->second;
        continue;
      }
    }
    // Going byte by byte leaves UTF-8 intact, since no byte of a multi-byte character equals "<",
    // "&" or one of the blanks.
    append_collapsed(out, html.substr(i, 1));
    ++i;
  }
  if (!out.empty() && out.front() == ' ') out.erase(0, 1);
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace orbitfolio
