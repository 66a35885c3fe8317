/*
 * Turns the text of a preferred-language listing into a locale name, and supplies the taskbar
 * identity and a title test. choose_locale drives the first part: language_codes splits the text,
 * and locale_for_language maps the first code. The functions keep no state beyond a constant
 * table.
 */
#include "app/platform_logic.h"

#include "generated/version.h"

namespace tavrin {

const std::vector<std::pair<std::string, std::string>>& lang_map() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"zh-Hans", "zh_CN.UTF-8"}, {"zh-Hant", "zh_TW.UTF-8"}, {"zh-HK", "zh_HK.UTF-8"},
      {"ja", "ja_JP.UTF-8"},      {"ko", "ko_KR.UTF-8"},      {"fr", "fr_FR.UTF-8"},
      {"de", "de_DE.UTF-8"},      {"es", "es_ES.UTF-8"},      {"ru", "ru_RU.UTF-8"},
  };
  return table;
}

namespace {

// ASCII letters, digits, "_" and "-"; every character beyond ASCII counts as
// a letter (the output names languages, never non-ASCII punctuation).
bool is_code_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c >= 0x80;
}

}  // namespace

std::vector<std::string> language_codes(std::string_view output) {
  std::vector<std::string> codes;
  size_t i = 0;
  while (i < output.size()) {
    // Quotes, commas, brackets and white space only separate codes, so ("zh-Hans", ja) yields
    // zh-Hans and ja.
    if (!is_code_byte(static_cast<unsigned char>(output[i]))) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < output.size() && is_code_byte(static_cast<unsigned char>(output[i]))) ++i;
    codes.emplace_back(output.substr(start, i - start));
  }
  return codes;
}

std::optional<std::string> locale_for_language(const std::string& code) {
  for (const auto& [c, locale] : lang_map())
    if (c == code) return locale;
  // Reached only when the table has no exact match: "it" becomes it_IT.UTF-8, while "pt-BR" gives
  // none.
  if (code.empty() || code.find('-') != std::string::npos) return std::nullopt;
  std::string upper = code;
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return code + "_" + upper + ".UTF-8";
}

std::optional<LocaleChoice> choose_locale(std::string_view output) {
  auto codes = language_codes(output);
  if (codes.empty()) return std::nullopt;
  auto locale = locale_for_language(codes.front());
  // Later codes are not tried when the first has no locale.
  if (!locale) return std::nullopt;
  return LocaleChoice{codes.front(), *locale};
}

std::string locale_message(const LocaleChoice& choice) {
  return "[locale] 系统语言 " + choice.code + " → LANG=" + choice.locale;
}

// The version is part of the identity, so Windows groups the windows of two versions separately.
std::string app_user_model_id() { return std::string("tavrin.chat.app.") + APP_VERSION; }

// Case matters here. The Windows enum_proc makes the same test on wide text, so the two and the
// title set in create_main_window must change together.
bool is_main_window_title(std::string_view title) {
  return !title.empty() && title.find("Tavrin") != std::string_view::npos;
}

}  // namespace tavrin
