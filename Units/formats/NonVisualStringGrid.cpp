#include "NonVisualStringGrid.h"

TPowerStringGrid::~TPowerStringGrid() {
  SetRowCount(0);
  SetColCount(0);
}

void TPowerStringGrid::SetRowCount(int32_t N) {
  if (N < 0) N = 0;
  FRowCount = N;
  for (auto& col : FColumns)
    col.resize(static_cast<size_t>(N));
}

void TPowerStringGrid::SetColCount(int32_t N) {
  if (N < 0) N = 0;
  FColCount = N;
  FColumns.resize(static_cast<size_t>(N),
                  std::vector<UnicodeString>(static_cast<size_t>(FRowCount)));
  FColumnVolatile.resize(static_cast<size_t>(N));
}

const UnicodeString& TPowerStringGrid::Cell(int32_t Col, int32_t Row) const {
  if (Col < 0 || Col >= FColCount || Row < 0 || Row >= FRowCount)
    throw ERangeError(u"Grid cell (" + IntToStr(Col) + u", " + IntToStr(Row) + u") out of range");
  return FColumns[static_cast<size_t>(Col)][static_cast<size_t>(Row)];
}

UnicodeString TPowerStringGrid::GetCells(int32_t Col, int32_t Row) const {
  return Cell(Col, Row);
}

void TPowerStringGrid::SetCells(int32_t Col, int32_t Row, const UnicodeString& Text) {
  const_cast<UnicodeString&>(Cell(Col, Row)) = Text;
}
