/*
 * Checks that a grid addressed by column, then row, both from zero, fills new cells with empty
 * text and throws ERangeError outside its size.
 */
#include "NonVisualStringGrid.h"

#include <gtest/gtest.h>

TEST(PowerStringGrid, ColumnsAddedAfterRowsHoldEveryRow) {
  TPowerStringGrid g;
  g.SetRowCount(1);
  g.SetColCount(5);
  g.SetCells(4, 0, u"x");
  EXPECT_EQ(g.GetCells(4, 0), u"x");
  EXPECT_EQ(g.GetCells(0, 0), u"");
  EXPECT_THROW(g.GetCells(5, 0), ERangeError);
  EXPECT_THROW(g.SetCells(0, 1, u"y"), ERangeError);
  EXPECT_THROW(g.GetCells(-1, 0), ERangeError);
}

TEST(PowerStringGrid, ResizingRowsKeepsCellsThatStillFit) {
  TPowerStringGrid g;
  g.SetColCount(2);
  g.SetRowCount(3);
  g.SetCells(1, 2, u"last");
  g.SetCells(1, 0, u"first");
  g.SetRowCount(2);
  EXPECT_EQ(g.GetCells(1, 0), u"first");
  EXPECT_THROW(g.GetCells(1, 2), ERangeError);
  // Growing again must not bring back the text that shrinking dropped.
  g.SetRowCount(3);
  EXPECT_EQ(g.GetCells(1, 2), u"");
}
