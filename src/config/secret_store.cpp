/*
 * Reads, writes and deletes an account's token through libsecret. Each public function checks the
 * user name with describe, opens its own session with connect, and lets find_items return the
 * matching items, on which it then acts. Reading and storing refuse more than one match, while
 * clearing deletes them all. GObject references are mostly held by the pointer types below, and a
 * GError ends in failure, which frees it.
 */
#include "config/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <vector>

namespace orbitfolio {

namespace {

constexpr const char* kNoEntry = "No matching entry found in secure storage";
constexpr const char* kTarget = "default";

// Static, so the returned pointer stays valid. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
  // DONT_MATCH_NAME: items written by other programs carry another xdg:schema and must still
  // be found by their service and account.
  static const SecretSchema kSchema = {"com.orbitfolio.CloudSync.Token",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

using ServicePtr = std::unique_ptr<SecretService, decltype([](SecretService* s) { g_object_unref(s); })>;
using CollectionPtr =
    std::unique_ptr<SecretCollection, decltype([](SecretCollection* c) { g_object_unref(c); })>;
using HashPtr = std::unique_ptr<GHashTable, decltype([](GHashTable* h) { g_hash_table_unref(h); })>;
using ValuePtr = std::unique_ptr<SecretValue, decltype([](SecretValue* v) { secret_value_unref(v); })>;

// Owns the items of a search.
struct ItemList {
  // Each pointer stands for one reference, which the destructor gives back.
  std::vector<SecretItem*> items;
  ~ItemList() {
    for (auto* i : items) g_object_unref(i);
  }
};

// Takes over the error and frees it, so the message and the code are read first. A null error is
// allowed and reads "unknown error".
Error failure(GError* error) {
  std::string cause = error ? error->message : "unknown error";
  const bool locked = error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
  if (error) g_error_free(error);
  if (locked) return Error{"Couldn't access platform secure storage: " + cause};
  return Error{"Platform secure storage failure: " + cause};
}

// The attributes that describe the entry, checked first: the bus carries only UTF-8 text.
Result<HashPtr> describe(const AppConfig& config, bool full) {
  // A NUL is refused as well, because g_strdup below stops at it: a name with a NUL after "ann"
  // would be searched for and stored as "ann".
  if (!g_utf8_validate(config.username.data(), static_cast<gssize>(config.username.size()), nullptr) ||
      config.username.find('\0') != std::string::npos) {
    return Error{"Attribute username is invalid: not valid UTF-8 text"};
  }
  // The table frees its keys and values with g_free, so each one put in must be a fresh copy.
  HashPtr attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attrs.get(), g_strdup("service"), g_strdup(kSecretServiceName));
  g_hash_table_insert(attrs.get(), g_strdup("username"), g_strdup(config.username.c_str()));
  // find_items searches with the short form, since items of other programs may lack these two and
  // a longer query would miss them.
  if (full) {
    g_hash_table_insert(attrs.get(), g_strdup("target"), g_strdup(kTarget));
    g_hash_table_insert(attrs.get(), g_strdup("application"), g_strdup(kSecretApplication));
  }
  return attrs;
}

Result<ServicePtr> connect() {
  GError* error = nullptr;
  // Our own instance rather than libsecret's shared one: nothing is cached between calls.
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return failure(error);
  return ServicePtr(service);
}

// Items whose service and account match, keeping those with target "default" or none.
Result<std::unique_ptr<ItemList>> find_items(SecretService* service, const AppConfig& config,
                                             bool load_secrets) {
  auto attrs = describe(config, false);
  if (!attrs) return Error{attrs.error()};
  GError* error = nullptr;
  // Without SECRET_SEARCH_ALL libsecret returns only one match and a second could not be noticed.
  // Secrets are loaded only for the caller that reads them.
  const int flags =
      SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  GList* found = secret_service_search_sync(service, schema(), attrs->get(),
                                            static_cast<SecretSearchFlags>(flags), nullptr, &error);
  // A null list is an ordinary empty result; only error tells of a failure.
  if (error) return failure(error);
  auto list = std::make_unique<ItemList>();
  for (GList* l = found; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    HashPtr item_attrs(secret_item_get_attributes(item));
    const auto* target = static_cast<const char*>(g_hash_table_lookup(item_attrs.get(), "target"));
    // The item's reference goes to the list or is dropped at once, so g_list_free below has only
    // the nodes to free.
    if (target == nullptr || std::string_view(target) == kTarget) {
      list->items.push_back(item);
    } else {
      g_object_unref(item);
    }
  }
  g_list_free(found);
  return list;
}

Error ambiguity(const ItemList& list) {
  std::string names;
  for (auto* item : list.items) {
    if (!names.empty()) names += ", ";
    names += g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  }
  return Error{"Entry is matched by " + std::to_string(list.items.size()) + " credendials: [" + names + "]"};
}

std::string label_for(const AppConfig& config) {
  return "Orbitfolio Cloud Sync token (target default, service " + std::string(kSecretServiceName) +
         ", account " + config.username + ")";
}

}  // namespace

Result<std::string> app_password(const AppConfig& config) {
  // Only checks the name, before any connection is opened; find_items builds its own attributes.
  if (auto attrs = describe(config, true); !attrs) return Error{attrs.error()};
  auto service = connect();
  if (!service) return Error{service.error()};
  auto found = find_items(service->get(), config, true);
  if (!found) return Error{found.error()};
  const auto& items = (*found)->items;
  if (items.empty()) return Error{kNoEntry};
  if (items.size() > 1) return ambiguity(**found);
  SecretItem* item = items.front();
  // The search asked for an unlock; an item can still be locked, for instance when the user
  // dismissed the prompt.
  if (secret_item_get_locked(item)) {
    return Error{"Couldn't access platform secure storage: the item is locked"};
  }
  // The search was asked to bring the secret along; if it did not, it is fetched for this item
  // alone.
  ValuePtr value(secret_item_get_secret(item));
  if (!value) {
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &error)) return failure(error);
    value.reset(secret_item_get_secret(item));
  }
  if (!value) return Error{"Couldn't access platform secure storage: no secret was returned"};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // The length is passed on, as the bytes need not end in NUL. With a positive length
  // g_utf8_validate also refuses a NUL inside.
  if (!g_utf8_validate(bytes, static_cast<gssize>(length), nullptr))
    return Error{"Password cannot be UTF-8 encoded"};
  return std::string(bytes, length);
}

