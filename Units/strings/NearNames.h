// Names close to one a user typed: a hint for a mistyped name.
#pragma once

#include <vector>

#include "SysUtils.h"

// The edit distance of A and B (a swap of two letters is one edit), letters
// compared without case (ASCII).
size_t NameDistance(const UnicodeString& A, const UnicodeString& B);
// At most Max of Known that are close to Given, the closest first: the same
// but for case, one holding the other, or a few letters apart. Given itself
// is never among them.
std::vector<UnicodeString> NearNames(const UnicodeString& Given,
                                     const std::vector<UnicodeString>& Known, size_t Max = 3);
