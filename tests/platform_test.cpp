// Window placement and the system-independent platform decisions.

#include "app/platform_logic.h"
#include "app/window_geometry.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// The expected values fit a 1200x800 window: x is (w - 1200) / 2 and y is (h - 800) / 2, rounded
// towards minus infinity. For 1366x767 that gives 83 and -33 / 2 = -17, where plain integer
// division would give -16. A screen smaller than the window gives negative positions.
TEST(WindowGeometry, CentredRoundedDownAndNotClamped) {
  struct Case {
    int w, h, x, y;
  };
  for (auto c : std::vector<Case>{{1920, 1080, 360, 140},
                                  {1366, 768, 83, -16},
                                  {1366, 767, 83, -17},
                                  {1201, 801, 0, 0},
                                  {1199, 799, -1, -1},
                                  {1200, 800, 0, 0},
                                  {3840, 2160, 1320, 680}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(centred_window_position(c.w, c.h), (WindowPosition{c.x, c.y}));
  }
}

TEST(PlatformLogic, LocaleFromPreferredLanguages) {
  // code and locale are both set or both empty. The loop checks code alone before it reads the
  // two.
  struct Case {
    const char* output;
    std::optional<std::string> code, locale;
  };
  const std::vector<Case> cases = {
      {"(\n    \"zh-Hans\",\n    en\n)\n", "zh-Hans", "zh_CN.UTF-8"},
      {"(\n    \"zh-Hant\"\n)", "zh-Hant", "zh_TW.UTF-8"},
      {"(\n    \"zh-HK\"\n)", "zh-HK", "zh_HK.UTF-8"},
      {"(ja)", "ja", "ja_JP.UTF-8"},
      {"(ko, en)", "ko", "ko_KR.UTF-8"},
      {"(fr)", "fr", "fr_FR.UTF-8"},
      {"(de)", "de", "de_DE.UTF-8"},
      {"(es)", "es", "es_ES.UTF-8"},
      {"(ru)", "ru", "ru_RU.UTF-8"},
      {"(\n    en\n)", "en", "en_EN.UTF-8"},
      {"(it)", "it", "it_IT.UTF-8"},
      // A first entry with a region that is not in the table gives nothing,
      // even when a later entry is.
      {"(\n    \"zh-Hans-CN\",\n    \"zh-Hans\"\n)", std::nullopt, std::nullopt},
      {"(\n    \"en-US\",\n    ja\n)", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"(\n)\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto choice = choose_locale(c.output);
    // This has to be an ASSERT: going on after a mismatch could dereference an empty optional.
    ASSERT_EQ(choice.has_value(), c.code.has_value());
    if (choice) {
      EXPECT_EQ(choice->code, *c.code);
      EXPECT_EQ(choice->locale, *c.locale);
    }
  }
  // Quotes and commas are stripped, unquoted entries are accepted, and region parts and order are
  // kept.
  EXPECT_EQ(language_codes("(\n    \"zh-Hans-CN\",\n    en_GB,\n    \"ja\"\n)"),
            (std::vector<std::string>{"zh-Hans-CN", "en_GB", "ja"}));
  // Eleven codes above get a locale but the table has nine entries, so a code can also get one
  // without being in it, as with en and en_EN.
  EXPECT_EQ(lang_map().size(), 9u);
  EXPECT_EQ(locale_message({"zh-Hans", "zh_CN.UTF-8"}), "[locale] 系统语言 zh-Hans → LANG=zh_CN.UTF-8");
}

TEST(PlatformLogic, TaskbarIdentityAndWindowTitle) {
  EXPECT_EQ(app_user_model_id(), "tavrin.chat.app.0.1.2");
  // Text after the name is accepted, but the match is case-sensitive and an empty title fails.
  EXPECT_TRUE(is_main_window_title("Tavrin"));
  EXPECT_TRUE(is_main_window_title("Tavrin - chat"));
  EXPECT_FALSE(is_main_window_title(""));
  EXPECT_FALSE(is_main_window_title("tavrin"));
}

}  // namespace
}  // namespace tavrin
