// Time stamps an earlier version kept in an item's description at the
// service: "id=<ID>,size=<bytes>,uploaded=<time>,modified=<time>[,created=
// <time>][,scale=no]", times as ISO 8601 UTC texts.
#pragma once

#include <cstdint>

#include "SysUtils.h"

class TCustomCloudItem;

// A size kept in a description: decimal digits that fit 64 bits, or -1.
int64_t CloudDescriptionSize(const UnicodeString& T);

// Takes the stored times (and, with a strict size, the stored size) into
// Item when the description belongs to it: its ID (or, with UsePosForID,
// an ID that holds the item's), an upload time close to the item's time
// and a size that fits. A description that does not apply changes nothing
// but, with NeverStrictSize, marks the item's time untrustworthy; it is
// logged and gives false. A malformed description never fails the caller.
bool TryGetModifiedDateFromDescription(TCustomCloudItem* Item, const UnicodeString& Description,
                                       bool AlwaysStrictSize, bool NeverStrictSize,
                                       bool ExtraLongTimeDiff, const UnicodeString& FileName,
                                       int32_t DefaultAllowedTimeDiff, bool UsePosForID);
