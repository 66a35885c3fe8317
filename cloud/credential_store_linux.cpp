// The Secret Service (GNOME Keyring, KWallet) through libsecret.
#if !defined(_WIN32) && !defined(__APPLE__)

#include "cloud/credential_store.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

namespace tavrin {

namespace {

// The schema name and the "account" attribute together identify the entry. All three calls below
// use the same ones; changing either would leave tokens already stored unfound. The null name ends
// the attribute list.
const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      "app.tavrin.CloudToken",
      SECRET_SCHEMA_NONE,
      {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* ACCOUNT = "cloud";

// Without a session bus, GDBus would try to autolaunch one: fail at once instead.
void require_session_bus() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return;
  // Without the variable, the bus may still listen on the socket "bus" in the runtime directory,
  // so that counts as a session bus too.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(run) / "bus", ec)) return;
  }
  throw CredentialStoreError("系统凭据存储不可用 (没有会话总线)");
}

// Takes ownership of error, which may be null. The message is copied before the free because it
// belongs to the error.
[[noreturn]] void fail(GError* error) {
  std::string text = error && error->message ? error->message : "未知错误";
  if (error) g_error_free(error);
  throw CredentialStoreError("系统凭据存储不可用: " + text);
}

class SecretServiceStore : public CredentialStore {
 public:
  void store(const std::string& secret) override {
    require_session_bus();
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT,
                                             "Tavrin cloud token", secret.c_str(), nullptr,
                                             &error, "account", ACCOUNT, nullptr);
    // A false result without an error object is a failure too; fail() then reports an unknown
    // error.
    if (!ok || error) fail(error);
  }

  std::optional<std::string> read() override {
    require_session_bus();
    GError* error = nullptr;
    gchar* value =
        secret_password_lookup_sync(token_schema(), nullptr, &error, "account", ACCOUNT, nullptr);
    if (error) fail(error);
    // Null without an error means there is no entry, so the error has to be tested first.
    if (!value) return std::nullopt;
    std::string out(value);
    // The string belongs to the caller and needs libsecret's own free, which also wipes it.
    secret_password_free(value);
    return out;
  }

  void remove() override {
    require_session_bus();
    GError* error = nullptr;
    // The result is ignored on purpose: false without an error only says that nothing matched.
    secret_password_clear_sync(token_schema(), nullptr, &error, "account", ACCOUNT, nullptr);
    if (error) fail(error);
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace tavrin

#endif
