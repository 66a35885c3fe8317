/*
 * Hands out one shared credential store, created on first use, with a mutex guarding the pointer.
 * Callers hold their own reference, so a replacement does not destroy a store in use.
 */
#include "cloud/credential_store.h"

#include <mutex>

namespace tavrin {

namespace {

std::mutex store_mutex;

std::shared_ptr<CredentialStore>& current_store() {
  static auto* store = new std::shared_ptr<CredentialStore>();  // never destroyed
  return *store;
}

}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard lock(store_mutex);
  auto& s = current_store();
  if (!s) s = system_credential_store();
  return s;
}

// Passing null makes the next credential_store() create the system store again.
void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(store_mutex);
  current_store() = std::move(store);
}

}  // namespace tavrin
