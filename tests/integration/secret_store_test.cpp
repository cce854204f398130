/*
 * Exercises storing, reading and clearing an account's app password against a real Secret Service.
 * The fixture wipes every item under the shared service attribute before and after each test, so
 * the item counts start from zero. Store, read and clear go through the code under test, while
 * secret-tool and libsecret act as a second party that plants items and inspects what was written.
 * One environment variable splits the runs: when it is set, the fixture's tests skip and only the
 * last test, which expects failures, does its work.
 */
#include "config/secret_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>

namespace orbitfolio {
namespace {

// These run inside the test session's private bus with an unlocked gnome-keyring.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the variable's presence counts, even with an empty value. The skip returns from here,
    // so the test body does not run.
    if (std::getenv("ORBITFOLIO_NO_SECRET_SERVICE")) GTEST_SKIP() << "this run has no Secret Service";
    clear_all();
  }
  void TearDown() override { clear_all(); }
  static void clear_all() {
    // The trailing "true" makes the shell succeed whatever secret-tool returns, so having nothing
    // to clear does not fail a test.
    ASSERT_EQ(std::system("secret-tool clear service orbitfolio-cloud-sync 2>/dev/null; true"), 0);
  }
  // Writes an item as another program would, with its own attributes and schema.
  static void foreign_item(const std::string& attrs, const std::string& secret) {
    // The secret goes in single quotes and so must not contain one; printf adds no newline that
    // would become part of it. The attributes stay unquoted so that the shell splits them into
    // name and value words.
    const std::string cmd = "printf '%s' '" + secret +
                            "' | secret-tool store --label=foreign service orbitfolio-cloud-sync " + attrs;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Counts the lines starting with "[", one heading per item found. The search leaves out the
  // target, so items of other targets count too. With no match grep still prints 0; -1 means no
  // number could be read.
  static int items_for(const std::string& username) {
    const std::string cmd = "secret-tool search --all service orbitfolio-cloud-sync username '" + username +
                            "' 2>&1 | grep -c '^\\['";
    FILE* p = popen(cmd.c_str(), "r");
    int n = 0;
    if (fscanf(p, "%d", &n) != 1) n = -1;
    pclose(p);
    return n;
  }
  static AppConfig account(const std::string& username) {
    AppConfig c;
    c.username = username;
    return c;
  }
};

TEST_F(SecretStoreTest, StoreReadOverwriteAndClear) {
  const AppConfig anna = account("anna@example.com");
  auto missing = app_password(anna);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No matching entry found in secure storage");

  ASSERT_TRUE(store_app_password(anna, "token-1"));
  EXPECT_EQ(*app_password(anna), "token-1");
  // The two escaped bytes are one UTF-8 character, so this also checks that non-ASCII text
  // survives the round trip.
  ASSERT_TRUE(store_app_password(anna, "token-2 \xc3\xbc"));
  EXPECT_EQ(*app_password(anna), "token-2 \xc3\xbc");
  EXPECT_EQ(items_for("anna@example.com"), 1) << "a second store must replace, not add";

  ASSERT_TRUE(clear_app_password(anna));
  EXPECT_FALSE(app_password(anna));
  EXPECT_TRUE(clear_app_password(anna)) << "clearing nothing is no error";
}

TEST_F(SecretStoreTest, ItemCarriesAttributesLabelAndContentType) {
  ASSERT_TRUE(store_app_password(account("anna@example.com"), "tok"));
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_TRUE(service) << error->message;
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, (gpointer) "service", (gpointer) "orbitfolio-cloud-sync");
  // Without SECRET_SEARCH_ALL at most one item would come back, and the count below could not
  // reveal a duplicate. Loading the secrets here is what lets the item hand out its value later.
  GList* items = secret_service_search_sync(
      service, nullptr, query, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(query);
  ASSERT_EQ(g_list_length(items), 1u);
  auto* item = static_cast<SecretItem*>(items->data);
  GHashTable* attrs = secret_item_get_attributes(item);
  const auto attr = [&](const char* name) {
    // A missing attribute gives null, which must not reach std::string; the placeholder makes the
    // comparison fail readably instead.
    const auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, name));
    return std::string(v ? v : "<absent>");
  };
  EXPECT_EQ(attr("service"), "orbitfolio-cloud-sync");
  EXPECT_EQ(attr("username"), "anna@example.com");
  EXPECT_EQ(attr("target"), "default");
  EXPECT_EQ(attr("application"), kSecretApplication);
  gchar* label = secret_item_get_label(item);
  EXPECT_NE(std::string(label).find("anna@example.com"), std::string::npos);
  EXPECT_NE(std::string(label).find("default"), std::string::npos);
  SecretValue* value = secret_item_get_secret(item);
  EXPECT_STREQ(secret_value_get_content_type(value), "text/plain");
  secret_value_unref(value);
  g_free(label);
  g_hash_table_unref(attrs);
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
}

