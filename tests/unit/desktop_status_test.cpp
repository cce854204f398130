/*
 * Checks how a polled sync record turns into what the user sees: the tray's look and text, its
 * title, and desktop notices. Free functions map one record, together with the sign-in and offline
 * state, to a text, and are tested with independent table rows. StatusWatch remembers earlier
 * observations, so its tests feed one watch a sequence in which a step's expectation depends on
 * the steps before it. Its observe() returns an optional tray change plus a list of notices, while
 * folder-watch fallbacks go through a separate call. Expected texts are the literal German
 * wording, so rewording a message means changing it here too.
 */
#include "main/desktop_status.hpp"

#include <gtest/gtest.h>

namespace orbitfolio {
namespace {

// Builds the record a poll would see. The trailing defaults let a case name only what matters to
// it; an empty message is itself a meaningful input, as the notice steps below show.
SyncStatusDto status(bool running, const char* phase, uint64_t processed = 0, uint64_t total = 0,
                     const char* message = "") {
  SyncStatusDto s;
  s.running = running;
  s.phase = phase;
  s.processed = processed;
  s.total = total;
  s.message = message;
  return s;
}

// Pins which condition wins when several hold. Signed out beats both a finished run and an error.
// Offline beats them too, but not a run in progress, which keeps showing its counts.
TEST(TrayStatus, FollowsTheRecord) {
  const Surroundings offline{.signed_in = true, .offline = true};
  const Surroundings signed_out{.signed_in = false, .offline = false};
  // Counts are printed as they come, without clamping: 45 processed of 40 reads "45 / 40". Once
  // the phase is done they are dropped from the text. An error's raw message is not shown in these
  // rows but mapped to a sentence, so a 401 becomes the request to sign in again.
  const struct {
    SyncStatusDto record;
    TrayLook look;
    const char* text;
    // Rows that leave this out rely on a default Surroundings meaning signed in and online; with
    // any other default the "done" row would not read "Synchronisiert".
    Surroundings around = {};
  } cases[] = {
      {status(false, "idle"), TrayLook::normal, ""},
      {status(true, "downloading", 12, 40), TrayLook::syncing, "Synchronisiere … 12 / 40"},
      {status(true, "uploading", 45, 40), TrayLook::syncing, "Synchronisiere … 45 / 40"},
      {status(false, "done", 45, 40), TrayLook::normal, "Synchronisiert"},
      {status(false, "error", 0, 0, "changes failed: 401 Unauthorized"), TrayLook::error,
       "Anmeldung abgelaufen – bitte neu anmelden"},
      {status(false, "error", 0, 0, "error sending request for url (http://h/api/cloud/changes)"),
       TrayLook::error, "Keine Verbindung zum Orbitfolio-Dienst – neuer Versuch in 30 Sekunden"},
      {status(false, "cancelled"), TrayLook::normal, "Synchronisierung abgebrochen"},
      // Offline is a state of its own, not the last run's failure.
      {status(false, "error", 0, 0, "error sending request for url (http://h/)"), TrayLook::normal,
       "Offline – Änderungen werden später übertragen", offline},
      {status(false, "done"), TrayLook::normal, "Offline – Änderungen werden später übertragen", offline},
      {status(true, "downloading", 1, 2), TrayLook::syncing, "Synchronisiere … 1 / 2", offline},
      // After a logout the last good run must not read as "Synchronisiert".
      {status(false, "done"), TrayLook::normal, "Nicht angemeldet", signed_out},
      {status(false, "error", 0, 0, "changes failed: 401 Unauthorized"), TrayLook::normal, "Nicht angemeldet",
       signed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tray_status(c.record, c.around), (TrayStatus{c.look, c.text}));
  }
  // An empty status text yields the bare program name, with no dangling dash.
  EXPECT_EQ(tray_title({TrayLook::normal, ""}), "Orbitfolio Cloud Sync");
  EXPECT_EQ(tray_title({TrayLook::normal, "Synchronisiert"}), "Orbitfolio Cloud Sync – Synchronisiert");
  const std::string long_error = "Fehler: download failed for company/" + std::string(200, 'x') + "/ende.txt";
  // The bound applies to the status text alone. The program name and dash come on top, so the
  // whole title may be longer than kShownNameChars.
  EXPECT_EQ(tray_title({TrayLook::error, long_error}),
            "Orbitfolio Cloud Sync – " + shorten_middle(long_error, kShownNameChars));
}

// The ellipsis counts towards the bound, and the rest is split with the odd character going to the
// end, where the file name and extension are. With a bound of 20, 19 characters remain: 9 from the
// front ("company/a") and 10 from the back ("ericht.txt").
TEST(ShownNames, LongNamesAreCutInTheMiddle) {
  const std::string deep = "company/" + std::string(100, 'a') + "/bericht.txt";
  // Sixty two-byte characters make a cut by bytes visible: it could split a character or keep too
  // few. With a bound of 10 the result holds 4 + 1 + 5 characters but 17 bytes.
  const std::string umlauts = "company/" + [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "\xc3\xbc";  // ü, two bytes each
    return s;
  }();
  const struct {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short stays", "company/a.txt", 80, "company/a.txt"},
      {"exactly at the bound stays", std::string(80, 'n'), 80, std::string(80, 'n')},
      {"beginning and the longer end", deep, 20, "company/a…ericht.txt"},
      {"characters, not bytes", umlauts, 10, "comp\u2026\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shorten_middle(c.in, c.max), c.want);
  }
  // size() counts bytes. The name is plain ASCII, so 79 kept characters are 79 bytes, and the
  // ellipsis adds its own UTF-8 bytes. This fixes kShownNameChars at 80.
  EXPECT_EQ(shorten_middle(deep, kShownNameChars).size(), 79u + std::string("…").size());
}

TEST(StatusWatch, ChangesTheTrayOnlyWhenTheStatusChanges) {
  StatusWatch watch;
  // The first observation reports a tray status even when its text is empty, because there is
  // nothing earlier to compare it with. The identical second one reports nothing.
  EXPECT_EQ(watch.observe(status(false, "idle"), {}).tray, (TrayStatus{TrayLook::normal, ""}));
  EXPECT_FALSE(watch.observe(status(false, "idle"), {}).tray.has_value());
  EXPECT_EQ(watch.observe(status(true, "downloading", 1, 2), {}).tray->text, "Synchronisiere … 1 / 2");
  // Progress alone is a change: the look stays syncing, but the text moves from 1 / 2 to 2 / 2.
  EXPECT_EQ(watch.observe(status(true, "downloading", 2, 2), {}).tray->text, "Synchronisiere … 2 / 2");
  EXPECT_FALSE(watch.observe(status(true, "downloading", 2, 2), {}).tray.has_value());
}

// Each step: what the poll sees, and the titles of the notices it must send.
TEST(StatusWatch, NotifiesFailuresOncePerErrorAndTheRecovery) {
  // Order matters, since one watch sees all steps. A new run does not forget the reported error,
  // so the same 503 after "downloading" stays silent, while a 401 is new. Cancelled and the empty
  // message neither notify nor clear the memory, which is why "done" still announces the recovery.
  // That recovery does clear it: the same 401 afterwards is reported again.
  const struct {
    SyncStatusDto record;
    std::vector<std::string> titles;
  } steps[] = {
      {status(false, "idle"), {}},
      {status(true, "downloading"), {}},
      {status(false, "error", 0, 0, "changes failed: 503 Service Unavailable"),
       {"Synchronisierung fehlgeschlagen"}},
      {status(false, "error", 0, 0, "changes failed: 503 Service Unavailable"), {}},
      {status(true, "downloading"), {}},
      {status(false, "error", 0, 0, "changes failed: 503 Service Unavailable"),
       {}},  // 30 s later: same error
      {status(false, "error", 0, 0, "changes failed: 401 Unauthorized"), {"Synchronisierung fehlgeschlagen"}},
      {status(false, "cancelled"), {}},        // the user stopped it: says nothing about the service
      {status(false, "error", 0, 0, ""), {}},  // torn look: a new run cleared the message
      {status(false, "done"), {"Synchronisierung läuft wieder"}},
      {status(false, "done"), {}},
      {status(false, "error", 0, 0, "changes failed: 401 Unauthorized"), {"Synchronisierung fehlgeschlagen"}},
      // The same kind of failure with another address is the same news.
      {status(false, "error", 0, 0, "error sending request for url (http://h/changes?since=301)"),
       {"Synchronisierung fehlgeschlagen"}},
      {status(false, "error", 0, 0, "error sending request for url (http://h/changes?since=302)"), {}},
  };
  StatusWatch watch;
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(step++);
    std::vector<std::string> titles;
    const auto update = watch.observe(s.record, {});
    for (const auto& notice : update.notices) {
      titles.push_back(notice.title);
      EXPECT_EQ(notice.id, "sync-status") << "a recovery replaces the failure on screen";
    }
    EXPECT_EQ(titles, s.titles);
  }
  // A watch whose very first observation is a failure reports it at once; no earlier good state is
  // needed.
  StatusWatch fresh;
  const auto told =
      fresh.observe(status(false, "error", 0, 0, "changes failed: 503 Service Unavailable"), {});
  ASSERT_EQ(told.notices.size(), 1u);
  EXPECT_EQ(told.notices[0].body,
            "Der Orbitfolio-Dienst ist gerade nicht verfügbar – neuer Versuch in 30 Sekunden");
  EXPECT_EQ(told.notices[0].actions,
            (std::vector<NoticeAction>{{NoticeAction::Kind::show_window, "Öffnen", ""}}));
}

// Each step: what the poll sees, where the program stands, and whether a notice goes out.
TEST(StatusWatch, StaysQuietOfflineAndSignedOut) {
  const Surroundings online{};
  const Surroundings offline{.signed_in = true, .offline = true};
  const Surroundings signed_out{.signed_in = false, .offline = false};
  const char* const no_connection = "error sending request for url (http://h/api/cloud/changes)";
  // What was kept quiet must not count as told. The offline failure raises no notice, so the
  // following "done" announces no recovery. Likewise the 401 seen while signed out is not used up,
  // and the same message gives one notice once signed in.
  const struct {
    SyncStatusDto record;
    Surroundings around;
    size_t notices;
    const char* tray;  // nullptr: unchanged
  } steps[] = {
      {status(false, "done"), online, 0, "Synchronisiert"},
      {status(false, "error", 0, 0, no_connection), offline, 0,
       "Offline – Änderungen werden später übertragen"},
      {status(false, "error", 0, 0, no_connection), offline, 0, nullptr},
      {status(false, "done"), online, 0, "Synchronisiert"},
      {status(false, "error", 0, 0, "changes failed: 401 Unauthorized"), signed_out, 0, "Nicht angemeldet"},
      {status(false, "error", 0, 0, "changes failed: 401 Unauthorized"), online, 1,
       "Anmeldung abgelaufen – bitte neu anmelden"},
  };
  StatusWatch watch;
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(step++);
    const auto update = watch.observe(s.record, {}, s.around);
    EXPECT_EQ(update.notices.size(), s.notices);
    if (s.tray == nullptr) {
      EXPECT_FALSE(update.tray.has_value());
    } else {
      // Must be an ASSERT: the next line dereferences the optional.
      ASSERT_TRUE(update.tray.has_value());
      EXPECT_EQ(update.tray->text, s.tray);
    }
  }
}

// The folder watcher's fallback to full walks: one notice per reason for the life of the
// program, none signed out, whatever the runs do meanwhile.
TEST(StatusWatch, NotifiesAWatchFallbackOncePerReason) {
  const std::string limit =
      "Ordnerüberwachung: Die Grenze … (fs.inotify.max_user_watches); jeder Durchlauf …";
  const std::string network = "Ordnerüberwachung: … Netz- oder FUSE-Laufwerk …; jeder Durchlauf …";
  // Read the steps row by row. The limit reason arrives signed out first and is not spent by that,
  // so the next step still tells it. An empty fallback in between does not reset the memory, so
  // its return is silent; only the network reason is new. The notice body is the reason text
  // unchanged.
  const struct {
    std::string fallback;
    bool signed_in;
    std::vector<std::string> bodies;
  } steps[] = {
      {"", true, {}}, {limit, false, {}}, {limit, true, {limit}},     {limit, true, {}},
      {"", true, {}}, {limit, true, {}},  {network, true, {network}},
  };
  StatusWatch watch;
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(step++);
    std::vector<std::string> bodies;
    if (const auto notice = watch.observe_watch_fallback(s.fallback, s.signed_in)) {
      EXPECT_EQ(notice->title, "Ordnerüberwachung eingeschränkt");
      EXPECT_EQ(notice->id, "folder-watch") << "its own place on screen, apart from the failures";
      bodies.push_back(notice->body);
    }
    EXPECT_EQ(bodies, s.bodies);
  }
}