Result<void> store_app_password(const AppConfig& config, std::string_view secret) {
  auto attrs = describe(config, true);
  if (!attrs) return Error{attrs.error()};
  auto service = connect();
  if (!service) return Error{service.error()};
  auto found = find_items(service->get(), config, false);
  if (!found) return Error{found.error()};
  const auto& items = (*found)->items;
  if (items.size() > 1) return ambiguity(**found);

  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* error = nullptr;
  // Only the secret changes; label and attributes stay, so an item made by another program keeps
  // its form.
  if (items.size() == 1) {
    if (!secret_item_set_secret_sync(items.front(), value.get(), nullptr, &error)) return failure(error);
    return {};
  }
  CollectionPtr collection(
      secret_collection_for_alias_sync(service->get(), "default", SECRET_COLLECTION_NONE, nullptr, &error));
  if (error) return failure(error);
  // No error and no collection together mean that the alias points nowhere.
  if (!collection) return Error{"Platform secure storage failure: there is no default collection"};
  if (secret_collection_get_locked(collection.get())) {
    // The list only borrows the collection: g_list_free frees the node, and the collection keeps
    // its reference.
    GList* objects = g_list_append(nullptr, collection.get());
    const gint unlocked = secret_service_unlock_sync(service->get(), objects, nullptr, nullptr, &error);
    g_list_free(objects);
    if (error) return failure(error);
    // Zero without an error means the collection was not unlocked, as when the prompt is
    // dismissed.
    if (unlocked == 0) return Error{"Couldn't access platform secure storage: the collection stays locked"};
  }
  // REPLACE covers an item with the same attributes that appeared after the search: it is
  // overwritten instead of doubled.
  SecretItem* created =
      secret_item_create_sync(collection.get(), schema(), attrs->get(), label_for(config).c_str(),
                              value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  if (!created) return failure(error);
  g_object_unref(created);
  return {};
}

Result<void> clear_app_password(const AppConfig& config) {
  // Checked before connecting, so a bad user name is an error even where a missing service would
  // count as done.
  if (auto attrs = describe(config, true); !attrs) return Error{attrs.error()};
  // Without a Secret Service nothing of ours can be stored, so there is nothing to remove.
  auto service = connect();
  if (!service) return {};
  auto found = find_items(service->get(), config, false);
  if (!found) return Error{found.error()};
  // Every match goes: one left behind would still hand out the token after the logout.
  for (SecretItem* item : (*found)->items) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(item, nullptr, &error)) return failure(error);
  }
  return {};
}

}  // namespace orbitfolio