TEST_F(SecretStoreTest, AccountsHaveSeparateItems) {
  ASSERT_TRUE(store_app_password(account("a@x"), "A"));
  ASSERT_TRUE(store_app_password(account("b@x"), "B"));
  // An empty username is an account of its own, not a wildcard matching the other two.
  ASSERT_TRUE(store_app_password(account(""), "empty"));
  EXPECT_EQ(*app_password(account("a@x")), "A");
  EXPECT_EQ(*app_password(account("b@x")), "B");
  EXPECT_EQ(*app_password(account("")), "empty");
  ASSERT_TRUE(clear_app_password(account("a@x")));
  EXPECT_FALSE(app_password(account("a@x")));
  EXPECT_EQ(*app_password(account("b@x")), "B");
}

TEST_F(SecretStoreTest, ForeignItemWithoutTargetIsTreatedAsOurs) {
  foreign_item("username anna@example.com", "from-elsewhere");
  const AppConfig anna = account("anna@example.com");
  EXPECT_EQ(*app_password(anna), "from-elsewhere");
  ASSERT_TRUE(store_app_password(anna, "ours"));
  EXPECT_EQ(*app_password(anna), "ours");
  // Had the store added a second item beside the foreign one, this count would be 2.
  EXPECT_EQ(items_for("anna@example.com"), 1);
  ASSERT_TRUE(clear_app_password(anna));
  EXPECT_EQ(items_for("anna@example.com"), 0);
}

TEST_F(SecretStoreTest, ItemWithAnotherTargetIsNotOurs) {
  foreign_item("username anna@example.com target other", "not-ours");
  auto r = app_password(account("anna@example.com"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No matching entry found in secure storage");
}

TEST_F(SecretStoreTest, TwoMatchingItemsAreAmbiguousUntilClearedTogether) {
  // The differing "copy" values keep these as two items; with identical attributes the second
  // would replace the first.
  foreign_item("username anna@example.com copy 1", "one");
  foreign_item("username anna@example.com copy 2", "two");
  const AppConfig anna = account("anna@example.com");
  auto read = app_password(anna);
  ASSERT_FALSE(read);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(read.error().rfind("Entry is matched by 2 credendials: [", 0), 0u) << read.error();
  auto stored = store_app_password(anna, "x");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), read.error());
  foreign_item("username anna@example.com copy 3 target other", "not ours");
  EXPECT_TRUE(clear_app_password(anna));
  // A copy left behind would still hand out the token after a logout.
  EXPECT_EQ(items_for("anna@example.com"), 1) << "both matches go, the other target stays";
  EXPECT_TRUE(clear_app_password(anna)) << "clearing nothing is no error";
}

// A plain TEST, because the fixture's SetUp would skip in exactly the environment this one needs.
TEST(SecretStoreUnavailable, FailsQuicklyWithAClearMessage) {
  if (!std::getenv("ORBITFOLIO_NO_SECRET_SERVICE")) GTEST_SKIP() << "runs only without a Secret Service";
  const AppConfig anna = [] {
    AppConfig c;
    c.username = "anna@example.com";
    return c;
  }();
  const auto start = std::chrono::steady_clock::now();
  auto stored = store_app_password(anna, "tok");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().rfind("Platform secure storage failure: ", 0), 0u) << stored.error();
  auto read = app_password(anna);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().rfind("Platform secure storage failure: ", 0), 0u) << read.error();
  // Unlike store and read, clearing reports success even when the service cannot be reached.
  EXPECT_TRUE(clear_app_password(anna));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Not a speed goal: a bound far above the real cost that still proves there is no hang.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  std::printf("three calls without a Secret Service took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

}  // namespace
}  // namespace orbitfolio