TEST(StatusWatch, NotifiesEachConflictCopyAndSumsUpMany) {
  StatusWatch watch;
  SyncProgress::Conflicts one;
  // Each copy pairs the path relative to the sync folder with the absolute path of the saved copy.
  // The body must show the first form, while the buttons need the second to open the file.
  one.copies = {{"company/report.pdf", "/home/a/Cloud/company/report.conflict-20240305140709.pdf"}};
  const auto first = watch.observe(status(true, "uploading"), one).notices;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].title, "Konfliktkopie angelegt");
  EXPECT_NE(first[0].body.find("„company/report.pdf“"), std::string::npos) << first[0].body;
  // Where the copy lies, as the user knows the folder, not as a path from the root.
  EXPECT_NE(first[0].body.find("unter company/report.conflict-20240305140709.pdf."), std::string::npos)
      << first[0].body;
  EXPECT_EQ(first[0].body.find("/home/a"), std::string::npos) << first[0].body;
  EXPECT_NE(first[0].body.find("Deine Fassung"), std::string::npos) << "the program says du";
  const std::string copy = "/home/a/Cloud/company/report.conflict-20240305140709.pdf";
  EXPECT_EQ(first[0].actions,
            (std::vector<NoticeAction>{{NoticeAction::Kind::open_file, "Öffnen", copy},
                                       {NoticeAction::Kind::show_in_folder, "Im Ordner zeigen", copy}}));

  SyncProgress::Conflicts many;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    many.copies.push_back({"user/7/a/" + n + ".txt", "/home/a/Cloud/user/7/a/" + n + ".conflict-1.txt"});
  }
  // Copies that were counted but not listed still enter the total: 4 listed + 2 = 6 in the title.
  // All of them share one notice, whose body gives the place of the first listed copy.
  many.not_listed = 2;
  const auto summed = watch.observe(status(true, "uploading"), many).notices;
  ASSERT_EQ(summed.size(), 1u);
  EXPECT_EQ(summed[0].title, "6 Konfliktkopien angelegt");
  EXPECT_NE(summed[0].body.find("unter user/7/a/0.conflict-1.txt."), std::string::npos) << summed[0].body;

  // A long name is cut in the middle, in both places it appears.
  SyncProgress::Conflicts deep;
  // At 137 characters the name is well over the bound. Cutting to 80 leaves about 31 of the 120
  // o's on either side of the ellipsis, so the check for 100 in a row further down fails if either
  // place shows the name uncut.
  const std::string dir = "company/" + std::string(120, 'o') + "/";
  deep.copies = {{dir + "plan.txt", "/home/a/Cloud/" + dir + "plan.conflict-1.txt"}};
  const auto cut = watch.observe(status(true, "uploading"), deep).notices;
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_NE(cut[0].body.find("„" + shorten_middle(dir + "plan.txt", kShownNameChars) + "“"),
            std::string::npos)
      << cut[0].body;
  EXPECT_NE(cut[0].body.find(shorten_middle(dir + "plan.conflict-1.txt", kShownNameChars) + "."),
            std::string::npos)
      << cut[0].body;
  EXPECT_EQ(cut[0].body.find(std::string(100, 'o')), std::string::npos) << cut[0].body;
  EXPECT_NE(summed[0].id, first[0].id) << "conflict notices stay on screen side by side";
}

}  // namespace
}  // namespace orbitfolio
