#include "SyncProtocolSharedTypes.h"

#include <algorithm>

#include "Hex.h"
#include "TextFiles.h"

thread_local bool ReadNamesThroughPointers = false;
thread_local bool KeepNamePointers = false;

void NormalizeCanSetTimestamp(int32_t& Value) {
  switch (Value) {
  case cstNotAtAll:
  case cstNot:
  case cstMight:
    Value = cstNot;
    break;
  case cstProbably:
  case cstDuringUploadOnly:
    Value = cstProbably;
    break;
  case cstDefinitelySo:
    break;
  default:
    Value = 7;
    break;
  }
}

// ---------------------------------------------------------------------------
// TQVFTPListItem

TQVFTPListItem::TQVFTPListItem(TQVFTPListItems* ACollection) {
  FFlags = qvliSizeAvail | qvliModifiedAvail;
  if (ACollection) ACollection->Attach(this);
}

TQVFTPListItem::~TQVFTPListItem() {
  FFileNameUTF8.clear();
  SetSizeAvail(false);
  if (FCollection) FCollection->Detach(this);
}

void TQVFTPListItem::Assign(const TObject* Source) {
  const auto* Other = dynamic_cast<const TQVFTPListItem*>(Source);
  if (!Other) {
    const UnicodeString From = Source ? Source->ClassName() : UnicodeString(u"nil");
    throw EConvertError(u"Cannot assign a " + From + u" to a " + ClassName());
  }
  if (Other == this) return;
  FItemType = Other->FItemType;
  FSize = Other->FSize;
  FModifiedDate = Other->FModifiedDate;
  SetUTF8FileName(Other->FFileNameUTF8);
}

int32_t TQVFTPListItem::Index() const {
  return FCollection ? FCollection->IndexOf(this) : -1;
}

UnicodeString TQVFTPListItem::UnicodeFileName() const {
  return UTF8Decode(UTF8FileName());
}

void TQVFTPListItem::SetUnicodeFileName(const UnicodeString& Value) {
  FFileNameUTF8 = UTF8Encode(Value);
  NameChanged();
}

AnsiString TQVFTPListItem::UTF8FileName() const {
  if (ReadNamesThroughPointers) {
    if (const char* P = NamePointer()) return AnsiString(P);
  }
  return FFileNameUTF8;
}

void TQVFTPListItem::SetUTF8FileName(const AnsiString& Value) {
  FFileNameUTF8 = Value;
  NameChanged();
}

const char* TQVDLLCompatibleFTPListItem::NamePointer() const {
  return FPFileNameUTF8;
}

void TQVDLLCompatibleFTPListItem::NameChanged() {
  // The old characters are gone after a change; a pointer left to them
  // would be read by the next reader through pointers.
  FPFileNameUTF8 = KeepNamePointers ? FFileNameUTF8.c_str() : nullptr;
}

// ---------------------------------------------------------------------------
// TQVFTPListItems

TQVFTPListItems::TQVFTPListItems(TQVFTPListItemClass ItemClass) : FItemClass(std::move(ItemClass)) {
  if (!FItemClass)
    FItemClass = [](TQVFTPListItems* C) -> TQVFTPListItem* { return new TQVFTPListItem(C); };
}

TQVFTPListItems::~TQVFTPListItems() {
  if (MissedFolders) {
    // A list that owns its objects frees them itself.
    if (!MissedFolders->OwnsObjects()) {
      for (int32_t i = 0; i < MissedFolders->GetCount(); ++i) {
        TObject* Obj = MissedFolders->GetObject(i);
        MissedFolders->PutObject(i, nullptr);
        delete Obj;
      }
    }
    MissedFolders.reset();
  }
  Clear();
}

void TQVFTPListItems::Attach(TQVFTPListItem* Item) {
  Item->FCollection = this;
  FItems.push_back(Item);
}

void TQVFTPListItems::Detach(TQVFTPListItem* Item) {
  auto It = std::find(FItems.begin(), FItems.end(), Item);
  if (It != FItems.end()) FItems.erase(It);
  Item->FCollection = nullptr;
}

TQVFTPListItem* TQVFTPListItems::Add() {
  TQVFTPListItem* Item = FItemClass(this);
  // A factory that made its item outside the collection still hands it here.
  if (Item && Item->FCollection != this) {
    if (Item->FCollection) Item->FCollection->Detach(Item);
    Attach(Item);
  }
  return Item;
}

TQVFTPListItem* TQVFTPListItems::GetItems(int32_t Index) const {
  if (Index < 0 || Index >= Count())
    throw EListError(u"List index out of bounds (" + IntToStr(Index) + u")");
  return FItems[static_cast<size_t>(Index)];
}

void TQVFTPListItems::SetItems(int32_t Index, const TQVFTPListItem* Value) {
  GetItems(Index)->Assign(Value);
}

int32_t TQVFTPListItems::IndexOf(const TQVFTPListItem* Item) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i] == Item) return static_cast<int32_t>(i);
  return -1;
}

void TQVFTPListItems::Clear() {
  std::vector<TQVFTPListItem*> Old;
  Old.swap(FItems);
  for (TQVFTPListItem* Item : Old) {
    Item->FCollection = nullptr;
    delete Item;
  }
}

void TQVFTPListItems::Delete(int32_t Index) {
  delete GetItems(Index);
}

UnicodeString TQVFTPListItems::DirectoryName() const {
  if (ReadNamesThroughPointers && FPDirectoryName) return UnicodeString(FPDirectoryName);
  return FDirectoryName;
}

void TQVFTPListItems::SetDirectoryName(const UnicodeString& Value) {
  if (CompareTextFolded(Value, FDirectoryName) == 0) return;
  FDirectoryName = Value;
  FPDirectoryName = KeepNamePointers ? FDirectoryName.c_str() : nullptr;
  Clear();
}

void TQVFTPListItems::DumpToIndyLog() {
  if (!EnsureThreadProtocolLog()) return;
  TTextFile& Log = ThreadProtocolLog();
  Log.Writeln(u"FTPListItems DUMP");
  Log.Writeln(u"-----------------");
  Log.Writeln(u"Number of Items: " + IntToStr(Count()));
  for (int32_t i = 0; i < Count(); ++i) {
    UnicodeString Num = IntToStr(i);
    if (Num.size() < 5) Num.insert(0, 5 - Num.size(), u' ');
    Log.Writeln(Num + u". " +
                IntToHexText(static_cast<int64_t>(reinterpret_cast<uintptr_t>(FItems[size_t(i)]))) +
                u": " + FItems[size_t(i)]->UnicodeFileName());
  }
  Log.Writeln(u"-----------------");
  // Close and reopen for appending so the lines are on disk at once.
  Log.CloseFile();
  if (!Log.Append()) ThreadProtocolLogOpen() = false;
}
