// A table of UTF-16 strings without a user interface.
#pragma once

#include "SysUtils.h"

#include <vector>

class TPowerStringGrid : public TObject {
public:
  TPowerStringGrid() = default;
  ~TPowerStringGrid() override;

  int32_t RowCount() const { return FRowCount; }
  int32_t ColCount() const { return FColCount; }
  void SetRowCount(int32_t N);
  void SetColCount(int32_t N);
  // A column or row outside the table raises ERangeError.
  UnicodeString GetCells(int32_t Col, int32_t Row) const;
  void SetCells(int32_t Col, int32_t Row, const UnicodeString& Text);

private:
  const UnicodeString& Cell(int32_t Col, int32_t Row) const;

  std::vector<bool> FColumnVolatile;
  std::vector<std::vector<UnicodeString>> FColumns;
  int32_t FRowCount = 0;
  int32_t FColCount = 0;
};
