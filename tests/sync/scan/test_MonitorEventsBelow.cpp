// What a side whose base lies below the watched folder takes of the
// watch's changes: only what lies below its base, relative to it; a move
// across the base's bound as an arrival or a removal; the base itself
// replaced, or a folder above it moved, as the end of what the watch can
// tell.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SyncCheckNetworkThread.h"

namespace {

using E = TWatchEvent;

std::string Text(const std::vector<TWatchEvent>& V) {
  std::string T;
  for (const TWatchEvent& X : V)
    T += std::to_string(X.Action) + ":" + X.RelPath + (X.IsFolder ? "/ " : " ");
  return T;
}

TEST(MonitorEventsBelow, TakesOnlyWhatLiesBelowTheBase) {
  const struct {
    const char* What;
    std::vector<TWatchEvent> In;
    const char* Offset;
    bool Recursive;
    const char* Out;
    bool BaseTouched;
  } Cases[] = {
      {"no offset: all",
       {{E::Added, "a.txt", false}, {E::Modified, "d/b.txt", false}},
       "",
       true,
       "1:a.txt 3:d/b.txt ",
       false},
      {"below the offset, cut; beside it, dropped",
       {{E::Added, "data/sub/x.txt", false},
        {E::Added, "data/other/y.txt", false},
        {E::Added, "data/subway.txt", false}},
       "data/sub",
       true,
       "1:x.txt ",
       false},
      {"names are bytes: another case is another folder",
       {{E::Added, "Data/Sub/x.txt", false}},
       "data/sub",
       true,
       "",
       false},
      {"a rename inside stays a rename",
       {{E::OldName, "p/a", false}, {E::NewName, "p/b", false}},
       "p",
       true,
       "4:a 5:b ",
       false},
      {"moved in from beside: an arrival",
       {{E::OldName, "q/a", true}, {E::NewName, "p/a", true}},
       "p",
       true,
       "1:a/ ",
       false},
      {"moved out: a removal",
       {{E::OldName, "p/a", false}, {E::NewName, "q/a", false}},
       "p",
       true,
       "2:a ",
       false},
      {"the base itself modified: no change, no break",
       {{E::Modified, "p", true}, {E::Modified, "p/f", false}},
       "p",
       true,
       "3:f ",
       false},
      {"the base removed", {{E::Removed, "p", true}}, "p", true, "", true},
      {"the base replaced by a link",
       {{E::Removed, "p", true}, {E::Added, "p", false}},
       "p",
       true,
       "",
       true},
      {"the base renamed", {{E::OldName, "p", true}, {E::NewName, "r", true}}, "p", true, "", true},
      {"a folder above the base moved",
       {{E::OldName, "a", true}, {E::NewName, "z", true}},
       "a/p",
       true,
       "",
       true},
      {"a folder above the base removed", {{E::Removed, "a", true}}, "a/p", true, "", true},
      {"without subfolders: only the base's own entries",
       {{E::Added, "p/f", false}, {E::Added, "p/d/g", false}, {E::Added, "h", false}},
       "p",
       false,
       "1:f ",
       false},
      {"without subfolders, no offset",
       {{E::Added, "f", false}, {E::Added, "d/g", false}},
       "",
       false,
       "1:f ",
       false},
  };
  for (const auto& C : Cases) {
    std::vector<TWatchEvent> Out;
    bool Touched = false;
    TCheckNetworkThread::EventsBelow(C.In, C.Offset, C.Recursive, Out, Touched);
    EXPECT_EQ(Text(Out), C.Out) << C.What;
    EXPECT_EQ(Touched, C.BaseTouched) << C.What;
  }
}

} // namespace
