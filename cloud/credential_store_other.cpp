// Systems whose credential store is not wired in yet: the token lives in
// memory only there (it never goes into the database in the clear).
#if defined(_WIN32) || defined(__APPLE__)

#include "cloud/credential_store.h"

namespace tavrin {

namespace {

class NoStore : public CredentialStore {
 public:
  void store(const std::string&) override { fail(); }
  std::optional<std::string> read() override { fail(); }
  void remove() override { fail(); }

 private:
  [[noreturn]] static void fail() { throw CredentialStoreError("系统凭据存储不可用"); }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return std::make_shared<NoStore>(); }

}  // namespace tavrin

#endif
