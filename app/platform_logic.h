#pragma once
// The system-independent part of the platform layer (app/platform_*.cpp):
// choosing a locale from the system's preferred languages and the taskbar
// identity. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// The language table: a preferred-language code of macOS to a locale name.
const std::vector<std::pair<std::string, std::string>>& lang_map();

// Every maximal run of word characters (letters and digits of any script,
// "_") and "-" in the output of `defaults read -g AppleLanguages`, in order.
std::vector<std::string> language_codes(std::string_view defaults_output);

// The locale for one language code: the table's entry; else, for a code
// without "-", code + "_" + CODE + ".UTF-8"; else none.
std::optional<std::string> locale_for_language(const std::string& code);

struct LocaleChoice {
  std::string code;
  std::string locale;
};

// The first code of the output decides; none when there is no code or the
// first one gives no locale.
std::optional<LocaleChoice> choose_locale(std::string_view defaults_output);

// "[locale] 系统语言 <code> → LANG=<locale>"
std::string locale_message(const LocaleChoice& choice);

// "tavrin.chat.app." followed by the version.
std::string app_user_model_id();

// The Windows title search: a non-empty title containing "Tavrin".
bool is_main_window_title(std::string_view title);

}  // namespace tavrin
