/*
 * Checks a string list by taking one list through additions, lookups, text parsing, edits and
 * clearing, so the steps build on one another.
 */
#include "security/base/SBStringList.h"

#include <gtest/gtest.h>

#include "security/base/SBErrors.h"

namespace selvaro {
namespace {

TEST(StringList, ItemsTextAndChanges) {
  TElStringList list;
  int changes = 0;
  list.OnChange = [&](TElStringList&) { ++changes; };
  list.Add(u"Alpha");
  list.Add(u"beta");
  list.Insert(1, u"Gamma");
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(list.Text(), u"Alpha\r\nGamma\r\nbeta\r\n");
  EXPECT_EQ(list.IndexOf(u"BETA"), 2);  // regardless of case
  EXPECT_EQ(list.IndexOf(u"delta"), -1);
  EXPECT_THROW(list.Strings(3), ERadadeRadizavoError);
  EXPECT_THROW(list.Insert(4, u"x"), ERadadeRadizavoError);
  // CRLF, LF and CR each end a line. A final break adds no empty item, but a blank line in between
  // is kept.
  list.SetText(u"one\r\ntwo\nthree\rfour");
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list.Strings(2), u"three");
  EXPECT_EQ(list.Strings(3), u"four");
  list.SetText(u"a\r\n\r\nb\r\n");
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Strings(1), u"");
  list.Delete(0);
  list.SetStrings(0, u"z");
  EXPECT_EQ(list.Text(), u"z\r\nb\r\n");
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
}  // namespace selvaro
