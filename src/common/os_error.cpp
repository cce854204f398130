/*
 * Formats errno values as text that ends in the number, and later reads that number back out of
 * the text to pick a German explanation. The suffix "(os error N)" is the only tie between the two
 * directions, so the formatter and the search in explanation_of must change together.
 */
#include "common/os_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orbitfolio {

std::string os_error_message(int errno_value) {
  return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_error_message(const std::error_code& code) {
  // Values of these categories are read as errno numbers. Any other category keeps its own
  // numbering, so its message goes out without the suffix and cannot be mistaken for a system
  // error.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return os_error_message(code.value());
  }
  return code.message();
}

namespace {

const char* explanation_for(int code) {
  switch (code) {
    case ENOSPC:
      return "Der Datenträger ist voll. Bitte Platz schaffen; der nächste Lauf versucht es erneut.";
    case EDQUOT:
      return "Dein Speicherkontingent ist erschöpft. Bitte Platz schaffen; der nächste Lauf versucht es "
             "erneut.";
    case EACCES:
    case EPERM:
      return "Keine Berechtigung. Bitte die Zugriffsrechte der Datei oder des Ordners prüfen.";
    case EROFS:
      return "Der Datenträger ist schreibgeschützt eingebunden.";
    case EIO:
      return "Ein-/Ausgabefehler: Der Datenträger ist möglicherweise beschädigt oder wurde getrennt.";
    case ENAMETOOLONG:
      return "Der Name oder Pfad ist zu lang für dieses Dateisystem.";
    case EMFILE:
      return "Zu viele offene Dateien. Bitte das Programm neu starten.";
    default:
      return nullptr;
  }
}

}  // namespace

std::optional<std::string> explanation_of(std::string_view message) {
  const char* text = nullptr;
  if (message.find("database or disk is full") != std::string_view::npos) {
    text = explanation_for(ENOSPC);
  } else if (const auto at = message.rfind("(os error "); at != std::string_view::npos) {
    // The 10 skips "(os error " and atoi stops at the closing parenthesis: "(os error 28)" gives
    // 28. Text without digits gives 0, which has no explanation.
    text = explanation_for(std::atoi(std::string(message.substr(at + 10)).c_str()));
  }
  if (!text) return std::nullopt;
  return std::string(text);
}

}  // namespace orbitfolio
