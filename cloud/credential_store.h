#pragma once
// The operating system's per-user credential store, holding one secret: the
// cloud account's token. Behind an interface so that tests use a fake.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavrin {

// The store cannot be reached (no keyring service, no session bus) or refused.
struct CredentialStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Each may block while the system store answers; each throws
  // CredentialStoreError on failure. Safe from any thread.
  virtual void store(const std::string& secret) = 0;
  virtual std::optional<std::string> read() = 0;  // nullopt: no entry
  virtual void remove() = 0;                      // no entry is not a failure
};

// The store of this system (libsecret on Linux). Where none exists it throws
// CredentialStoreError from every call: the token then lives in memory only.
std::shared_ptr<CredentialStore> system_credential_store();

// The store in use: the system store unless replaced. Any thread.
std::shared_ptr<CredentialStore> credential_store();
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace tavrin
