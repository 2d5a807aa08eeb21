/*
 * Checks that the text replies of several desktop settings sources parse to yes, no or no answer,
 * and that reading preferences with no desktop to ask falls back to light colours and normal
 * motion.
 */
#include "gui/prefs.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace gui {
namespace {

TEST(Prefs, ParsesWhatTheDesktopSays) {
  EXPECT_EQ(ParsePortalColorScheme("(<uint32 1>,)\n"), true);
  EXPECT_EQ(ParsePortalColorScheme("(<<uint32 2>>,)\n"), false);  // the older Read call nests a variant
  EXPECT_EQ(ParsePortalColorScheme("(<uint32 0>,)\n"), std::nullopt);
  EXPECT_EQ(ParsePortalColorScheme("Error: GDBus.Error"), std::nullopt);

  EXPECT_EQ(ParseGnomeColorScheme("'prefer-dark'\n"), true);
  EXPECT_EQ(ParseGnomeColorScheme("'prefer-light'\n"), false);
  EXPECT_EQ(ParseGnomeColorScheme("'default'\n"), std::nullopt);

  // A theme name without the dark suffix is a definite no; just the empty reply counts as no
  // answer.
  EXPECT_EQ(ParseGtkThemeName("'Adwaita-dark'\n"), true);
  EXPECT_EQ(ParseGtkThemeName("'Adwaita'\n"), false);
  EXPECT_EQ(ParseGtkThemeName(""), std::nullopt);

  // The result is inverted: the setting says whether animations are on, the answer whether motion
  // is reduced.
  EXPECT_EQ(ParseEnableAnimations("false\n"), true);
  EXPECT_EQ(ParseEnableAnimations("true\n"), false);
  EXPECT_EQ(ParseEnableAnimations("No such key\n"), std::nullopt);
}

TEST(Prefs, ReadingWithoutADesktopGivesLightAndMotion) {
  // No session bus and no helper commands on the path: every answer is off.
  testing_support::ScopedEnv path("PATH", "/nonexistent");
  testing_support::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const SystemPrefs p = ReadSystemPrefs();
  EXPECT_FALSE(p.dark);
  EXPECT_FALSE(p.reduceMotion);
}

}  // namespace
}  // namespace gui
